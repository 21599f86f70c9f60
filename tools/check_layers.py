#!/usr/bin/env python3
"""Check the project's includes against its layer table (tools/layers.txt).

    python3 tools/check_layers.py [--root DIR] [--table FILE]

Reads the table of folder -> what it may include, then
  - every #include of every C, C++ and assembly file under a folder of the
    table: a quoted include must resolve to a file of a folder its row names
    (or of its own folder), a bracketed one must be a header its row names;
  - the CMake DEPS of every system library (karvo_add_library in the folder's
    CMakeLists.txt): the folders of the libraries named must be exactly the
    row (the table is neither looser nor tighter than the build graph);
  - the "May call" paragraph of every system folder's README: the folders it
    names must be exactly the row.
and that the system rows form a layer order (no cycle). Prints one line per
fault, naming file, line and include, and exits 1 when there is any.
Python 3 standard library only.
"""

import argparse
import fnmatch
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".c", ".cpp", ".S")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# Folders besides a file's own and the project root that quoted includes are
# looked up in: the processor layer of boot/, whose header names are the same
# for every target (the build puts one of them on the include path).
EXTRA_INCLUDE_DIRS = ("boot/arch/host", "boot/arch/aarch64")
LIBRARY = re.compile(r"karvo_add_library\s*\(([^)]*)\)", re.S)


def is_pattern(key):
    return any(c in key for c in "*?[")


def key_folder(key):
    """The folder a row is about: the key, or the folder part of a pattern."""
    prefix = re.split(r"[*?\[]", key)[0]
    return prefix.rstrip("/") if prefix.endswith("/") or not is_pattern(key) else os.path.dirname(prefix)


def label(key):
    return key if is_pattern(key) else key + "/"


class Table:
    def __init__(self, name, rows, system, line_of):
        self.name = name          # the table's file, as messages name it
        self.rows = rows          # key -> set of entries (folders and <headers>)
        self.system = system      # system folders, in table order
        self.line_of = line_of    # key -> line of the table

    def where(self, key):
        return f"{self.name}:{self.line_of[key]}"

    def row_for(self, path):
        """The key of the longest row that holds the file at path, or None."""
        best = None
        for key in self.rows:
            if is_pattern(key):
                hit = fnmatch.fnmatchcase(path, key)
            else:
                hit = path.startswith(key + "/")
            if hit and (best is None or len(key) > len(best)):
                best = key
        return best

    def folders(self, key):
        return {e for e in self.rows[key] if not e.startswith("<")}

    def headers(self, key):
        return {e for e in self.rows[key] if e.startswith("<")}


def read_table(path, shown=None):
    groups, rows, line_of, faults = {}, {}, {}, []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            text = raw.split("#", 1)[0].strip()
            if not text:
                continue
            name, equals, value = text.partition("=")
            if equals and ":" not in name:
                groups[name.strip()] = value.split()
                continue
            key, colon, value = text.partition(":")
            if not colon:
                faults.append(f"{path}:{number}: neither a row nor a group: {text}")
                continue
            key = key.strip()
            entries = set()
            for word in value.split():
                if word in groups:
                    entries.update(groups[word])
                elif re.fullmatch(r"<[^<>\s]+>|[\w./]+", word):
                    entries.add(word.rstrip("/"))
                else:
                    faults.append(f"{path}:{number}: unknown entry {word!r} (not a folder, <header> or group)")
            if key in rows:
                faults.append(f"{path}:{number}: second row for {key}")
            rows[key], line_of[key] = entries, number
    system = groups.get("SYSTEM", [])
    if not system:
        faults.append(f"{path}: no SYSTEM group naming the system's folders")
    for folder in system:
        if folder not in rows:
            faults.append(f"{path}: no row for the system folder {folder}")
    return Table(shown or path, rows, system, line_of), faults


def check_order(table):
    """The system rows name only system folders and form no cycle."""
    faults, state = [], {}

    def visit(folder, trail):
        if state.get(folder) == "done":
            return
        if state.get(folder) == "open":
            faults.append("layer table: cycle " + " -> ".join(trail + [folder]))
            return
        state[folder] = "open"
        for below in sorted(table.folders(folder)):
            if below in table.system and below != folder:
                visit(below, trail + [folder])
        state[folder] = "done"

    for folder in table.system:
        for entry in sorted(table.folders(folder) - set(table.system)):
            faults.append(f"layer table: system folder {folder} names {entry}, which is no system folder")
        visit(folder, [])
    return faults


def resolve(root, source, name):
    """The project path of a quoted include as the compiler finds it, or None."""
    for base in (os.path.dirname(source), "", *EXTRA_INCLUDE_DIRS):
        candidate = os.path.normpath(os.path.join(base, name))
        if not candidate.startswith("..") and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def allowed(table, key, target):
    """Whether a file ruled by row key may include the project file target."""
    for folder in table.folders(key) | {key_folder(key)}:
        if target.startswith(folder + "/"):
            return True
    return False


def source_files(root, table):
    for key in table.rows:
        for folder, dirs, files in os.walk(os.path.join(root, key_folder(key))):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root)


def check_includes(root, table):
    faults = []
    for path in sorted(set(source_files(root, table))):
        key = table.row_for(path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                kind, name = match.groups()
                where = f"{path}:{number}: #include {kind}{name}{'>' if kind == '<' else kind}"
                if kind == "<":
                    headers = table.headers(key)
                    if f"<{name}>" not in headers and "<*>" not in headers:
                        faults.append(f"{where}: {label(key)} may not include headers from outside the project but "
                                      f"{' '.join(sorted(headers)) or 'none'} ({table.where(key)})")
                    continue
                target = resolve(root, path, name)
                if target is None:
                    faults.append(f"{where}: no such file in the project (quoted includes are for its own files)")
                elif not allowed(table, key, target):
                    row = table.row_for(target)
                    folder = key_folder(row) if row else target.split("/")[0]
                    faults.append(f"{where}: {label(key)} may not include {folder}/ ({table.where(key)}: "
                                  f"{' '.join(sorted(table.folders(key))) or 'nothing but itself'})")
    return faults


def cmake_libraries(root, folder):
    """(name, deps) of each karvo_add_library in folder/CMakeLists.txt."""
    path = os.path.join(root, folder, "CMakeLists.txt")
    if not os.path.isfile(path):
        return []
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    libraries = []
    for match in LIBRARY.finditer(text):
        words = match.group(1).split()
        deps, taking = [], False
        for word in words[1:]:
            if word in ("SOURCES", "DEPS"):
                taking = word == "DEPS"
            elif taking:
                deps.append(word)
        libraries.append((words[0], deps))
    return libraries


def check_cmake(root, table):
    faults, home = [], {}
    found = {folder: cmake_libraries(root, folder) for folder in table.system}
    for folder, libraries in found.items():
        for name, _ in libraries:
            home[name] = folder
    for folder, libraries in found.items():
        row = table.folders(folder) - {folder}
        if f"karvo_{folder}" not in home:
            faults.append(f"{folder}/CMakeLists.txt: no karvo_add_library(karvo_{folder} ...)")
        for name, deps in libraries:
            unknown = [d for d in deps if d not in home]
            for dep in unknown:
                faults.append(f"{folder}/CMakeLists.txt: {name} DEPS names {dep}, no system library")
            named = {home[d] for d in deps if d in home} - {folder}
            for extra in sorted(named - row):
                faults.append(f"{folder}/CMakeLists.txt: {name} DEPS reach {extra}/, which its row does not name "
                              f"({table.where(folder)})")
            if name == f"karvo_{folder}":
                for missing in sorted(row - named):
                    faults.append(f"{folder}/CMakeLists.txt: {name} DEPS lack {missing}/, which its row names "
                                  f"({table.where(folder)})")
    return faults


def readme_folders(text, system):
    """The system folders that a README's "May call" paragraph names."""
    if re.search(r"^Depends on nothing\.", text, re.M):
        return set()
    match = re.search(r"\bMay call\b(.*?)(?:\n\s*\n|\Z)", text, re.S)
    if match is None:
        return None
    paragraph = match.group(1)
    named = set(re.findall(r"\b(" + "|".join(map(re.escape, system)) + r")/", paragraph))
    if re.search(r"\bthe firmware\b", paragraph):
        named.add("firmware")
    return named


def check_readmes(root, table):
    faults = []
    for folder in table.system:
        path = os.path.join(root, folder, "README.md")
        if not os.path.isfile(path):
            faults.append(f"{folder}/README.md: missing")
            continue
        with open(path, encoding="utf-8") as f:
            named = readme_folders(f.read(), table.system)
        row = table.folders(folder) - {folder}
        if named is None:
            faults.append(f"{folder}/README.md: no \"May call\" paragraph (or \"Depends on nothing.\")")
        elif named != row:
            parts = []
            if row - named:
                parts.append("leaves out " + ", ".join(f + "/" for f in sorted(row - named)))
            if named - row:
                parts.append("adds " + ", ".join(f + "/" for f in sorted(named - row)))
            faults.append(f"{folder}/README.md: \"May call\" {' and '.join(parts)} against its row "
                          f"({table.where(folder)})")
    return faults


def check(root, table_path):
    name = os.path.relpath(table_path, root)
    table, faults = read_table(table_path, table_path if name.startswith("..") else name)
    if not faults:
        faults = check_order(table) + check_includes(root, table) + check_cmake(root, table) + \
            check_readmes(root, table)
    return faults


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--table", default=None, help="default: ROOT/tools/layers.txt")
    args = parser.parse_args()
    faults = check(args.root, args.table or os.path.join(args.root, "tools", "layers.txt"))
    for fault in faults:
        print(fault)
    if faults:
        print(f"layers: {len(faults)} fault(s)")
        return 1
    print("layers: every include, library and README follows tools/layers.txt")
    return 0


if __name__ == "__main__":
    sys.exit(main())
