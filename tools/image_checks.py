#!/usr/bin/env python3
"""Build-time tools and checks for the Karvo UEFI image.

Subcommands (each exits non-zero with a message naming the fault):
  exec-region  validate the kernel's code-region size and write the source
               that defines KERNEL_EXEC_REGION_BYTES
  verify       check the linked image: no dynamic relocation or GOT entry,
               no stored datum that depends on the link address (two links
               at different bases compared), headers that match the link, a
               payload that inflates to exactly ISIZE; prints the stub size
  zimg         check the first 64 bytes of an image file and the gzip member
               they point at (what a loader that reads only them would do)
  sign         sign an image with a throwaway key (sbsign), have sbverify
               accept it, and check where the certificate table lies
  compress     gzip the kernel image into the payload (FLG 0, MTIME 0)
  corrupt      copy an image with its deflate data made undecodable

ELF files are read with pyelftools and PE headers with pefile (Debian's
python3-pyelftools and python3-pefile, installed by tools/setup.sh).
"""

import argparse
import collections
import io
import os
import struct
import subprocess
import sys
import tempfile
import zlib

try:
    import pefile
    from elftools.common.exceptions import ELFError
    from elftools.elf.constants import SH_FLAGS
    from elftools.elf.elffile import ELFFile
except ImportError as missing:
    sys.exit(f"image_checks.py: {missing.name} is missing: run tools/setup.sh "
             f"(Debian's python3-pyelftools and python3-pefile, for {sys.executable})")

GRANULE = 64 * 1024
HEADERS_SIZE = 0x1000
ZIMG_MARKER = 0x818223CD
PE_OFFSET = 0x40
OPTIONAL_HEADER_SIZE = 0xA0
CERTIFICATE_DIRECTORY = 4
GZIP_HEADER_BYTES = 10


class CheckFailed(Exception):
    pass


def fail(message):
    raise CheckFailed(message)


def require(condition, message):
    if not condition:
        fail(message)


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def u64(data, offset):
    return struct.unpack_from("<Q", data, offset)[0]


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def write_file(path, data, mode="wb"):
    tmp = path + ".tmp"
    with open(tmp, mode) as f:
        f.write(data)
    os.replace(tmp, path)


# ---------------------------------------------------------------- ELF reader

R_AARCH64_GOT_LD_PREL19 = 309
R_AARCH64_LD64_GOTOFF_LO15 = 310
R_AARCH64_ADR_GOT_PAGE = 311
R_AARCH64_LD64_GOT_LO12_NC = 312
R_AARCH64_LD64_GOTPAGE_LO15 = 313
# Every relocation type whose plain meaning needs a GOT slot (TLS ones too).
GOT_RELOCATIONS = {300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 310, 311, 312, 313,
                   540, 541, 542, 543, 560, 561, 562, 563, 564, 565, 566, 567}

# A relocation kept by --emit-relocs: where it was applied, its type, the
# value it refers to, the symbol's name ("" for a section symbol) and whether
# that value is an address of the link (false for absolute symbols such as
# the headers' sizes and offsets, which are plain numbers).
Relocation = collections.namedtuple("Relocation", "site type target name is_address")


class Elf:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            try:
                elf = ELFFile(io.BytesIO(f.read()))
            except ELFError as e:
                fail(f"{path}: not an ELF file ({e})")
        require(elf.elfclass == 64 and elf.little_endian, f"{path}: not a little-endian ELF64 file")
        self._elf = elf
        self.entry = elf.header.e_entry
        self.segments = [p.header.p_type for p in elf.iter_segments()]
        self.sections = []
        for s in elf.iter_sections():
            h = s.header
            self.sections.append(dict(name=s.name, type=h.sh_type, flags=h.sh_flags, addr=h.sh_addr,
                                      size=h.sh_size, section=s, data=None))
        self.symbols = []
        symtab = elf.get_section_by_name(".symtab")
        if symtab is not None:
            for sym in symtab.iter_symbols():
                self.symbols.append(dict(name=sym.name, type=sym["st_info"]["type"], shndx=sym["st_shndx"],
                                         value=sym["st_value"], size=sym["st_size"]))
        self._by_name = {}
        for sym in self.symbols:
            if sym["name"] and sym["type"] != "STT_SECTION":
                self._by_name.setdefault(sym["name"], sym)
        self._sized = sorted((s for s in self.symbols if s["size"] and s["type"] in ("STT_OBJECT", "STT_FUNC")),
                             key=lambda s: s["value"])
        self._relocations = None

    def symbol(self, name):
        sym = self._by_name.get(name)
        require(sym is not None, f"{self.path}: symbol {name} is missing")
        return sym

    def address(self, name):
        return self.symbol(name)["value"]

    def has_symbol(self, name):
        return name in self._by_name

    def section(self, name):
        for s in self.sections:
            if s["name"] == name:
                return s
        return None

    def stored_sections(self):
        """The sections whose bytes the file holds."""
        return [s for s in self.sections if s["flags"] & SH_FLAGS.SHF_ALLOC and s["type"] != "SHT_NOBITS"]

    def read(self, address, length):
        for s in self.stored_sections():
            if s["addr"] <= address and address + length <= s["addr"] + s["size"]:
                if s["data"] is None:
                    s["data"] = s["section"].data()
                start = address - s["addr"]
                return s["data"][start:start + length]
        fail(f"{self.path}: no loaded bytes at 0x{address:x}")

    def relocations(self):
        """Every relocation the link applied (kept beside it by --emit-relocs)."""
        if self._relocations is None:
            self._relocations = []
            for s in self.sections:
                if s["type"] != "SHT_RELA" or s["flags"] & SH_FLAGS.SHF_ALLOC:
                    continue
                section = s["section"]
                symtab = self._elf.get_section(section.header.sh_link)
                for r in section.iter_relocations():
                    sym = symtab.get_symbol(r["r_info_sym"])
                    is_address = sym["st_shndx"] not in ("SHN_ABS", "SHN_UNDEF")
                    name = sym.name if sym["st_info"]["type"] != "STT_SECTION" else ""
                    self._relocations.append(Relocation(r["r_offset"], r["r_info_type"],
                                                        sym["st_value"] + r["r_addend"], name, is_address))
        return self._relocations

    def sized_symbols(self):
        return self._sized

    def functions(self):
        return [s for s in self.sized_symbols() if s["type"] == "STT_FUNC"]

    def describe(self, address):
        """(name, symbol) of what holds address: the smallest sized symbol
        around it, else the section and the nearest symbol before it."""
        best = None
        for s in self.sized_symbols():
            if s["value"] <= address < s["value"] + s["size"]:
                if best is None or s["size"] < best["size"]:
                    best = s
        if best is not None:
            return best["name"], best
        for s in self.sections:
            if s["flags"] & SH_FLAGS.SHF_ALLOC and s["addr"] <= address < s["addr"] + s["size"]:
                before = [x for x in self.sized_symbols() if s["addr"] <= x["value"] <= address]
                near = f" after {before[-1]['name']}" if before else ""
                return f"unnamed data in {s['name']}{near}", None
        return f"0x{address:x}", None


def function_at(functions, address):
    for f in functions:
        if f["value"] <= address < f["value"] + f["size"]:
            return f
    return None


# ------------------------------------------------------------ ELF structure

FORBIDDEN_SECTIONS = {".dynamic", ".interp", ".dynsym", ".dynstr", ".hash", ".gnu.hash", ".got", ".got.plt",
                      ".plt", ".iplt", ".igot.plt", ".rela.dyn", ".rel.dyn", ".relr.dyn", ".rela.plt", ".rel.plt",
                      ".init_array", ".fini_array", ".preinit_array", ".ctors", ".dtors", ".tdata", ".tbss"}


def check_no_dynamic_relocations(elf):
    for s in elf.sections:
        require(s["name"] not in FORBIDDEN_SECTIONS,
                f"the image has a {s['name']} section: it must hold no dynamic data, GOT, PLT or constructors")
        require(s["type"] not in ("SHT_DYNAMIC", "SHT_DYNSYM"), f"the image has dynamic-linking section {s['name']}")
        if s["type"] in ("SHT_RELA", "SHT_REL", "SHT_RELR"):
            require(not s["flags"] & SH_FLAGS.SHF_ALLOC, f"the image has dynamic relocations ({s['name']})")
    for p in elf.segments:
        require(p not in ("PT_DYNAMIC", "PT_INTERP"), "the image has a dynamic or interpreter segment")


def is_ldr64_unsigned_offset(insn):
    return insn & 0xFFC00000 == 0xF9400000


def check_no_got_reads(elf):
    """The linker relaxes each GOT access into a direct PC-relative address
    computation and the linker script drops the table; any access left
    unrelaxed would read a table that is not there."""
    relaxed = 0
    for site, rtype, _, name, _ in elf.relocations():
        if rtype not in GOT_RELOCATIONS:
            continue
        insn = u32(elf.read(site, 4), 0)
        where = elf.describe(site)[0]
        if rtype == R_AARCH64_ADR_GOT_PAGE:
            ok = insn & 0x9F000000 == 0x90000000 or insn == 0xD503201F  # adrp, or nop when adr follows
        elif rtype == R_AARCH64_LD64_GOT_LO12_NC:
            ok = not is_ldr64_unsigned_offset(insn) and (
                insn & 0xFF800000 == 0x91000000 or insn & 0x9F000000 == 0x10000000)  # add or adr
        else:
            ok = False
        require(ok, f"{where} needs a GOT entry for {name or 'a local symbol'} "
                    f"(relocation type {rtype} at 0x{site:x} was not turned into a direct address)")
        relaxed += 1
    return relaxed


# --------------------------------------------------- link-address independence

def read_allow_list(path):
    allowed = {}
    for line in read_file(path).decode().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, _, reason = line.partition(":")
        allowed[name.strip()] = reason.strip()
    return allowed


def references_to(elf, start, end):
    """Relocations that put the address of something in [start, end) into
    a place outside it. A relocation against an absolute symbol (the
    headers' sizes and offsets) stores a plain number, which may equal such
    an address by chance: that is no reference."""
    return [r for r in elf.relocations() if r.is_address and start <= r.target < end and not start <= r.site < end]


def readers_of(elf, datum):
    """Functions whose code refers to datum, and the names of other data that point at it."""
    functions = elf.functions()
    readers, holders = {}, set()
    for r in references_to(elf, datum["value"], datum["value"] + datum["size"]):
        f = function_at(functions, r.site)
        if f is None:
            holders.add(elf.describe(r.site)[0])
        else:
            readers[f["name"]] = f
    return readers, holders


def referenced_from_elsewhere(elf, function):
    found = references_to(elf, function["value"], function["value"] + function["size"])
    return elf.describe(found[0].site)[0] if found else None


def differing_stored_bytes(elf_a, bin_a, elf_b, bin_b):
    """RVAs of the stored bytes that differ between the two flat files.

    Both links must lay out the same stored sections at the same RVAs; the
    bytes between sections (the linker's fill) must match as well."""
    require(len(bin_a) == len(bin_b), "the two links differ in size: the layout depends on the link address")
    base_a, base_b = elf_a.address("__image_base"), elf_b.address("__image_base")
    ranges = []
    sections_b = {s["name"]: s for s in elf_b.stored_sections()}
    for s in elf_a.stored_sections():
        t = sections_b.pop(s["name"], None)
        require(t is not None, f"section {s['name']} is stored in one link only")
        require((s["addr"] - base_a, s["size"]) == (t["addr"] - base_b, t["size"]),
                f"section {s['name']} lies at different RVAs or has different sizes in the two links")
        ranges.append((s["addr"] - base_a, s["addr"] - base_a + s["size"]))
    require(not sections_b, f"section(s) {', '.join(sorted(sections_b))} stored in one link only")
    differing = []
    block = 4096
    for start in range(0, len(bin_a), block):
        if bin_a[start:start + block] == bin_b[start:start + block]:
            continue
        for offset in range(start, min(start + block, len(bin_a))):
            if bin_a[offset] != bin_b[offset]:
                require(any(lo <= offset < hi for lo, hi in ranges),
                        f"the fill between sections differs at RVA 0x{offset:x} between the two links")
                differing.append(offset)
    return differing


def check_link_address_independence(elf_a, bin_a, elf_b, bin_b, allowed):
    """Names every stored byte that differs between the two links."""
    base_a, base_b = elf_a.address("__image_base"), elf_b.address("__image_base")
    differing = {}
    for offset in differing_stored_bytes(elf_a, bin_a, elf_b, bin_b):
        name, sym = elf_a.describe(base_a + offset)
        differing.setdefault(name, [sym, 0, offset])[1] += 1
    notes, errors = [], []
    for name, (sym, count, first) in sorted(differing.items()):
        if name not in allowed or sym is None:
            kind = "code" if sym is not None and sym["type"] == "STT_FUNC" else "datum"
            errors.append(f"{kind} {name}: {count} byte(s) from RVA 0x{first:x} on depend on the link address")
            continue
        readers, holders = readers_of(elf_a, sym)
        for h in sorted(holders):
            errors.append(f"datum {name} holds link-time addresses and {h} points at it")
        for r in sorted(readers.values(), key=lambda f: f["name"]):
            if r["value"] == elf_a.entry:
                errors.append(f"datum {name} holds link-time addresses and the entry point reads it")
                continue
            caller = referenced_from_elsewhere(elf_a, r)
            if caller is not None:
                errors.append(f"datum {name} holds link-time addresses and {r['name']}, reached from {caller}, reads it")
        who = ", ".join(sorted(readers)) or "no code"
        notes.append(f"{name} holds link-time addresses ({count} differing bytes); read only by {who}, which nothing "
                     f"reaches. Allowed: {allowed[name]}")
    if errors:
        fail("stored data depends on the link address (base 0x%x vs 0x%x):\n  " % (base_a, base_b) + "\n  ".join(errors))
    return notes


# ---------------------------------------------------------------- the layout

def check_zimg_header(image):
    """The first 64 bytes as loaders read them; returns (payload offset, length)."""
    require(len(image) >= HEADERS_SIZE, "the file is shorter than its headers")
    require(image[0:2] == b"MZ", "no MZ magic at 0x00")
    require(u16(image, 2) == 0, "reserved field at 0x02 is not 0")
    require(image[4:8] == b"zimg", "no zimg magic at 0x04")
    offset, length = u32(image, 8), u32(image, 12)
    require(u64(image, 0x10) == 0, "reserved field at 0x10 is not 0")
    require(image[0x18:0x38] == b"gzip".ljust(32, b"\0"), "compression name at 0x18 is not \"gzip\" NUL-padded")
    require(u32(image, 0x38) == ZIMG_MARKER, "marker at 0x38 is not 0x818223cd")
    require(u32(image, 0x3C) == PE_OFFSET, "PE header offset at 0x3c is not 0x40")
    require(image[PE_OFFSET:PE_OFFSET + 4] == b"PE\0\0", "no PE signature at 0x40")
    require(HEADERS_SIZE <= offset and length > GZIP_HEADER_BYTES + 8 and offset + length <= len(image),
            f"payload offset 0x{offset:x} and length 0x{length:x} do not lie inside the image")
    return offset, length


def inflate_member(member):
    """Inflates one gzip member with FLG 0; the member must end exactly at its trailer."""
    require(member[0] == 0x1F and member[1] == 0x8B, "payload: no gzip magic")
    require(member[2] == 8, "payload: compression method is not deflate")
    require(member[3] == 0, f"payload: FLG is 0x{member[3]:02x}, not 0")
    inflater = zlib.decompressobj(-15)
    try:
        content = inflater.decompress(member[GZIP_HEADER_BYTES:])
    except zlib.error as e:
        fail(f"payload: deflate data does not decode: {e}")
    require(inflater.eof, "payload: the deflate stream is cut short")
    require(len(inflater.unused_data) == 8,
            f"payload: {len(inflater.unused_data)} bytes follow the deflate stream, not the 8-byte trailer")
    crc, isize = struct.unpack_from("<II", member, len(member) - 8)
    require(len(content) == isize, f"payload: inflates to {len(content)} bytes, ISIZE says {isize}")
    require(zlib.crc32(content) == crc, "payload: CRC-32 does not match")
    return content


def parse_pe(image):
    try:
        return pefile.PE(data=bytes(image), fast_load=True)
    except pefile.PEFormatError as e:
        fail(f"the PE headers do not parse: {e}")


def check_pe_headers(image, elf):
    base = elf.address("__image_base")
    rva = lambda name: elf.address(name) - base
    text_rva, text_size = rva("__text_start"), elf.address("__text_end") - elf.address("__text_start")
    sbat_rva = rva("__sbat_start")
    data_rva = rva("__data_start")
    data_file = elf.address("__data_file_end") - elf.address("__data_start")
    data_memory = elf.address("__data_end") - elf.address("__data_start")
    image_size = rva("__data_end")

    pe = parse_pe(image)
    h = pe.FILE_HEADER
    coff = (h.Machine, h.NumberOfSections, h.TimeDateStamp, h.PointerToSymbolTable, h.NumberOfSymbols,
            h.SizeOfOptionalHeader, h.Characteristics)
    require(coff == (0xAA64, 3, 0, 0, 0, OPTIONAL_HEADER_SIZE, 0x0206), f"COFF header {coff} is not the PE32+ AArch64 header expected")
    expected = [
        ("Magic", 0x20B), ("MajorLinkerVersion", 0), ("MinorLinkerVersion", 0),
        ("SizeOfCode", text_size), ("SizeOfInitializedData", data_memory),
        ("SizeOfUninitializedData", 0), ("AddressOfEntryPoint", rva("efi_decompressor_entry")),
        ("BaseOfCode", text_rva), ("ImageBase", 0), ("SectionAlignment", 0x1000),
        ("FileAlignment", 0x200), ("MajorOperatingSystemVersion", 0), ("MinorOperatingSystemVersion", 0),
        ("MajorImageVersion", 3), ("MinorImageVersion", 0), ("MajorSubsystemVersion", 0),
        ("MinorSubsystemVersion", 0), ("Reserved1", 0), ("SizeOfImage", image_size),
        ("SizeOfHeaders", HEADERS_SIZE), ("CheckSum", 0), ("Subsystem", 10),
        ("DllCharacteristics", 0x0100), ("SizeOfStackReserve", 0),
        ("SizeOfStackCommit", 0), ("SizeOfHeapReserve", 0), ("SizeOfHeapCommit", 0),
        ("LoaderFlags", 0), ("NumberOfRvaAndSizes", 6),
    ]
    for name, value in expected:
        actual = getattr(pe.OPTIONAL_HEADER, name)
        require(actual == value, f"optional header {name} is 0x{actual:x}, expected 0x{value:x}")
    directories = [(d.VirtualAddress, d.Size) for d in pe.OPTIONAL_HEADER.DATA_DIRECTORY]
    require(directories == [(0, 0)] * 6, "data directories must all be 0 in the unsigned image (no base relocations)")
    sections = [(b".text", text_size, text_rva, text_size, 0x60000020),
                (b".sbat", 0x1000, sbat_rva, 0x1000, 0x42000040),
                (b".data", data_memory, data_rva, data_file, 0xC0000040)]
    require(len(pe.sections) == len(sections), f"the image has {len(pe.sections)} section headers, not 3")
    for (name, vsize, vaddr, raw, flags), s in zip(sections, pe.sections):
        entry = (s.Name, s.Misc_VirtualSize, s.VirtualAddress, s.SizeOfRawData, s.PointerToRawData,
                 s.PointerToRelocations, s.PointerToLinenumbers, s.NumberOfRelocations, s.NumberOfLinenumbers,
                 s.Characteristics)
        require(entry == (name.ljust(8, b"\0"), vsize, vaddr, raw, vaddr, 0, 0, 0, 0, flags),
                f"section header {name.decode()} is {entry}")
    table_end = pe.sections[-1].get_file_offset() + pe.sections[-1].sizeof()
    require(image[table_end:HEADERS_SIZE] == bytes(HEADERS_SIZE - table_end),
            "the headers are not zero after the section table")
    require(text_rva == 0x1000 and text_size % 0x1000 == 0, ".text must start at 0x1000 and fill whole 4 KiB pages")
    require(sbat_rva == text_rva + text_size, ".sbat must follow .text")
    require(data_rva == sbat_rva + 0x1000, ".data must follow .sbat")
    require(data_file % 0x200 == 0, ".data's stored size must be a multiple of 0x200")
    require(image_size % 0x1000 == 0, "SizeOfImage must be a multiple of the section alignment")
    require(len(image) == data_rva + data_file, "the file must end with .data's stored part")
    entry = rva("efi_decompressor_entry")
    require(text_rva <= entry < rva("compressed_image_start"), "the entry point must lie in the code")
    return dict(text_rva=text_rva, text_size=text_size, sbat_rva=sbat_rva, data_rva=data_rva,
                data_file=data_file, data_memory=data_memory)


def check_layout(image, elf, sbat_text, exec_region, kernel):
    base = elf.address("__image_base")
    start, end = elf.address("compressed_image_start"), elf.address("compressed_image_end")
    offset, length = check_zimg_header(image)
    require(offset == start - base, f"header payload offset 0x{offset:x} != compressed_image_start 0x{start - base:x}")
    require(length == end - start, f"header payload length 0x{length:x} != link length 0x{end - start:x}")
    layout = check_pe_headers(image, elf)

    code_end = max(f["value"] + f["size"] for f in elf.functions() if f["value"] < start)
    require(code_end <= start, "code overlaps the payload")
    require(elf.address("__rodata_start") == end, "the read-only data must begin at the byte after the payload")

    content = inflate_member(image[offset:offset + length])
    if kernel is not None:
        require(content == kernel, "the payload does not inflate to the configured kernel image")

    region = u32(elf.read(elf.address("KERNEL_EXEC_REGION_BYTES"), 4), 0)
    require(region == exec_region, f"KERNEL_EXEC_REGION_BYTES is {region} in the image, {exec_region} configured")
    require(region and region % GRANULE == 0 and region <= align_up(len(content), GRANULE),
            "KERNEL_EXEC_REGION_BYTES must be a non-zero multiple of 64 KiB within the kernel image")

    sbat = image[layout["sbat_rva"]:layout["sbat_rva"] + 0x1000]
    require(sbat == sbat_text.ljust(0x1000, b"\0"), ".sbat does not hold the SBAT text followed by NULs")
    text_end = layout["text_rva"] + layout["text_size"]
    rodata_end = elf.address("__rodata_end") - base
    require(image[rodata_end:text_end] == bytes(text_end - rodata_end), ".text is not zero-filled to its end")
    return dict(layout, payload_offset=offset, payload_length=length, isize=len(content),
                code=start - base - layout["text_rva"], code_end=code_end - base, rodata_end=rodata_end,
                rodata=rodata_end - (end - base), exec_region=region)


def rodata_padding(map_file, payload_end):
    """Bytes between the payload and the first read-only datum, from the link map."""
    if map_file is None:
        return None
    after_payload = False
    for line in read_file(map_file).decode(errors="replace").splitlines():
        fields = line.split()
        if len(fields) < 5:
            continue
        if after_payload and ":(" in line:
            try:
                vma, size = int(fields[0], 16), int(fields[2], 16)
            except ValueError:
                continue
            if size:
                return vma - payload_end
        elif ".karvo.payload" in line:
            after_payload = True
    return None


def command_verify(args):
    elf = Elf(args.elf)
    shifted = Elf(args.shifted_elf)
    image = read_file(args.image)
    shifted_image = read_file(args.shifted_image)
    kernel = read_file(args.kernel) if args.kernel else None

    for e in (elf, shifted):
        check_no_dynamic_relocations(e)
    relaxed = check_no_got_reads(elf)
    check_no_got_reads(shifted)
    notes = check_link_address_independence(elf, image, shifted, shifted_image, read_allow_list(args.allow_list))
    info = check_layout(image, elf, read_file(args.sbat), args.exec_region, kernel)

    base = elf.address("__image_base")
    padding = rodata_padding(args.map, elf.address("compressed_image_end"))
    stub = len(image) - info["payload_length"]
    sbat_and_fill = stub - HEADERS_SIZE - info["code"] - info["rodata"] - info["data_file"]
    print(f"karvo image: {args.image}")
    print(f"  payload at 0x{info['payload_offset']:x}, {info['payload_length']} bytes, inflates to "
          f"{info['isize']} bytes (ISIZE); KERNEL_EXEC_REGION_BYTES {info['exec_region']}")
    print(f"  entry point at 0x{elf.address('efi_decompressor_entry') - base:x}; code ends at 0x{info['code_end']:x}; "
          f"read-only data 0x{info['payload_offset'] + info['payload_length']:x}..0x{info['rodata_end']:x}"
          + (f" ({padding} byte(s) of alignment after the payload)" if padding is not None else ""))
    print(f"  .text {info['text_size']:#x} bytes, .data {info['data_file']:#x} stored / {info['data_memory']:#x} "
          f"in memory, file {len(image)} bytes")
    print(f"  {relaxed} GOT references, all relaxed to PC-relative addresses; no dynamic relocations")
    for note in notes:
        print(f"  note: {note}")
    print(f"karvo stub size: {stub} bytes (headers {HEADERS_SIZE}, code {info['code']}, rodata {info['rodata']}, "
          f"data {info['data_file']}, sbat and zero fill {sbat_and_fill})")
    if args.size_report:
        write_file(args.size_report, f"{stub}\n", "w")


# ------------------------------------------------------------------ the rest

def command_exec_region(args):
    kernel_size = os.path.getsize(args.kernel)
    if args.bytes_file:
        text = read_file(args.bytes_file).decode().strip()
        require(text.isdigit(), f"{args.bytes_file}: not a decimal number: {text!r}")
        region = int(text)
    else:
        require(args.bytes not in (None, ""), "KARVO_KERNEL_EXEC_REGION_BYTES must be set for this kernel")
        region = int(args.bytes, 0)
    require(0 < kernel_size < 1 << 32, f"the kernel image is {kernel_size} bytes; ISIZE cannot hold that")
    require(region != 0, "KERNEL_EXEC_REGION_BYTES is 0")
    require(region % GRANULE == 0, f"KERNEL_EXEC_REGION_BYTES {region} is not a multiple of 64 KiB")
    require(region <= align_up(kernel_size, GRANULE),
            f"KERNEL_EXEC_REGION_BYTES {region} exceeds the kernel image ({kernel_size} bytes, "
            f"{align_up(kernel_size, GRANULE)} rounded up to 64 KiB)")
    source = ("// Generated by the build from the kernel image's description.\n"
              "#include \"boot/image_protect.h\"\n\n"
              f"extern \"C\" constinit const uint32_t KERNEL_EXEC_REGION_BYTES = {region}u;\n")
    if not os.path.exists(args.out) or read_file(args.out).decode() != source:
        write_file(args.out, source, "w")
    write_file(args.value_out, f"{region}\n", "w")


def command_zimg(args):
    image = read_file(args.image)
    offset, length = check_zimg_header(image)
    content = inflate_member(image[offset:offset + length])
    if args.kernel:
        require(content == read_file(args.kernel), "the payload does not inflate to the given kernel image")
    print(f"{args.image}: zimg payload at 0x{offset:x}, {length} bytes, inflates to {len(content)} bytes")


def command_compress(args):
    """gzip -9 -n: one member with FLG 0 (no name) and MTIME 0."""
    with open(args.out + ".tmp", "wb") as out:
        result = subprocess.run([args.gzip, "-9", "-n", "-c", args.kernel], stdout=out)
    require(result.returncode == 0, f"gzip failed on {args.kernel}")
    member = read_file(args.out + ".tmp")
    require(member[3] == 0 and u32(member, 4) == 0, "gzip wrote a member with flags or a time stamp")
    os.replace(args.out + ".tmp", args.out)


def command_corrupt(args):
    image = bytearray(read_file(args.image))
    offset, _ = check_zimg_header(image)
    # First deflate block header: BFINAL 1 and the reserved BTYPE 3, which
    # every inflater rejects before it writes a byte.
    image[offset + GZIP_HEADER_BYTES] |= 0x07
    inflater = zlib.decompressobj(-15)
    try:
        inflater.decompress(bytes(image[offset + GZIP_HEADER_BYTES:]))
        fail("the corrupted payload still decodes")
    except zlib.error:
        pass
    write_file(args.out, bytes(image))


def run(command, what):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        fail(f"{what} failed ({' '.join(command)}):\n{result.stdout}")
    return result.stdout


def command_sign(args):
    unsigned = read_file(args.image)
    offset, _ = check_zimg_header(unsigned)
    data = parse_pe(unsigned).sections[-1]
    data_end = data.PointerToRawData + data.SizeOfRawData
    require(data_end == len(unsigned), "the unsigned image does not end with .data's stored part")
    with tempfile.TemporaryDirectory(dir=args.work_dir) as work:
        key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
        signed_path, tampered_path = os.path.join(work, "signed.efi"), os.path.join(work, "tampered.efi")
        run([args.openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "1",
             "-subj", "/CN=Karvo build test key/", "-keyout", key, "-out", cert], "making the test key")
        run([args.sbsign, "--key", key, "--cert", cert, "--output", signed_path, args.image], "sbsign")
        run([args.sbverify, "--cert", cert, signed_path], "sbverify of the signed image")
        signed = read_file(signed_path)

        signed_pe = parse_pe(signed)
        certificates = signed_pe.OPTIONAL_HEADER.DATA_DIRECTORY[CERTIFICATE_DIRECTORY]
        # The certificate table's "address" is a file offset, not an RVA.
        cert_offset, cert_size = certificates.VirtualAddress, certificates.Size
        changed = [(signed_pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum"), 4),
                   (certificates.get_file_offset(), 8)]
        require(cert_offset == data_end, f"certificate table at 0x{cert_offset:x}, .data's stored part ends at 0x{data_end:x}")
        require(cert_offset + cert_size == len(signed),
                f"the signed file ({len(signed)} bytes) does not end at the certificate table's end "
                f"(0x{cert_offset:x} + 0x{cert_size:x})")
        length, revision, kind = struct.unpack_from("<IHH", signed, cert_offset)
        require(revision == 0x0200 and kind == 0x0002, "the certificate is not a WIN_CERT_TYPE_PKCS_SIGNED_DATA 2.0")
        require(length <= cert_size and cert_size == align_up(length, 8),
                f"certificate length {length} does not fill the table of {cert_size} bytes up to a multiple of 8")
        # Signing changes only the checksum and the certificate directory.
        keep = bytearray(signed[:data_end])
        for at, width in changed:
            keep[at:at + width] = unsigned[at:at + width]
        require(bytes(keep) == unsigned, "signing changed the image beyond its checksum and certificate directory")

        tampered = bytearray(signed)
        tampered[offset + GZIP_HEADER_BYTES + 1] ^= 0xFF
        write_file(tampered_path, bytes(tampered))
        result = subprocess.run([args.sbverify, "--cert", cert, tampered_path],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        require(result.returncode != 0, "sbverify accepted an image whose payload was changed after signing")
    print(f"karvo image signs: certificate table 0x{cert_offset:x}..0x{cert_offset + cert_size:x} "
          f"(WIN_CERTIFICATE {length} bytes) ends the file; sbverify accepts it")
    if args.stamp:
        write_file(args.stamp, "signed\n", "w")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("exec-region")
    p.add_argument("--kernel", required=True)
    p.add_argument("--bytes")
    p.add_argument("--bytes-file")
    p.add_argument("--out", required=True)
    p.add_argument("--value-out", required=True)
    p.set_defaults(run=command_exec_region)

    p = sub.add_parser("verify")
    for name in ("--elf", "--image", "--shifted-elf", "--shifted-image", "--allow-list", "--sbat"):
        p.add_argument(name, required=True)
    p.add_argument("--exec-region", type=lambda v: int(read_file(v).decode().strip()) if os.path.exists(v) else int(v),
                   required=True, help="the configured value, or a file holding it")
    p.add_argument("--kernel")
    p.add_argument("--map")
    p.add_argument("--size-report")
    p.set_defaults(run=command_verify)

    p = sub.add_parser("zimg")
    p.add_argument("image")
    p.add_argument("--kernel")
    p.set_defaults(run=command_zimg)

    p = sub.add_parser("compress")
    p.add_argument("kernel")
    p.add_argument("out")
    p.add_argument("--gzip", default="gzip")
    p.set_defaults(run=command_compress)

    p = sub.add_parser("corrupt")
    p.add_argument("image")
    p.add_argument("out")
    p.set_defaults(run=command_corrupt)

    p = sub.add_parser("sign")
    p.add_argument("image")
    p.add_argument("--work-dir", required=True)
    p.add_argument("--sbsign", default="sbsign")
    p.add_argument("--sbverify", default="sbverify")
    p.add_argument("--openssl", default="openssl")
    p.add_argument("--stamp")
    p.set_defaults(run=command_sign)

    args = parser.parse_args()
    try:
        args.run(args)
    except CheckFailed as e:
        print(f"image check failed: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
