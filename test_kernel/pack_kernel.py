#!/usr/bin/env python3
"""Turns the linked test kernel into its flat image.

Checks that the link needs no run-time relocation, appends the deterministic
filler up to the requested size, fills in the filler descriptor that the kernel
verifies when it runs, and writes the size of the executable code region.
"""
import argparse
import struct
import sys

SHT_SYMTAB = 2
SHT_STRTAB = 3
SHT_RELA = 4
SHT_REL = 9
SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4

MASK64 = (1 << 64) - 1
FILLER_MAGIC = b"KRVFILL1"
EXEC_REGION_GRANULE = 0x10000
# Tables the linker creates for a position-independent link; they must stay
# empty, since nothing relocates the kernel when it runs.
RELOCATION_TABLES = (".got", ".got.plt", ".plt", ".rela.dyn", ".rela.plt", ".rel.dyn")


def fail(message):
    sys.exit(f"pack_kernel: {message}")


def read_elf(path):
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        fail(f"{path}: not a little-endian ELF64 file")
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3a)
    sections = []
    for i in range(shnum):
        (name, kind, flags, address, offset, size, link, _info, _align, entsize) = struct.unpack_from(
            "<IIQQQQIIQQ", data, shoff + i * shentsize)
        sections.append(dict(name_offset=name, type=kind, flags=flags, address=address,
                             offset=offset, size=size, link=link, entsize=entsize))
    names = sections[shstrndx]
    for s in sections:
        start = names["offset"] + s["name_offset"]
        s["name"] = data[start:data.index(b"\0", start)].decode()
    symbols = {}
    for s in sections:
        if s["type"] != SHT_SYMTAB:
            continue
        strings = sections[s["link"]]
        for i in range(s["size"] // s["entsize"]):
            name, _info, _other, _shndx, value, _size = struct.unpack_from(
                "<IBBHQQ", data, s["offset"] + i * s["entsize"])
            start = strings["offset"] + name
            symbols[data[start:data.index(b"\0", start)].decode()] = value
    return sections, symbols


def check_position_independent(sections):
    for s in sections:
        if s["size"] == 0:
            continue
        if s["type"] in (SHT_RELA, SHT_REL) and s["flags"] & SHF_ALLOC:
            fail(f"section {s['name']} holds run-time relocations; every reference must be PC-relative")
        if s["name"] in RELOCATION_TABLES:
            fail(f"section {s['name']} is not empty; every reference must be PC-relative")


class Lcg:
    """64-bit linear congruential generator; the top 31 bits are the output."""

    def __init__(self, seed):
        self.state = seed & MASK64

    def next(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & MASK64
        return self.state >> 33


FILLER_SEED = 0x4B4152564F  # "KARVO"
POOL_BYTES = 1 << 20


def make_filler(length):
    """Deterministic filler that compresses roughly like a real kernel: runs of
    one byte, repeats of recent output and slices of a noise pool."""
    if length <= 0:
        return b""
    lcg = Lcg(FILLER_SEED)
    pool = bytearray()
    while len(pool) < POOL_BYTES:
        pool += lcg.next().to_bytes(4, "little")
    out = bytearray()
    while len(out) < length:
        r = lcg.next()
        kind = r & 7
        count = 8 + (r >> 3) % 248
        r2 = r >> 11
        if kind < 3 or len(out) < 64:
            out += bytes((r2 & 0xff,)) * count
        elif kind < 6:
            start = len(out) - (1 + r2 % min(len(out), 16384))
            out += out[start:start + count]
        else:
            start = r2 % (POOL_BYTES - 256)
            out += pool[start:start + count]
    return bytes(out[:length])


def filler_sums(data):
    """Sum and sum of running sums of the little-endian 64-bit words, the last
    word padded with zero bytes (the kernel computes the same)."""
    if len(data) % 8:
        data = data + bytes(8 - len(data) % 8)
    words = struct.unpack(f"<{len(data) // 8}Q", data)
    n = len(words)
    total = sum(words)
    # sum over i of (w0 + ... + wi) = sum over j of (n - j) * wj
    weighted = n * total - sum(map(int.__mul__, range(n), words))
    return total & MASK64, weighted & MASK64


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--raw", required=True, help="llvm-objcopy -O binary output of the ELF")
    parser.add_argument("--pad-bytes", type=int, default=0,
                        help="total size to pad the image to with filler (0: no filler)")
    parser.add_argument("--output", required=True)
    parser.add_argument("--exec-region-output", required=True)
    args = parser.parse_args()

    sections, symbols = read_elf(args.elf)
    check_position_independent(sections)
    for name in ("karvo_kernel_start", "karvo_exec_region_end", "karvo_image_end",
                 "karvo_filler_descriptor"):
        if name not in symbols:
            fail(f"symbol {name} missing from the link")
    if symbols["karvo_kernel_start"] != 0:
        fail("the entry point is not the image's first byte")
    image_end = symbols["karvo_image_end"]
    exec_end = symbols["karvo_exec_region_end"]
    code_end = max((s["address"] + s["size"] for s in sections
                    if s["flags"] & SHF_EXECINSTR and s["size"]), default=0)
    if exec_end % EXEC_REGION_GRANULE or code_end > exec_end:
        fail(f"executable code ends at {code_end:#x}, beyond the code region {exec_end:#x}")

    image = bytearray(open(args.raw, "rb").read())
    if len(image) > image_end:
        fail(f"flat image is {len(image)} bytes, past karvo_image_end {image_end:#x}")
    # .bss is not in the flat copy; the loader only provides the file's bytes.
    image += bytes(image_end - len(image))

    filler_length = max(0, args.pad_bytes - image_end) if args.pad_bytes > 0 else 0
    if args.pad_bytes > 0 and filler_length == 0:
        print(f"pack_kernel: the image ({image_end} bytes) is already larger than "
              f"{args.pad_bytes}; no filler", file=sys.stderr)
    filler = make_filler(filler_length)
    total, weighted = filler_sums(filler) if filler else (0, 0)

    where = symbols["karvo_filler_descriptor"]
    if image[where:where + 8] != FILLER_MAGIC:
        fail("filler descriptor not found at its symbol")
    struct.pack_into("<QQQQQ", image, where + 8, image_end, filler_length, total, weighted,
                     image_end + filler_length)

    with open(args.output, "wb") as f:
        f.write(image)
        f.write(filler)
    with open(args.exec_region_output, "w") as f:
        f.write(f"{exec_end}\n")


if __name__ == "__main__":
    main()
