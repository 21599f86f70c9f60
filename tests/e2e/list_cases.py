"""Prints the id (module.Class.method) of every end-to-end case, one a line.

tests/e2e/CMakeLists.txt runs it when the build is configured and registers
one CTest test per id, so the Python files are the only list of cases.
"""

import sys
import unittest
from pathlib import Path


def case_ids(folder: Path) -> list[str]:
    sys.path.insert(0, str(folder))
    suite = unittest.defaultTestLoader.discover(str(folder), pattern="test_*.py", top_level_dir=str(folder))
    ids = []

    def walk(item):
        if isinstance(item, unittest.TestSuite):
            for child in item:
                walk(child)
        elif isinstance(item, unittest.loader._FailedTest):
            raise SystemExit(f"cannot load {item.id()}: {item._exception}")
        else:
            ids.append(item.id())

    walk(suite)
    return sorted(ids)


if __name__ == "__main__":
    print("\n".join(case_ids(Path(__file__).resolve().parent)))
