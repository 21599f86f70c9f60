#!/usr/bin/env python3
"""The layer check (tools/check_layers.py): the project follows its table, and
the check names each kind of fault in trees broken on purpose."""

import os
import shutil
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import check_layers  # noqa: E402

TABLE = os.path.join(ROOT, "tools", "layers.txt")


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(text))


class ProjectTest(unittest.TestCase):
    def test_project_follows_its_table(self):
        faults = check_layers.check(ROOT, TABLE)
        self.assertEqual(faults, [], "\n" + "\n".join(faults))

    def test_upward_include_in_a_copy_of_the_project_is_named(self):
        with tempfile.TemporaryDirectory() as work:
            table = check_layers.read_table(TABLE)[0]
            for folder in table.system:
                shutil.copytree(os.path.join(ROOT, folder), os.path.join(work, folder),
                                ignore=shutil.ignore_patterns("image", "*.S", "*.ld"))
            with open(os.path.join(work, "lib", "string.cpp"), "a", encoding="utf-8") as f:
                f.write('#include "boot/entry.h"\n#include <stdio.h>\n')
            with open(os.path.join(work, "lib", "string.cpp"), encoding="utf-8") as f:
                lines = len(f.readlines())
            faults = check_layers.check(work, TABLE)
        self.assertEqual(len(faults), 2, "\n".join(faults))
        self.assertTrue(faults[0].startswith(f'lib/string.cpp:{lines - 1}: #include "boot/entry.h": '
                                             "lib/ may not include boot/"), faults[0])
        self.assertTrue(faults[1].startswith(f"lib/string.cpp:{lines}: #include <stdio.h>: lib/ may not "
                                             "include headers from outside the project"), faults[1])


class PlantedTreeTest(unittest.TestCase):
    """A two-layer system (low below high) with a fake of its own."""

    TABLE = """\
        SYSTEM = low high
        FREE = <stdint.h>
        low:  FREE
        high: low FREE <ext.h>
        tests: SYSTEM tests <*>
        tests/fake: low
        tests/fake/*_test*: SYSTEM tests
        """

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.root = self.work.name
        self.table = os.path.join(self.root, "layers.txt")
        write(self.root, "layers.txt", self.TABLE)
        write(self.root, "low/CMakeLists.txt", "karvo_add_library(karvo_low SOURCES a.cpp)\n")
        write(self.root, "high/CMakeLists.txt", "karvo_add_library(karvo_high\n  SOURCES b.cpp\n  DEPS karvo_low)\n")
        write(self.root, "low/README.md", "# low/\n\nDepends on nothing.\n")
        write(self.root, "high/README.md", "# high/\n\nMay call: low/ (all of it)\nand ext.\n")
        write(self.root, "low/a.h", "#pragma once\n#include <stdint.h>\n")
        write(self.root, "low/a.cpp", '#include "low/a.h"\n#include "a.h"\n')
        write(self.root, "high/b.cpp", '#include "high/b.h"\n#include "low/a.h"\n#include <ext.h>\n')
        write(self.root, "high/b.h", "#pragma once\n")
        write(self.root, "tests/high/b_test.cpp", '#include "high/b.h"\n#include "tests/fake/fake.h"\n#include <vector>\n')
        write(self.root, "tests/fake/fake.h", '#pragma once\n#include "low/a.h"\n')
        write(self.root, "tests/fake/fake_test.cpp", '#include "tests/fake/fake.h"\n#include "high/b.h"\n')

    def tearDown(self):
        self.work.cleanup()

    def faults(self):
        return check_layers.check(self.root, self.table)

    def test_sound_tree_passes(self):
        self.assertEqual(self.faults(), [])

    def test_include_faults_are_named_with_file_and_line(self):
        write(self.root, "low/a.cpp", '#include "low/a.h"\n#include "high/b.h"\n  #  include <ext.h>\n#include "gone.h"\n')
        write(self.root, "tests/fake/fake.h", '#pragma once\n#include "high/b.h"\n')
        faults = self.faults()
        self.assertEqual(len(faults), 4, "\n".join(faults))
        self.assertRegex(faults[0], r'^low/a\.cpp:2: #include "high/b\.h": low/ may not include high/ '
                                    r"\(layers\.txt:3: nothing but itself\)$")
        self.assertRegex(faults[1], r"^low/a\.cpp:3: #include <ext\.h>: low/ may not include headers from outside "
                                    r"the project but <stdint\.h>")
        self.assertRegex(faults[2], r'^low/a\.cpp:4: #include "gone\.h": no such file in the project')
        self.assertRegex(faults[3], r'^tests/fake/fake\.h:2: #include "high/b\.h": tests/fake/ may not include high/')

    def test_cmake_deps_must_equal_the_row(self):
        write(self.root, "low/CMakeLists.txt", "karvo_add_library(karvo_low SOURCES a.cpp DEPS karvo_high)\n")
        write(self.root, "high/CMakeLists.txt", "# DEPS karvo_low in a comment does not count\n"
                                                "karvo_add_library(karvo_high SOURCES b.cpp DEPS karvo_other)\n")
        self.assertEqual(self.faults(), [
            "low/CMakeLists.txt: karvo_low DEPS reach high/, which its row does not name (layers.txt:3)",
            "high/CMakeLists.txt: karvo_high DEPS names karvo_other, no system library",
            "high/CMakeLists.txt: karvo_high DEPS lack low/, which its row names (layers.txt:4)",
        ])

    def test_readme_must_name_the_row(self):
        write(self.root, "high/README.md", "# high/\n\nMay call: nothing below.\n")
        write(self.root, "low/README.md", "# low/\n\nMay call the firmware and high/.\n")
        self.assertEqual(self.faults(), [
            'low/README.md: "May call" adds firmware/, high/ against its row (layers.txt:3)',
            'high/README.md: "May call" leaves out low/ against its row (layers.txt:4)',
        ])

    def test_cycle_and_bad_rows_are_named(self):
        write(self.root, "layers.txt", self.TABLE.replace("low:  FREE", "low:  high FREE"))
        write(self.root, "low/CMakeLists.txt", "karvo_add_library(karvo_low SOURCES a.cpp DEPS karvo_high)\n")
        write(self.root, "low/README.md", "# low/\n\nMay call: high/.\n")
        self.assertEqual(self.faults(), ["layer table: cycle low -> high -> low"])
        write(self.root, "layers.txt", self.TABLE.replace("low:  FREE", "low:  FREE ~odd"))
        self.assertEqual(self.faults(), [f"{self.table}:3: unknown entry '~odd' (not a folder, <header> or group)"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
