"""One boot with everything the firmware under QEMU can offer at once: a
ramfb display, virtio-rng, a TPM (swtpm), an initrd through QEMU's loader and
Secure Boot on with the image signed by the snakeoil key (the options come
with -append: this firmware refuses its own shell under a Secure Boot store).
The kernel's report must show every table and /chosen property the boot
promises, and the pattern it paints must read back from the screen."""

import shutil
import tempfile
import unittest
import zlib
from pathlib import Path

from e2e_support import boot_to_kernel, qemu_run, required_path
from test_graphics import HOLD, PAINTED, RAMFB, expected_pattern, read_ppm
from test_handoff import (EFI_MEMORY_RUNTIME, MEMORY_MAP_TABLE, PLACEHOLDER, RANDOM_SEED_TABLE,
                          RESERVATION_LIST_TABLE, expected_runtime_addresses)
from test_event_log import EVENT_LOG_TABLE
from test_initrd import FROM_LOADER, MEASURED, content
from test_platform_state import SECURE_BOOT_ENABLED, SECURE_BOOT_ON, signed_copy

import kernel_report  # tools/, put on the path by e2e_support

FRAMEBUFFER_TABLE = "e03fc20a-85dc-406e-b90e-4ab502371d95"
APPEND = "efi=debug root=/dev/vda2"


class FullBootTest(unittest.TestCase):
    def setUp(self):
        self.image = required_path("KARVO_IMAGE_FILE")
        self.work = Path(tempfile.mkdtemp(prefix="karvo-full-boot-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def test_every_stage_at_once_reaches_the_kernel(self):
        signed = signed_copy(self.image, self.work)
        initrd = self.work / "initrd.img"
        data = content(4 * (1 << 20) + 321, 7)
        initrd.write_bytes(data)
        shot = self.work / "screen.ppm"
        result, report = boot_to_kernel(self, signed, mode="kernel", append=f"{APPEND} {HOLD}",
                                        variables="snakeoil", tpm=True, initrd=initrd,
                                        devices=[RAMFB, "virtio-rng-pci"],
                                        triggers=[qemu_run.Trigger(pattern=PAINTED, send=b"k", screendump=shot)])

        # The image said what it did, and nothing failed.
        self.assertEqual([line for line in result.lines if "ERROR" in line or "WARNING" in line], [])
        for line in (SECURE_BOOT_ENABLED, FROM_LOADER, MEASURED):
            self.assertIn(line, result.lines)

        # Entered as promised, with the whole kernel.
        self.assertEqual(report["dtb"], "valid")
        self.assertEqual([report[r] for r in ("x1", "x2", "x3")], ["0x0"] * 3)
        self.assertEqual(report["filler"], "ok")

        # Every table of the boot.
        guids = kernel_report.config_table_guids(report)
        for table in (FRAMEBUFFER_TABLE, EVENT_LOG_TABLE, RANDOM_SEED_TABLE, RESERVATION_LIST_TABLE,
                      MEMORY_MAP_TABLE):
            self.assertEqual(guids.count(table), 1, table)
        self.assertEqual(report["memory-map-table"], "consistent")

        # /chosen: every property this system sets, with its final value.
        chosen = report["chosen"]
        # The firmware appends " initrd=initrd" to -append when it has an initrd.
        self.assertEqual(kernel_report.chosen_value_bytes(report, "bootargs"),
                         f"{APPEND} {HOLD} initrd=initrd".encode() + b"\0")
        self.assertEqual(kernel_report.as_int(chosen["karvo,uefi-system-table"]),
                         kernel_report.as_int(report["system-table"]))
        for name in ("start", "size", "desc-size", "desc-ver"):
            self.assertNotRegex(chosen[f"karvo,uefi-mmap-{name}"], PLACEHOLDER, name)
        self.assertEqual(report["chosen_lengths"].get("kaslr-seed"), 8)
        self.assertEqual(chosen["secure-boot-mode"], SECURE_BOOT_ON)

        # The runtime regions have their window addresses.
        descriptors = kernel_report.memory_map(report)
        expected = expected_runtime_addresses(descriptors)
        self.assertEqual({i: descriptors[i]["virtual"] for i in expected}, expected)
        self.assertTrue(all(d["attribute"] & EFI_MEMORY_RUNTIME for d in (descriptors[i] for i in expected)))

        # The initrd arrived whole; the event log copy parses.
        self.assertEqual(report.get("initrd"), "present")
        self.assertEqual(int(report["initrd-size"]), len(data))
        self.assertEqual(kernel_report.as_int(report["initrd-crc32"]), zlib.crc32(data))
        self.assertEqual(report["event-log"], "present")
        self.assertEqual(report["event-log-format"], "2")
        self.assertEqual(report["event-log-spec-id"], "first")

        # The framebuffer the record describes is the one on the screen.
        self.assertEqual(report["framebuffer"], "present")
        width, height = int(report["framebuffer-width"]), int(report["framebuffer-height"])
        self.assertEqual((width, height), (800, 600))
        screen_width, screen_height, pixels = read_ppm(shot)
        self.assertEqual((screen_width, screen_height), (width, height))
        self.assertTrue(pixels == expected_pattern(width, height), "the screen differs from the painted pattern")


if __name__ == "__main__":
    unittest.main()
