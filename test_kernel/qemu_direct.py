#!/usr/bin/env python3
"""Runs the test kernel directly under QEMU (no firmware) and checks its report.

QEMU without firmware enters a raw file only when it carries an arm64
boot-image header, and then passes x0 = its device tree and x1..x3 = 0, which
is the kernel's entry contract. This script wraps the flat kernel behind such
a 64 KiB header (so the kernel itself starts 64 KiB-aligned) and runs these
scenarios:

  elf          the kernel as an ELF file: QEMU passes no tree (x0 = 0)
  dtb          QEMU's own tree: UART and PSCI come from it
  compatible   QEMU's tree without "stdout-path": the UART is found by "compatible"
  fake-efi     QEMU's tree plus the /chosen properties the boot image writes,
               pointing at a fake memory map, system table and configuration
               table loaded into RAM (with a runtime virtual address to undo),
               and "stdout-path" naming the UART through an alias
  bad-magic    x0 pointing at RAM that holds no tree
  misaligned   x0 not 8-byte aligned

Usage: qemu_direct.py KERNEL.bin [scenario...] [--show]
       qemu_direct.py --list      (the scenario names, one a line)
"""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import kernel_report  # noqa: E402

# Debian's python3-libfdt (tools/setup.sh); Debian's own python3 has it.
import libfdt  # noqa: E402

QEMU = "qemu-system-aarch64"
MACHINE = ["-M", "virt", "-cpu", "cortex-a57", "-m", "1G", "-nographic", "-nic", "none"]
RAM_BASE = 0x40000000
HEADER_BYTES = 0x10000
# QEMU moves an image that asks for text_offset 0 up by 2 MiB.
WRAPPED_KERNEL_ADDRESS = RAM_BASE + 0x200000 + HEADER_BYTES
ELF_LOAD_ADDRESS = RAM_BASE + 0x400000
FAKE_EFI_BASE = 0x50000000
# Room for the properties a scenario adds to QEMU's tree.
TREE_ROOM = 4096
QUIET_NOTFOUND = (libfdt.FDT_ERR_NOTFOUND,)

# ---------------------------------------------------------------- wrappers


def arm64_instruction_b(from_offset, to_offset):
    return 0x14000000 | (((to_offset - from_offset) // 4) & 0x3FFFFFF)


def load_x0_instructions(value):
    words = [0xD2800000 | ((value & 0xFFFF) << 5)]  # movz x0, #lo
    for shift in (1, 2, 3):
        words.append(0xF2800000 | (shift << 21) | (((value >> (16 * shift)) & 0xFFFF) << 5))  # movk
    return words


def boot_header_wrapper(kernel, x0=None):
    """The kernel behind a 64 KiB arm64 boot-image header; with x0 given, a
    stub in the header overrides the tree address before entering it."""
    header = bytearray(HEADER_BYTES)
    if x0 is None:
        struct.pack_into("<I", header, 0, arm64_instruction_b(0, HEADER_BYTES))
    else:
        struct.pack_into("<I", header, 0, arm64_instruction_b(0, 0x40))
        stub = load_x0_instructions(x0)
        stub.append(arm64_instruction_b(0x40 + 4 * len(stub), HEADER_BYTES))
        struct.pack_into(f"<{len(stub)}I", header, 0x40, *stub)
    image_size = HEADER_BYTES + len(kernel)
    struct.pack_into("<QQQ", header, 8, 0, image_size, 0b1010)  # text_offset, size, flags (LE, 4K)
    header[0x38:0x3C] = b"ARM\x64"
    return bytes(header) + kernel


def elf_wrapper(kernel, address):
    """A one-segment ELF file that loads the flat kernel at address."""
    ehdr_size, phdr_size = 64, 56
    offset = 0x10000
    ehdr = struct.pack("<4sBBBBB7xHHIQQQIHHHHHH", b"\x7fELF", 2, 1, 1, 0, 0, 2, 0xB7, 1,
                       address, ehdr_size, 0, 0, ehdr_size, phdr_size, 1, 64, 0, 0)
    phdr = struct.pack("<IIQQQQQQ", 1, 7, offset, address, address, len(kernel), len(kernel), 0x10000)
    head = ehdr + phdr
    return head + bytes(offset - len(head)) + kernel

# ------------------------------------------------------------ device trees


def open_tree(blob):
    """A writable copy of a tree with room for the properties added here."""
    tree = libfdt.Fdt(blob)
    tree.resize(tree.totalsize() + TREE_ROOM)
    return tree


def node(tree, name):
    """Offset of the root's child name, added when the tree lacks it."""
    offset = tree.subnode_offset(0, name, QUIET_NOTFOUND)
    return offset if offset >= 0 else tree.add_subnode(0, name)


def packed(tree):
    tree.pack()
    return bytes(tree.as_bytearray())

# --------------------------------------------------------- fake UEFI world


def guid_bytes(text):
    a, b, c, d, e = text.split("-")
    return struct.pack("<IHH", int(a, 16), int(b, 16), int(c, 16)) + bytes.fromhex(d + e)


MEMORY_MAP_GUID = "800f683f-d08b-423a-a293-965c3c6fe2b4"
BOOT_SEED_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
OTHER_GUID = "01234567-89ab-cdef-0123-456789abcdef"
RUNTIME_VIRTUAL = 0x20010000
RUNTIME_PHYSICAL = FAKE_EFI_BASE + 0x10000
SYSTEM_TABLE = RUNTIME_PHYSICAL
CONFIG_TABLE = RUNTIME_PHYSICAL + 0x1000
RECORD = FAKE_EFI_BASE
DESCRIPTOR_BYTES = 48


def fake_efi_blob():
    """64 KiB of memory-map record + 64 KiB of runtime data, at FAKE_EFI_BASE."""
    runtime = 1 << 63
    descriptors = [
        (2, RAM_BASE, RAM_BASE, (FAKE_EFI_BASE - RAM_BASE) // 4096, 0xF),
        (9, FAKE_EFI_BASE, FAKE_EFI_BASE, 16, 0xF),
        (6, RUNTIME_PHYSICAL, RUNTIME_VIRTUAL, 16, runtime | 0xF),
        (7, RUNTIME_PHYSICAL + 0x10000, RUNTIME_PHYSICAL + 0x10000,
         (0x80000000 - RUNTIME_PHYSICAL - 0x10000) // 4096, 0xF),
    ]
    body = b"".join(struct.pack("<IIQQQQ8x", t, 0, p, v, n, a) for t, p, v, n, a in descriptors)
    record = struct.pack("<QQIIQQ", len(body), DESCRIPTOR_BYTES, 1, 0, 0x1234, len(body)) + body
    blob = bytearray(0x20000)
    blob[0:len(record)] = record
    tables = [(MEMORY_MAP_GUID, RECORD), (BOOT_SEED_GUID, CONFIG_TABLE + 0x1000), (OTHER_GUID, 0)]
    system_table = struct.pack("<QIIII", 0x5453595320494249, 0x00020046, 120, 0, 0)
    system_table += bytes(104 - len(system_table))
    system_table += struct.pack("<QQ", len(tables), RUNTIME_VIRTUAL + 0x1000)
    blob[0x10000:0x10000 + len(system_table)] = system_table
    entries = b"".join(guid_bytes(g) + struct.pack("<Q", address) for g, address in tables)
    blob[0x11000:0x11000 + len(entries)] = entries
    return bytes(blob), len(body), len(descriptors)


def fake_efi_dtb(base_dtb, map_bytes):
    tree = open_tree(base_dtb)
    chosen = node(tree, "chosen")
    tree.setprop_u64(chosen, "karvo,uefi-system-table", SYSTEM_TABLE)
    tree.setprop_u64(chosen, "karvo,uefi-mmap-start", RECORD + 0x28)
    tree.setprop_u32(chosen, "karvo,uefi-mmap-size", map_bytes)
    tree.setprop_u32(chosen, "karvo,uefi-mmap-desc-size", DESCRIPTOR_BYTES)
    tree.setprop_u32(chosen, "karvo,uefi-mmap-desc-ver", 1)
    tree.setprop_u32(chosen, "secure-boot-mode", 2)
    # A 4-byte text that is not one of the image's numeric names stays text.
    tree.setprop_str(chosen, "karvo,note", "abc")
    # The console named through an alias, with options.
    tree.setprop_str(chosen, "stdout-path", "serial0:115200n8")
    tree.setprop_str(node(tree, "aliases"), "serial0", "/pl011@9000000")
    return packed(tree)


def no_stdout_path_dtb(base_dtb):
    tree = open_tree(base_dtb)
    tree.delprop(node(tree, "chosen"), "stdout-path")
    return packed(tree)

# ---------------------------------------------------------------- running


def run_qemu(arguments, workdir):
    result = subprocess.run([QEMU] + MACHINE + arguments, cwd=workdir, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    return result.returncode, result.stdout.decode("utf-8", errors="replace")


def check(condition, message, failures):
    if not condition:
        failures.append(message)


def expect(report, key, value, failures):
    check(report.get(key) == value, f"{key}: expected {value!r}, got {report.get(key)!r}", failures)


def common_checks(report, status, failures, load_address):
    check(status == 0, f"QEMU exit status {status} (SYSTEM_OFF should give 0)", failures)
    check(report.get("start") is True and report.get("done") is True, "start/done missing", failures)
    expect(report, "x1", "0x0", failures)
    expect(report, "x2", "0x0", failures)
    expect(report, "x3", "0x0", failures)
    expect(report, "load-address", hex(load_address), failures)
    expect(report, "uart-base", "0x9000000", failures)
    expect(report, "psci-method", "hvc", failures)
    check(report.get("filler") in ("ok", "none"), f"filler: {report.get('filler')!r}", failures)


def scenario(name, kernel, workdir):
    failures = []
    wrapped = os.path.join(workdir, "wrapped.img")
    if name == "elf":
        with open(wrapped, "wb") as f:
            f.write(elf_wrapper(kernel, ELF_LOAD_ADDRESS))
        status, out = run_qemu(["-kernel", wrapped], workdir)
        report = kernel_report.parse(out)
        common_checks(report, status, failures, ELF_LOAD_ADDRESS)
        if report.get("x0") == "0x0":
            expect(report, "dtb", "absent", failures)
        expect(report, "uart-source", "default", failures)
        expect(report, "psci-source", "default", failures)
        return out, report, failures

    x0 = {"bad-magic": FAKE_EFI_BASE, "misaligned": RAM_BASE + 0x4}.get(name)
    with open(wrapped, "wb") as f:
        f.write(boot_header_wrapper(kernel, x0))
    arguments = ["-kernel", wrapped, "-append", "console=ttyAMA0 karvo-test"]
    map_bytes = 0
    if name in ("fake-efi", "bad-magic"):
        blob, map_bytes, descriptor_count = fake_efi_blob()
        blob_path = os.path.join(workdir, "efi.bin")
        with open(blob_path, "wb") as f:
            f.write(blob)
        arguments += ["-device", f"loader,file={blob_path},addr={FAKE_EFI_BASE:#x},force-raw=on"]
    if name in ("fake-efi", "compatible"):
        base = os.path.join(workdir, "virt.dtb")
        subprocess.run([QEMU] + ["-M", "virt,dumpdtb=" + base] + MACHINE[2:], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        dtb = os.path.join(workdir, "karvo.dtb")
        with open(base, "rb") as f, open(dtb, "wb") as out_file:
            base_dtb = f.read()
            out_file.write(fake_efi_dtb(base_dtb, map_bytes) if name == "fake-efi"
                           else no_stdout_path_dtb(base_dtb))
        arguments += ["-dtb", dtb]
    status, out = run_qemu(arguments, workdir)
    report = kernel_report.parse(out)
    common_checks(report, status, failures, WRAPPED_KERNEL_ADDRESS)
    if name in ("dtb", "fake-efi"):
        expect(report, "dtb", "valid", failures)
        expect(report, "dtb-magic", "0xd00dfeed", failures)
        expect(report, "uart-source", "dtb-stdout-path", failures)
        expect(report, "psci-source", "dtb", failures)
        expect(report, "chosen-node", "present", failures)
        check(report["chosen"].get("bootargs") == "console=ttyAMA0 karvo-test",
              f"bootargs: {report['chosen'].get('bootargs')!r}", failures)
        expect(report["chosen_lengths"], "bootargs", len("console=ttyAMA0 karvo-test") + 1, failures)
        expect(report, "root-address-cells", "2", failures)
        expect(report, "root-size-cells", "2", failures)
        expect(report, "dtb-reservations", "0", failures)
        check("chosen" in report["dtb-root-node"] and "psci" in report["dtb-root-node"],
              f"root nodes: {report['dtb-root-node']}", failures)
        # QEMU's host bridge, seen through the ECAM window its tree names.
        bridge = kernel_report.pci_functions(report).get("00:00.0", {})
        check((bridge.get("vendor"), bridge.get("class")) == (0x1B36, 0x060000),
              f"PCI functions: {report['pci-function']}", failures)
    if name == "compatible":
        expect(report, "dtb", "valid", failures)
        expect(report, "uart-source", "dtb-compatible", failures)
        expect(report, "psci-source", "dtb", failures)
    if name == "dtb":
        expect(report, "mmap", "absent", failures)
        expect(report, "system-table", "absent", failures)
    if name == "fake-efi":
        expect(report, "system-table", hex(SYSTEM_TABLE), failures)
        expect(report, "mmap", "valid", failures)
        expect(report, "mmap-descriptors", str(descriptor_count), failures)
        expect(report, "mmap-runtime-descriptors", "1", failures)
        expect(report, "mmap-conventional-pages",
               str((0x80000000 - RUNTIME_PHYSICAL - 0x10000) // 4096), failures)
        expect(report, "mmap-load-address-type", "2", failures)
        expect(report, "mmap-image-covered", "yes", failures)
        expect(report, "system-table-signature", "ok", failures)
        expect(report, "config-table-address", hex(RUNTIME_VIRTUAL + 0x1000), failures)
        expect(report, "config-table-physical", hex(CONFIG_TABLE), failures)
        check(kernel_report.config_table_guids(report) == [MEMORY_MAP_GUID, BOOT_SEED_GUID, OTHER_GUID],
              f"config tables: {report['config-table']}", failures)
        expect(report, "memory-map-table", "consistent", failures)
        expect(report, "system-table-walk", "done", failures)
        check(report["chosen"].get("secure-boot-mode") == "0x00000002", "secure-boot-mode", failures)
        expect(report["chosen"], "karvo,note", "abc", failures)
        descriptors = kernel_report.memory_map(report)
        check([(d["type"], d["physical"], d["virtual"]) for d in descriptors][2] ==
              (6, RUNTIME_PHYSICAL, RUNTIME_VIRTUAL) and len(descriptors) == descriptor_count,
              f"descriptors: {report['mmap-descriptor']}", failures)
    if name == "bad-magic":
        expect(report, "x0", hex(FAKE_EFI_BASE), failures)
        expect(report, "dtb", "bad-magic", failures)
        expect(report, "uart-source", "default", failures)
    if name == "misaligned":
        expect(report, "dtb", "misaligned", failures)
        expect(report, "psci-source", "default", failures)
    return out, report, failures


SCENARIOS = ("elf", "dtb", "compatible", "fake-efi", "bad-magic", "misaligned")


def main():
    if "--list" in sys.argv:
        print("\n".join(SCENARIOS))
        return
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    show = "--show" in sys.argv
    if not args:
        sys.exit(__doc__)
    with open(args[0], "rb") as f:
        kernel = f.read()
    names = args[1:] or SCENARIOS
    failed = 0
    with tempfile.TemporaryDirectory() as workdir:
        for name in names:
            out, _report, failures = scenario(name, kernel, workdir)
            if show:
                print(f"==== {name}\n{out}")
            print(f"{name}: {'ok' if not failures else 'FAILED'}")
            for failure in failures:
                print(f"  {failure}")
            failed += bool(failures)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
