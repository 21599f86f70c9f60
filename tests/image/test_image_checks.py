#!/usr/bin/env python3
"""Tests of tools/image_checks.py: small images are linked with the real
linker script and headers, then broken on purpose, and each check must name
the fault. Needs clang-16, ld.lld-16 and llvm-objcopy-16 (and sbsign,
sbverify, openssl for the signing case)."""

import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import image_checks as checks  # noqa: E402

CLANG = os.environ.get("KARVO_CLANG", "clang-16")
LLD = os.environ.get("KARVO_LLD", "ld.lld-16")
OBJCOPY = os.environ.get("KARVO_OBJCOPY", "llvm-objcopy-16")
TARGET = ["--target=aarch64-none-elf", "-ffreestanding", "-nostdlibinc", "-fPIE", "-fdirect-access-external-data",
          "-O2", "-ffunction-sections", "-fdata-sections", "-fno-asynchronous-unwind-tables", "-fno-unwind-tables"]
SHIFTED_BASE = 0x10000000
EXEC_REGION = 0x10000

# The entry reads the payload and a table of offsets (no addresses).
GOOD_ENTRY = r"""
#include <stdint.h>
extern "C" const uint8_t compressed_image_start[];
extern "C" const uint8_t compressed_image_end[];
extern "C" const uint32_t KERNEL_EXEC_REGION_BYTES = 0x10000;
static const uint16_t offsets[] = {3, 5, 7, 11};
int counter = 5;
extern "C" uint64_t efi_decompressor_entry(void *, void *) {
  return compressed_image_end[-1] + compressed_image_start[offsets[counter & 3]] + KERNEL_EXEC_REGION_BYTES;
}
"""

# A table of string addresses that the entry reads: wrong wherever the image
# is loaded, since nothing relocates it. (Writable, so that the compiler
# cannot fold the loads away.)
POINTER_TABLE_READ = GOOD_ENTRY.replace("int counter = 5;", """int counter = 5;
const char *names[] = {"alpha", "beta"};""").replace(
    "return compressed_image_end[-1]", "return reinterpret_cast<uint64_t>(names[counter & 1]) + compressed_image_end[-1]")

# The same table, read only by a function that nothing calls.
POINTER_TABLE_UNREAD = GOOD_ENTRY + r"""
extern "C" const char *names[] = {"alpha", "beta"};
extern "C" __attribute__((used, noinline)) const char *name_of(int i) { return names[i & 1]; }
"""

# A datum holding a number that equals the table's address in the image
# (as the headers' offsets and sizes can), and one holding its address.
HOLDER = r"""
  .section .rodata.holder, "a"
  .globl holder
  .type holder, %object
holder:
  .quad HELD
  .size holder, 8
"""
NUMBER_AT_TABLE_ADDRESS = ("--defsym=table_rva=ABSOLUTE(names - __image_base)", HOLDER.replace("HELD", "table_rva"))
TABLE_ADDRESS = (None, HOLDER.replace("HELD", "names"))

# A GOT access that the linker cannot relax (the two instructions are apart
# and use different registers).
UNRELAXABLE_GOT = r"""
  .text
  .globl got_reader
  .type got_reader, %function
got_reader:
  adrp x0, :got:counter
  mov x3, x3
  ldr x1, [x0, :got_lo12:counter]
  ret
  .size got_reader, . - got_reader
"""


def run(command, **kwargs):
    subprocess.run(command, check=True, **kwargs)


class MiniImage:
    """Links a small image (two bases) from C++ entry source and optional extra assembly."""

    def __init__(self, work, entry_source, extra_asm=None, kernel=None, allow="", link_arg=None):
        self.work = work
        self.kernel_bytes = kernel if kernel is not None else bytes(range(256)) * 700
        self.kernel = self.path("kernel.bin")
        self.write("kernel.bin", self.kernel_bytes)
        self.write("kernel.gz", gzip.compress(self.kernel_bytes, 9, mtime=0))
        self.sbat = self.path("sbat.csv")
        self.write("sbat.csv", b"sbat,1,SBAT Version,sbat,1,https://example.invalid/sbat\nkarvo,1,K,k,1,u\n")
        self.allow_list = self.path("allow.txt")
        self.write("allow.txt", allow.encode())
        objects = [self.compile_asm("header.S"),
                   self.compile_asm("payload.S", f'-DKARVO_PAYLOAD_FILE="{self.path("kernel.gz")}"'),
                   self.compile_asm("sbat.S", f'-DKARVO_SBAT_FILE="{self.sbat}"')]
        self.write("entry.cpp", entry_source.encode())
        objects.append(self.path("entry.o"))
        run([CLANG, *TARGET, "-c", self.path("entry.cpp"), "-o", objects[-1]])
        if extra_asm:
            self.write("extra.s", extra_asm.encode())
            objects.append(self.path("extra.o"))
            run([CLANG, "--target=aarch64-none-elf", "-c", self.path("extra.s"), "-o", objects[-1]])
        for name, base in (("image", 0), ("shifted", SHIFTED_BASE)):
            elf = self.path(f"{name}.elf")
            run([LLD, "-T", os.path.join(ROOT, "boot/image/image.ld"), f"--defsym=KARVO_LINK_BASE={base}",
                 "-static", "--gc-sections", "--emit-relocs", "-u", "got_reader", "-u", "name_of",
                 "-u", "KERNEL_EXEC_REGION_BYTES", "-u", "holder", *([link_arg] if link_arg else []),
                 "-Map", self.path(f"{name}.map"), *objects, "-o", elf])
            run([OBJCOPY, "-O", "binary", elf, self.path(f"{name}.bin")])
        self.image = self.path("image.bin")

    def path(self, name):
        return os.path.join(self.work, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def compile_asm(self, name, *defines):
        out = self.path(name + ".o")
        run([CLANG, "--target=aarch64-none-elf", *defines, "-c", os.path.join(ROOT, "boot/image", name), "-o", out])
        return out

    def elf(self, name="image"):
        return checks.Elf(self.path(f"{name}.elf"))

    def image_bytes(self, name="image"):
        return checks.read_file(self.path(f"{name}.bin"))

    def verify_args(self, image=None):
        class Args:
            pass
        a = Args()
        a.elf, a.image = self.path("image.elf"), image or self.image
        a.shifted_elf, a.shifted_image = self.path("shifted.elf"), self.path("shifted.bin")
        a.allow_list, a.sbat, a.exec_region, a.kernel = self.allow_list, self.sbat, EXEC_REGION, self.kernel
        a.map, a.size_report = self.path("image.map"), self.path("size.txt")
        return a


class ImageChecksTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="karvo-image-checks-")

    def tearDown(self):
        shutil.rmtree(self.work)

    def sub(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path, exist_ok=True)
        return path

    def assert_fails(self, text, function, *args):
        with self.assertRaises(checks.CheckFailed) as caught:
            function(*args)
        self.assertIn(text, str(caught.exception))

    # --- a sound image passes every check

    def test_verify_sound_image_passes_and_reports_stub_size(self):
        mini = MiniImage(self.sub("good"), GOOD_ENTRY)
        checks.command_verify(mini.verify_args())
        image = mini.image_bytes()
        payload_length = checks.u32(image, 12)
        with open(mini.path("size.txt")) as f:
            self.assertEqual(int(f.read()), len(image) - payload_length)
        self.assertEqual(checks.u32(image, 8), mini.elf().address("compressed_image_start"))

    def test_zimg_sound_image_inflates_to_the_kernel(self):
        mini = MiniImage(self.sub("good"), GOOD_ENTRY)
        offset, length = checks.check_zimg_header(mini.image_bytes())
        content = checks.inflate_member(mini.image_bytes()[offset:offset + length])
        self.assertEqual(content, mini.kernel_bytes)

    # --- link-address dependence

    def test_address_check_read_pointer_table_names_the_table(self):
        mini = MiniImage(self.sub("table"), POINTER_TABLE_READ)
        self.assert_fails("names", checks.check_link_address_independence, mini.elf(), mini.image_bytes(),
                          mini.elf("shifted"), mini.image_bytes("shifted"), {})

    def test_address_check_allowed_table_read_from_entry_fails(self):
        mini = MiniImage(self.sub("table"), POINTER_TABLE_READ)
        self.assert_fails("entry point reads it", checks.check_link_address_independence, mini.elf(),
                          mini.image_bytes(), mini.elf("shifted"), mini.image_bytes("shifted"), {"names": "test"})

    def test_address_check_allowed_table_read_by_unreached_function_passes(self):
        mini = MiniImage(self.sub("unread"), POINTER_TABLE_UNREAD)
        notes = checks.check_link_address_independence(mini.elf(), mini.image_bytes(), mini.elf("shifted"),
                                                       mini.image_bytes("shifted"), {"names": "test"})
        self.assertEqual(len(notes), 1)
        self.assertIn("read only by name_of", notes[0])

    def test_address_check_number_equal_to_table_address_is_no_reference(self):
        link_arg, asm = NUMBER_AT_TABLE_ADDRESS
        mini = MiniImage(self.sub("number"), POINTER_TABLE_UNREAD, extra_asm=asm, link_arg=link_arg)
        elf = mini.elf()
        self.assertEqual(checks.u64(elf.read(elf.address("holder"), 8), 0), elf.address("names"))
        notes = checks.check_link_address_independence(elf, mini.image_bytes(), mini.elf("shifted"),
                                                       mini.image_bytes("shifted"), {"names": "test"})
        self.assertIn("read only by name_of", notes[0])

    def test_address_check_datum_holding_table_address_fails(self):
        link_arg, asm = TABLE_ADDRESS
        mini = MiniImage(self.sub("holder"), POINTER_TABLE_UNREAD, extra_asm=asm, link_arg=link_arg)
        self.assert_fails("names holds link-time addresses and holder points at it",
                          checks.check_link_address_independence, mini.elf(), mini.image_bytes(),
                          mini.elf("shifted"), mini.image_bytes("shifted"), {"names": "test", "holder": "test"})

    def test_address_check_unlisted_unread_table_still_fails(self):
        mini = MiniImage(self.sub("unread"), POINTER_TABLE_UNREAD)
        self.assert_fails("datum names", checks.check_link_address_independence, mini.elf(), mini.image_bytes(),
                          mini.elf("shifted"), mini.image_bytes("shifted"), {})

    # --- GOT and dynamic relocations

    def test_got_check_unrelaxed_access_names_the_function(self):
        mini = MiniImage(self.sub("got"), GOOD_ENTRY, extra_asm=UNRELAXABLE_GOT)
        self.assert_fails("got_reader needs a GOT entry for counter", checks.check_no_got_reads, mini.elf())

    def test_dynamic_check_pie_link_fails(self):
        work = self.sub("pie")
        with open(os.path.join(work, "a.cpp"), "w") as f:
            f.write('extern "C" const char *const t[] = {"x"};\n'
                    'extern "C" const char *efi_decompressor_entry() { return t[0]; }\n')
        run([CLANG, *TARGET, "-c", os.path.join(work, "a.cpp"), "-o", os.path.join(work, "a.o")])
        run([LLD, "-pie", "-e", "efi_decompressor_entry", os.path.join(work, "a.o"), "-o", os.path.join(work, "a.elf")])
        self.assert_fails("dynamic", checks.check_no_dynamic_relocations, checks.Elf(os.path.join(work, "a.elf")))

    # --- headers and payload

    def test_verify_broken_header_fields_fail(self):
        mini = MiniImage(self.sub("good"), GOOD_ENTRY)
        image = mini.image_bytes()
        pe = checks.parse_pe(image)
        data_section = pe.sections[2]
        cases = [
            (0x04, b"zimx", "zimg"),
            (0x08, struct.pack("<I", checks.u32(image, 8) + 1), "payload"),
            (0x0C, struct.pack("<I", checks.u32(image, 12) - 1), "payload"),
            (0x18, b"gzIp", "gzip"),
            (0x38, struct.pack("<I", 0), "marker"),
            (0x3C, struct.pack("<I", 0x80), "0x40"),
            (pe.OPTIONAL_HEADER.get_field_absolute_offset("AddressOfEntryPoint"), struct.pack("<I", 0x1004),
             "AddressOfEntryPoint"),
            (pe.OPTIONAL_HEADER.DATA_DIRECTORY[5].get_file_offset(), struct.pack("<I", 0x1000), "base relocations"),
            (data_section.get_field_absolute_offset("SizeOfRawData"), struct.pack("<I", 0x400), ".data"),
        ]
        for at, value, text in cases:
            with self.subTest(offset=hex(at)):
                broken = bytearray(image)
                broken[at:at + len(value)] = value
                mini.write("broken.bin", bytes(broken))
                self.assert_fails(text, checks.check_layout, bytes(broken), mini.elf(),
                                  checks.read_file(mini.sbat), EXEC_REGION, mini.kernel_bytes)

    def test_inflate_member_faults_are_named(self):
        member = bytearray(gzip.compress(b"kernel" * 1000, 9, mtime=0))
        cases = [
            ("FLG", lambda m: m.__setitem__(3, 0x08)),
            ("method", lambda m: m.__setitem__(2, 7)),
            ("ISIZE", lambda m: m.__setitem__(slice(len(m) - 4, len(m)), struct.pack("<I", 1))),
            ("CRC-32", lambda m: m.__setitem__(len(m) - 5, m[len(m) - 5] ^ 1)),
            ("cut short", lambda m: m.__delitem__(slice(len(m) - 20, len(m)))),
            ("follow", lambda m: m.extend(b"\0")),
        ]
        for text, breaker in cases:
            with self.subTest(fault=text):
                broken = bytearray(member)
                breaker(broken)
                self.assert_fails(text, checks.inflate_member, bytes(broken))

    def test_corrupt_copy_does_not_inflate(self):
        mini = MiniImage(self.sub("good"), GOOD_ENTRY)

        class Args:
            image, out = mini.image, mini.path("corrupt.bin")
        checks.command_corrupt(Args)
        corrupt = checks.read_file(Args.out)
        offset, length = checks.check_zimg_header(corrupt)
        self.assert_fails("does not decode", checks.inflate_member, corrupt[offset:offset + length])
        self.assertEqual(len(corrupt), len(mini.image_bytes()))

    # --- the kernel's code region

    def test_exec_region_values(self):
        kernel = os.path.join(self.work, "kernel.bin")
        with open(kernel, "wb") as f:
            f.write(bytes(0x20001))  # rounds up to 0x30000
        cases = [("0", "is 0"), ("0x8000", "multiple of 64 KiB"), ("0x40000", "exceeds"),
                 ("0x30000", None), ("65536", None)]
        for value, error in cases:
            with self.subTest(value=value):
                class Args:
                    bytes, bytes_file = value, None
                Args.kernel = kernel
                Args.out, Args.value_out = os.path.join(self.work, "r.cpp"), os.path.join(self.work, "r.txt")
                if error:
                    self.assert_fails(error, checks.command_exec_region, Args)
                else:
                    checks.command_exec_region(Args)
                    with open(Args.out) as f:
                        self.assertIn(f"KERNEL_EXEC_REGION_BYTES = {int(value, 0)}u;", f.read())

    # --- signing

    @unittest.skipUnless(shutil.which("sbsign") and shutil.which("sbverify") and shutil.which("openssl"),
                         "sbsigntool and openssl are needed")
    def test_sign_appends_certificate_table_at_end_of_data(self):
        mini = MiniImage(self.sub("good"), GOOD_ENTRY)

        class Args:
            image, work_dir, stamp = mini.image, mini.work, None
            sbsign, sbverify, openssl = "sbsign", "sbverify", "openssl"
        checks.command_sign(Args)


if __name__ == "__main__":
    unittest.main()
