#!/usr/bin/env python3
"""The image's bytes outside the payload, by part.

    python3 tools/image_size.py IMAGE_ELF [--map MAP]

IMAGE_ELF is the image's link (build/host/image/boot/image/karvo-image.elf);
MAP its link map (default: karvo-image.map beside it). The file's bytes are
those of .head, .text, .sbat and the stored part of .data; everything but
the payload is counted, by where the linker took it from (the link map):
the system's own libraries (and the image's generated constant), Debian's
zlib and libfdt archives, the PE/zimg headers, the SBAT text, and the zero
fill that pads the fixed 4 KiB header and SBAT pages, .text to 4 KiB and
.data to 512 bytes. The linker merges string literals and other constants of
all inputs into sections of its own ("<internal>" in the map); their bytes
go to the part whose code or data refers to them (the relocations the link
keeps with --emit-relocs), to "shared" when several parts refer to the same
bytes. Prints a table and the total, which equals the build's stub size
(karvo-size.txt).
"""

import argparse
import bisect
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from image_checks import Elf  # noqa: E402  (pyelftools, as the build's checks)

STORED = (".head", ".text", ".sbat", ".data")
LINE = re.compile(r"^\s*([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\d+ (\s*)(.*)$")
PARTS = ("own code", "zlib", "libfdt", "shared constants", "PE/zimg headers", "SBAT text", "zero fill")


def part_of(origin):
    if "libz.a(" in origin:
        return "zlib"
    if "libfdt.a(" in origin:
        return "libfdt"
    if "/libkarvo_" in origin or origin.startswith("libkarvo_") or "kernel_exec_region.cpp" in origin:
        return "own code"
    if "header.S" in origin:
        return "PE/zimg headers"
    if "sbat.S" in origin:
        return "SBAT text"
    if "payload.S" in origin:
        return "payload"
    if origin == "<internal>":
        return "merged"
    raise SystemExit(f"image_size: no part for input {origin}")


def kind_of(section):
    if section.startswith(".text") or section.startswith(".karvo"):
        return "code" if section.startswith(".text") else "other"
    if section.startswith(".rodata") or section.startswith(".data.rel.ro"):
        return "read-only data"
    if section.startswith(".data"):
        return "data"
    return "other"


def read_map(path):
    """(inputs, symbols): stored input sections (start, size, part, kind) and
    the addresses of the map's symbol assignments."""
    inputs, symbols, output = [], {}, None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            match = LINE.match(line)
            if not match:
                continue
            address, size, indent, text = int(match[1], 16), int(match[2], 16), len(match[3]), match[4]
            if indent == 0:
                if text.startswith("."):
                    output = text.split()[0]
                elif " = " in text:
                    symbols[text.split(" = ")[0]] = address
                continue
            if indent == 8 and " = " in text and not text.startswith("."):
                symbols[text.split(" = ")[0]] = address
            if indent != 8 or output not in STORED or ":(" not in text or not size:
                continue
            origin, _, section = text.rpartition(":(")
            inputs.append((address, size, part_of(origin), kind_of(section.rstrip(")"))))
    return inputs, symbols


def attribute_merged(elf, inputs, start, size):
    """Bytes of the merged block [start, start + size) for each part that refers to them."""
    sites = sorted((a, a + s, p) for a, s, p, _ in inputs if p != "merged")
    site_starts = [a for a, _, _ in sites]

    def part_at(address):
        i = bisect.bisect_right(site_starts, address) - 1
        return sites[i][2] if i >= 0 and address < sites[i][1] else None

    referrers = {}
    for r in elf.relocations():
        if r.is_address and start <= r.target < start + size:
            part = part_at(r.site)
            if part is not None:
                referrers.setdefault(r.target, set()).add(part)
    bytes_of = {}
    targets = sorted(referrers)
    if not targets or targets[0] > start:
        bytes_of["zero fill"] = (targets[0] if targets else start + size) - start  # nothing refers to it
    for i, target in enumerate(targets):
        end = targets[i + 1] if i + 1 < len(targets) else start + size
        parts = referrers[target]
        part = next(iter(parts)) if len(parts) == 1 else "shared constants"
        bytes_of[part] = bytes_of.get(part, 0) + end - target
    return bytes_of


def measure(elf_path, map_path):
    elf = Elf(elf_path)
    inputs, symbols = read_map(map_path)
    file_bytes = symbols["__data_file_end"] - symbols["__image_base"]
    table = {}

    def add(part, kind, count):
        table.setdefault(part, {}).setdefault(kind, 0)
        table[part][kind] += count

    payload = 0
    for address, size, part, kind in inputs:
        if part == "payload":
            payload += size
        elif part == "merged":
            for to, count in attribute_merged(elf, inputs, address, size).items():
                add(to, "read-only data", count)
        else:
            add(part, kind if part in ("own code", "zlib", "libfdt") else "other", size)
    counted = sum(sum(kinds.values()) for kinds in table.values())
    add("zero fill", "other", file_bytes - payload - counted)
    return table, file_bytes, payload


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("elf")
    parser.add_argument("--map")
    parser.add_argument("--check-total", metavar="SIZE_FILE",
                        help="fail unless the total equals the stub size in SIZE_FILE (karvo-size.txt)")
    args = parser.parse_args()
    map_path = args.map or os.path.join(os.path.dirname(args.elf), "karvo-image.map")
    table, file_bytes, payload = measure(args.elf, map_path)
    kinds = ("code", "read-only data", "data", "other")
    print(f"{'part':<18}" + "".join(f"{k:>16}" for k in kinds) + f"{'total':>10}")
    for part in PARTS:
        row = table.get(part, {})
        print(f"{part:<18}" + "".join(f"{row.get(k, 0):>16,}" for k in kinds) + f"{sum(row.values()):>10,}")
    print(f"non-payload bytes {file_bytes - payload:,} (file {file_bytes:,}, payload {payload:,})")
    fill = sum(table.get("zero fill", {}).values())
    if fill < 0 or not payload:
        raise SystemExit(f"image_size: the map's sections do not add up (payload {payload}, fill {fill})")
    if args.check_total:
        with open(args.check_total, encoding="utf-8") as f:
            stub = int(f.read().strip())
        if stub != file_bytes - payload:
            raise SystemExit(f"image_size: {file_bytes - payload} bytes counted, the build's stub size is {stub}")


if __name__ == "__main__":
    main()
