"""The boot image under the second real firmware, Debian's U-Boot for QEMU,
started from U-Boot's prompt (bootargs are its load options): the test
kernel's report, checked as on EDK2 (the shared checks live with the EDK2
cases), plus what differs here: U-Boot hands over its own device tree and
publishes a runtime-properties table. What this U-Boot cannot do (Secure
Boot set-up, an initial ramdisk through LoadFile2, a display) is in
tests/e2e/README.md; those cases run on EDK2 only."""

import re
import tempfile
import unittest
from pathlib import Path

from e2e_support import required_path, stub_lines, stub_lines_of, uboot_starts, utf16_load_options

import kernel_report  # tools/, put on the path by e2e_support
import qemu_run  # tools/, put on the path by e2e_support
from test_command_line import DECOMPRESSING, KASLR_DISABLED, RNG_UNAVAILABLE, InflateFailureChecks
from test_event_log import APPEND as TPM_APPEND
from test_event_log import EventLogChecks
from test_handoff import (BOOT_SEED_FRESH_BYTES, DEVICE_TREE_TABLE, EXITING, IGNORING_DTB, IMAGE_CHOSEN_PROPERTIES, LARGE_ALIGN,
                          RANDOM_SEED_TABLE, SMALL_ALIGN, USING_FIRMWARE_TREE, HandoffChecks)

UBOOT = {"firmware": "uboot"}
# What U-Boot's own /chosen holds on this board besides QEMU's "kaslr-seed"
# (which U-Boot drops when it has an RNG to offer).
UBOOT_CHOSEN_PROPERTIES = ["stdout-path", "rng-seed", "u-boot,version"]
SECURE_BOOT_OFF = "0x00000002"
RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80
# The firmware's own "kaslr-seed", printed at the prompt before the image starts.
PRINT_FIRMWARE_SEED = ["fdt addr ${fdtcontroladdr}", "fdt print /chosen kaslr-seed"]
FIRMWARE_SEED_LINE = re.compile(r"kaslr-seed = <0x([0-9a-f]{8}) 0x([0-9a-f]{8})>")
OTHER_TREE_NODE = "karvo-other-tree-only"


def small_tree(path: Path) -> None:
    """A device tree that only a kernel handed this file would show."""
    import libfdt  # Debian's python3-libfdt, for CTest's Python
    writer = libfdt.FdtSw()
    writer.finish_reservemap()
    writer.begin_node("")
    writer.property_string("compatible", "karvo,other-tree")
    writer.begin_node(OTHER_TREE_NODE)
    writer.end_node()
    writer.end_node()
    path.write_bytes(bytes(writer.as_fdt().as_bytearray()))


class UbootTest(HandoffChecks, EventLogChecks, InflateFailureChecks, unittest.TestCase):
    def firmware_seed(self, result) -> bytes:
        """The firmware tree's "kaslr-seed" as U-Boot printed it at its prompt."""
        printed = result.command_outputs[2 + PRINT_FIRMWARE_SEED.index("fdt print /chosen kaslr-seed")]
        match = next((FIRMWARE_SEED_LINE.search(line) for line in printed if FIRMWARE_SEED_LINE.search(line)), None)
        self.assertIsNotNone(match, printed)
        return bytes.fromhex(match[1] + match[2])

    def assert_runtime_properties_keep_the_map(self, report):
        """U-Boot's table lists SetVirtualAddressMap as supported, so the
        command line alone decides whether the runtime map is installed."""
        self.assertEqual(report["rt-properties"], "present")
        supported = int(report["rt-properties-supported"], 16)
        self.assertTrue(supported & RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP, hex(supported))

    def test_load_options_are_bootargs_and_firmware_tree_is_kept_and_extended(self):
        # A "dtb=" naming a file that is on the disk is still ignored: the
        # kernel gets U-Boot's own tree, with the image's properties added.
        text = 'efi=debug  a "q  r" \\x $y ${z} \'s\' ;# dtb=\\other.dtb'
        with tempfile.TemporaryDirectory(prefix="karvo-uboot-") as folder:
            other = Path(folder) / "other.dtb"
            small_tree(other)
            result, report = self.boot_kernel(**UBOOT, append=text, extra_files=[(other, "other.dtb")],
                                              allowed_errors=[IGNORING_DTB])
        stub = stub_lines(result)
        self.assertEqual(stub[-2:], [USING_FIRMWARE_TREE, EXITING])
        self.assertIn(IGNORING_DTB, stub)
        self.assert_entered_as_promised(report)
        self.assert_bootargs(report, text)
        # U-Boot's tree, handed in through the configuration table: its
        # nodes reached the kernel, which found its UART and PSCI in them.
        self.assertIn(DEVICE_TREE_TABLE, kernel_report.config_table_guids(report))
        nodes = report["dtb-root-node"]
        for name in ("chosen", "psci", "pl011@9000000", "memory@40000000"):
            self.assertIn(name, nodes)
        self.assertTrue(any(node.startswith("pcie@") for node in nodes), nodes)
        self.assertNotIn(OTHER_TREE_NODE, nodes)
        self.assertEqual((report["uart-source"], report["psci-source"]), ("dtb-stdout-path", "dtb"))
        # Its /chosen keeps U-Boot's properties and gains the image's.
        chosen = report["chosen"]
        for name in UBOOT_CHOSEN_PROPERTIES + IMAGE_CHOSEN_PROPERTIES + ["bootargs", "secure-boot-mode"]:
            self.assertIn(name, chosen)
        self.assertEqual(chosen["secure-boot-mode"], SECURE_BOOT_OFF)
        # The runtime map is installed: the window layout.
        self.assert_runtime_properties_keep_the_map(report)
        self.assert_runtime_window_layout(report)

    def test_novamap_and_nokaslr_with_rng_leave_runtime_physical_and_kernel_at_last_2mib_slot(self):
        result, report = self.boot_kernel(**UBOOT, append="efi=debug,novamap nokaslr", devices=["virtio-rng-pci"])
        self.assertIn(KASLR_DISABLED, stub_lines(result))
        self.assert_runtime_properties_keep_the_map(report)
        self.assert_runtime_at_physical(report)
        # U-Boot drops QEMU's seed when it offers an RNG; the image sets none.
        self.assertNotIn("kaslr-seed", report["chosen"])
        self.assert_last_slot(report, LARGE_ALIGN)

    def test_rng_gives_seed_table_and_varying_placement(self):
        addresses = []
        for _ in range(2):
            result, report = self.boot_kernel(**UBOOT, append="efi=debug", devices=["virtio-rng-pci"],
                                              script_lines=PRINT_FIRMWARE_SEED)
            self.assertNotIn(RNG_UNAVAILABLE, stub_lines(result))
            addresses.append(self.assert_seeded(report))
            # The seed is the image's, not the one QEMU put in the firmware's tree.
            self.assertNotEqual(kernel_report.chosen_bytes(report, "kaslr-seed"), self.firmware_seed(result))
        self.assertNotEqual(addresses[0], addresses[1])

    def test_without_rng_kernel_goes_to_last_64kib_slot_and_firmware_seed_stays(self):
        result, report = self.boot_kernel(**UBOOT, append="efi=debug", script_lines=PRINT_FIRMWARE_SEED)
        self.assertIn(RNG_UNAVAILABLE, stub_lines(result))
        self.assertEqual(report["boot-seed"], "absent")
        self.assertNotIn(RANDOM_SEED_TABLE, kernel_report.config_table_guids(report))
        self.assert_last_slot(report, SMALL_ALIGN)
        # The image sets no "kaslr-seed": the firmware's stays as it was.
        self.assertEqual(kernel_report.chosen_bytes(report, "kaslr-seed"), self.firmware_seed(result))

    def test_with_tpm_log_copy_ends_with_load_options_event_and_pcr9_holds_their_extend(self):
        result, report, pcrs = self.boot_with_tpm(**UBOOT, append=TPM_APPEND)
        self.assert_copy_ends_with_the_load_options_event(result, report)
        # U-Boot hands bootargs over as UTF-16 with a terminating NUL, the
        # form EDK2 uses too.
        self.assert_pcr9_holds_the_load_options_extend(pcrs, utf16_load_options(TPM_APPEND))
        # With no other RNG, U-Boot's EFI_RNG_PROTOCOL is served by the TPM:
        # the seed table has fresh bytes ("nokaslr" here: no "kaslr-seed").
        self.assertNotIn(RNG_UNAVAILABLE, stub_lines(result))
        self.assertIn(RANDOM_SEED_TABLE, kernel_report.config_table_guids(report))
        self.assertEqual(int(report["boot-seed-length"]), BOOT_SEED_FRESH_BYTES)

    def test_corrupt_payload_returns_device_error_after_its_options_acted(self):
        # Several starts in one boot: the options act (message levels,
        # nokaslr) before the payload fails to inflate.
        cases = [
            ("", []),
            ("efi=debug nokaslr", [DECOMPRESSING, KASLR_DISABLED]),
            ("quiet efi=debug", [DECOMPRESSING, RNG_UNAVAILABLE]),
            ("efi=debug quiet", []),
        ]
        corrupt_image = required_path("KARVO_IMAGE_CORRUPT_FILE")
        result, starts = uboot_starts(self, corrupt_image, [text for text, _ in cases])
        self.assertEqual(result.ended_by, "image-returned")
        self.assertEqual(len(starts), len(cases))
        for (text, expected), (lines, status) in zip(cases, starts):
            with self.subTest(options=text):
                self.assertEqual(self.assert_inflate_failed(stub_lines_of(lines), status), expected)
                self.assertEqual((status.source, status.text), ("u-boot", "7"))
        self.assertEqual(result.exit_code, qemu_run.EXIT_IMAGE_STATUS)


if __name__ == "__main__":
    unittest.main()
