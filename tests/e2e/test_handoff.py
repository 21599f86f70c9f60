"""The hand-off on the real firmware: the image builds the device tree, leaves
boot services and enters the bundled test kernel, whose report (see
test_kernel/README.md) shows what it received. Each boot that reaches the
kernel ends with the machine powered off, so each is one firmware boot."""

import re
import unittest

from e2e_support import boot_to_kernel, required_path, shell_line, stub_lines

import kernel_report  # tools/, put on the path by e2e_support

GENERATING_TREE = "EFI stub: Generating empty DTB"
USING_FIRMWARE_TREE = "EFI stub: Using DTB from configuration table"
EXITING = "EFI stub: Exiting boot services..."
IGNORING_DTB = "EFI stub: ERROR: Ignoring DTB from command line."

MEMORY_MAP_TABLE = "800f683f-d08b-423a-a293-965c3c6fe2b4"
RESERVATION_LIST_TABLE = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"
RANDOM_SEED_TABLE = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
DEVICE_TREE_TABLE = "b1b621d5-f19c-41a5-830b-d9152c69aae0"

# The /chosen properties the image sets on every boot.
IMAGE_CHOSEN_PROPERTIES = ["karvo,uefi-system-table", "karvo,uefi-mmap-start", "karvo,uefi-mmap-size",
                           "karvo,uefi-mmap-desc-size", "karvo,uefi-mmap-desc-ver"]

MAX_COMMAND_LINE_BYTES = 2047
BOOT_SEED_FRESH_BYTES = 32
PLACEHOLDER = re.compile(r"^0x(ff)+$")
PAGE = 4096
SMALL_ALIGN = 0x10000
LARGE_ALIGN = 0x200000
RUNTIME_WINDOW_START = 0x20000000
EFI_MEMORY_RUNTIME = 1 << 63
EFI_MEMORY_HOT_PLUGGABLE = 1 << 20
CONVENTIONAL = 7
LOADER_CODE = 1


def round_up(value: int, align: int) -> int:
    return (value + align - 1) // align * align


def round_down(value: int, align: int) -> int:
    return value // align * align


def expected_runtime_addresses(descriptors: list[dict]) -> dict[int, int]:
    """VirtualStart of each runtime descriptor (by map index) under the
    layout rule, worked out here independently of the image."""
    result = {}
    next_address = RUNTIME_WINDOW_START
    for index, d in enumerate(descriptors):
        if not d["attribute"] & EFI_MEMORY_RUNTIME:
            continue
        base = round_down(d["physical"], SMALL_ALIGN)
        size = d["physical"] + d["pages"] * PAGE - base
        align = LARGE_ALIGN if d["physical"] % LARGE_ALIGN == 0 and size > 0x1FFFFF else SMALL_ALIGN
        next_address = round_up(next_address, align)
        result[index] = next_address + (d["physical"] - base)
        next_address += size
    return result


class HandoffChecks:
    """Checks of the test kernel's report that hold on every firmware; a
    mixin for the cases of each (unittest.TestCase subclasses)."""

    def setUp(self):
        self.image = required_path("KARVO_IMAGE_FILE")

    def boot_kernel(self, allowed_errors=(), **settings):
        """Boots the image to the test kernel; gives the run and the report."""
        result, report = boot_to_kernel(self, self.image, **settings)
        self.assertEqual([line for line in stub_lines(result) if "ERROR" in line and line not in allowed_errors], [])
        return result, report

    def assert_bootargs(self, report, text: str):
        """"bootargs" is the command line byte for byte with its NUL."""
        self.assertIn("bootargs", report["chosen"])
        self.assertEqual(kernel_report.chosen_value_bytes(report, "bootargs"), text.encode("ascii") + b"\0")
        self.assertEqual(report["chosen_lengths"]["bootargs"], len(text) + 1)

    def assert_entered_as_promised(self, report):
        """Entered with x0 = the tree and x1..x3 = 0, caches as the firmware
        left them, the whole kernel, and /chosen pointing at the system
        table and the final memory map, which agrees with its table."""
        self.assertEqual(report["dtb"], "valid")
        self.assertNotEqual(kernel_report.as_int(report["x0"]), 0)
        self.assertEqual([report[r] for r in ("x1", "x2", "x3")], ["0x0"] * 3)
        self.assertEqual([report[k] for k in ("mmu", "dcache", "icache")], ["on"] * 3)
        self.assertIn(report["current-el"], ("1", "2"))
        self.assertEqual(report["filler"], "ok")
        self.assertEqual(report["filler-checksum-computed"], report["filler-checksum-expected"])
        self.assertEqual(report["mmap-image-covered"], "yes")
        # The kernel found the real system table by its signature and walked it.
        chosen = report["chosen"]
        self.assertEqual(kernel_report.as_int(chosen["karvo,uefi-system-table"]),
                         kernel_report.as_int(report["system-table"]))
        self.assertEqual(report["system-table-signature"], "ok")
        self.assertEqual(report["system-table-walk"], "done")
        # The memory-map properties hold the final map, not placeholders, and
        # agree with the final-memory-map table.
        for name in ("start", "size", "desc-size", "desc-ver"):
            self.assertNotRegex(chosen[f"karvo,uefi-mmap-{name}"], PLACEHOLDER, name)
        self.assertEqual(report["mmap"], "valid")
        self.assertEqual(report["memory-map-table"], "consistent")
        self.assertEqual(len(kernel_report.memory_map(report)), int(report["mmap-descriptors"]))
        guids = kernel_report.config_table_guids(report)
        self.assertIn(MEMORY_MAP_TABLE, guids)
        self.assertIn(RESERVATION_LIST_TABLE, guids)
        # The reservation list arrives empty.
        self.assertEqual([report[f"reservation-list-{field}"] for field in ("capacity", "used", "next")],
                         ["0", "0", "0x0"])

    def kernel_block(self, report) -> tuple[int, int, dict]:
        """The kernel's address, its block's size and the block's descriptor."""
        address = kernel_report.as_int(report["load-address"])
        descriptors = kernel_report.memory_map(report)
        block = next(d for d in descriptors
                     if d["physical"] <= address < d["physical"] + d["pages"] * PAGE)
        self.assertEqual(block["type"], LOADER_CODE)
        return address, round_up(kernel_report.as_int(report["image-bytes"]), SMALL_ALIGN), block

    def assert_last_slot(self, report, align: int):
        """The kernel took the last slot of its alignment in map order: it is
        aligned, no conventional memory later in the map could take it, and
        what is left free right after it is smaller than the alignment."""
        address, size, _ = self.kernel_block(report)
        self.assertEqual(address % align, 0, hex(address))
        descriptors = kernel_report.memory_map(report)
        end = address + size
        for d in descriptors:
            if d["type"] != CONVENTIONAL or d["attribute"] & EFI_MEMORY_HOT_PLUGGABLE:
                continue
            d_end = d["physical"] + d["pages"] * PAGE
            if d["physical"] == end:
                self.assertLess(d_end - end, align, f"free memory right after the kernel: {d}")
            if d["physical"] >= end:
                first = round_up(d["physical"], align)
                self.assertGreater(first + size, d_end, f"a later slot was free: {d}")

    def assert_seeded(self, report) -> int:
        """An RNG gave the image randomness: its "kaslr-seed", the seed
        table with fresh bytes, a 64 KiB-aligned kernel. Gives the kernel's
        address."""
        self.assertEqual(report["chosen_lengths"].get("kaslr-seed"), 8)
        self.assertIn(RANDOM_SEED_TABLE, kernel_report.config_table_guids(report))
        # Fresh bytes only: neither firmware has a "RandomSeed" variable or an earlier table.
        self.assertEqual(report["boot-seed"], "present")
        self.assertEqual(int(report["boot-seed-length"]), BOOT_SEED_FRESH_BYTES)
        self.assertGreater(int(report["boot-seed-nonzero-bytes"]), 0)
        address, _, _ = self.kernel_block(report)
        self.assertEqual(address % SMALL_ALIGN, 0)
        return address

    def assert_runtime_window_layout(self, report):
        """The runtime regions have their window addresses, and the kernel
        found the configuration table through its virtual address."""
        descriptors = kernel_report.memory_map(report)
        expected = expected_runtime_addresses(descriptors)
        self.assertGreater(len(expected), 0)
        self.assertEqual(len(expected), int(report["mmap-runtime-descriptors"]))
        self.assertEqual({i: hex(descriptors[i]["virtual"]) for i in expected},
                         {i: hex(v) for i, v in expected.items()})
        self.assertEqual(min(expected.values()) // SMALL_ALIGN * SMALL_ALIGN, RUNTIME_WINDOW_START)
        self.assertNotEqual(report["config-table-address"], report["config-table-physical"])

    def assert_runtime_at_physical(self, report):
        """No runtime map: every runtime region keeps its physical address."""
        runtime = [d for d in kernel_report.memory_map(report) if d["attribute"] & EFI_MEMORY_RUNTIME]
        self.assertGreater(len(runtime), 0)
        self.assertEqual([hex(d["virtual"]) for d in runtime], [hex(d["physical"]) for d in runtime])
        self.assertEqual(report["config-table-address"], report["config-table-physical"])


class HandoffTest(HandoffChecks, unittest.TestCase):
    # The default boot.

    def test_disk_boot_enters_kernel_with_tree_tables_and_caches_on(self):
        result, report = self.boot_kernel(mode="disk")
        self.assert_entered_as_promised(report)
        # This machine has ACPI and no tree table: the tree is a created one.
        self.assertNotIn(DEVICE_TREE_TABLE, kernel_report.config_table_guids(report))
        self.assertEqual((report["root-address-cells"], report["root-size-cells"]), ("2", "2"))
        self.assertEqual(report["dtb-reservations"], "0")
        self.assertEqual(report["dtb-root-node"], ["chosen"])
        # No load options: no "bootargs"; the empty variable store: Secure Boot off.
        chosen = report["chosen"]
        self.assertEqual(sorted(chosen), sorted(IMAGE_CHOSEN_PROPERTIES + ["secure-boot-mode"]))
        self.assertEqual(chosen["secure-boot-mode"], "0x00000002")

    def test_shell_start_with_debug_generates_tree_and_passes_its_line(self):
        args = "efi=debug  two  blanks"
        result, report = self.boot_kernel(mode="shell", args=args)
        self.assertEqual(stub_lines(result)[-2:], [GENERATING_TREE, EXITING])
        self.assert_bootargs(report, shell_line(args))

    def test_firmware_tree_is_used_without_acpi(self):
        result, report = self.boot_kernel(mode="kernel", append="efi=debug", acpi_off=True)
        self.assertEqual(stub_lines(result)[-2:], [USING_FIRMWARE_TREE, EXITING])
        self.assertIn(DEVICE_TREE_TABLE, kernel_report.config_table_guids(report))
        # The firmware's own nodes reached the kernel, and the UART and PSCI
        # were found through them.
        nodes = report["dtb-root-node"]
        for name in ("chosen", "psci", "pl011@9000000", "memory@40000000"):
            self.assertIn(name, nodes)
        self.assertTrue(any(node.startswith("pcie@") for node in nodes), nodes)
        self.assertEqual(report["psci-source"], "dtb")
        self.assertNotEqual(report["pci-ecam"], "absent")
        self.assertEqual(report["dtb-reservations"], "0")
        self.assertEqual(report["memory-map-table"], "consistent")
        self.assert_bootargs(report, "efi=debug")

    # Load options.

    def test_append_text_is_bootargs_and_dtb_option_is_ignored(self):
        # (ASCII only: QEMU passes each byte of -append as one UTF-16 unit.)
        text = 'efi=debug  a\tb "q  r" x=dtb=/boot/other.dtb'
        result, report = self.boot_kernel(mode="kernel", append=text, allowed_errors=[IGNORING_DTB])
        self.assertIn(IGNORING_DTB, stub_lines(result))
        self.assertLess(stub_lines(result).index(IGNORING_DTB), stub_lines(result).index(EXITING))
        self.assert_bootargs(report, text)

    def test_overlong_append_text_is_cut_in_bootargs(self):
        words = " ".join(f"w{i:04d}" for i in range(400))  # 2399 bytes, a blank every 6
        self.assertGreater(len(words), MAX_COMMAND_LINE_BYTES)
        cut = words.rindex(" ", 0, MAX_COMMAND_LINE_BYTES + 1)
        result, report = self.boot_kernel(
            mode="kernel", append=words,
            allowed_errors=[f"EFI stub: ERROR: Command line is too long: truncated to {cut} bytes"])
        self.assert_bootargs(report, words[:cut])

    def test_overlong_shell_line_is_cut_in_bootargs(self):
        args = " ".join(f"s{i:03d}" for i in range(500))  # a blank every 5 bytes
        line = shell_line(args)
        self.assertGreater(len(line), MAX_COMMAND_LINE_BYTES)
        cut = line.rindex(" ", 0, MAX_COMMAND_LINE_BYTES + 1)
        result, report = self.boot_kernel(
            mode="shell", args=args,
            allowed_errors=[f"EFI stub: ERROR: Command line is too long: truncated to {cut} bytes"])
        self.assert_bootargs(report, line[:cut])

    # Randomness and placement.

    def test_rng_gives_seed_table_and_varying_placement(self):
        addresses = [self.assert_seeded(self.boot_kernel(mode="disk", devices=["virtio-rng-pci"])[1])
                     for _ in range(2)]
        self.assertNotEqual(addresses[0], addresses[1])

    def test_nokaslr_places_kernel_at_last_2mib_slot_without_seed(self):
        result, report = self.boot_kernel(mode="kernel", append="nokaslr", devices=["virtio-rng-pci"])
        self.assertNotIn("kaslr-seed", report["chosen"])
        self.assert_last_slot(report, LARGE_ALIGN)

    def test_without_rng_kernel_goes_to_last_64kib_slot_without_seed(self):
        result, report = self.boot_kernel(mode="disk")
        self.assertNotIn("kaslr-seed", report["chosen"])
        self.assertEqual(report["boot-seed"], "absent")
        self.assert_last_slot(report, SMALL_ALIGN)

    # The runtime services' virtual map.

    def test_runtime_regions_get_the_window_layout(self):
        result, report = self.boot_kernel(mode="disk")
        # This firmware publishes no runtime-properties table: the image
        # keeps the runtime map that the command line asks for.
        self.assertEqual(report["rt-properties"], "absent")
        self.assert_runtime_window_layout(report)

    def test_novamap_leaves_runtime_regions_at_physical_addresses(self):
        result, report = self.boot_kernel(mode="kernel", append="efi=novamap")
        self.assert_runtime_at_physical(report)

if __name__ == "__main__":
    unittest.main()
