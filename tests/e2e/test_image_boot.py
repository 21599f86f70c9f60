"""The boot image on the real firmware: it is loaded and started, a good image
prints no error and reaches the kernel under each way of starting it, and an
image whose payload is corrupted reports why and returns EFI_DEVICE_ERROR.
(What the kernel receives is in test_handoff.py.)"""

import unittest

from e2e_support import assert_nothing_left_running, boot, required_path

import kernel_report  # tools/, put on the path by e2e_support

ERROR_MARK = "ERROR"
DECOMPRESSOR_ERROR = "EFI stub: ERROR: EFI decompressor: "
UNPACKER_REASONS = ("Not a gzip file", "header error", "read error", "uncompression error")
DECOMPRESSING = "EFI stub: Decompressing Karvo Kernel..."
EXITING = "EFI stub: Exiting boot services..."


class ImageBootTest(unittest.TestCase):
    def setUp(self):
        self.image = required_path("KARVO_IMAGE_FILE")
        self.corrupt_image = required_path("KARVO_IMAGE_CORRUPT_FILE")

    def assert_no_error_lines(self, result):
        self.assertEqual([line for line in result.lines if ERROR_MARK in line], [])

    def assert_kernel_ran(self, result):
        """The kernel reported and powered the machine off; the image
        returned nothing to the firmware."""
        assert_nothing_left_running(self, result)
        self.assert_no_error_lines(result)
        report = kernel_report.parse(result.raw_console)
        self.assertTrue(report.get("start") and report.get("done"), "the kernel's report is missing")
        self.assertEqual(report["filler"], "ok")
        self.assertEqual((result.ended_by, result.qemu_exit, result.returned), ("qemu-exit", 0, []))
        self.assertEqual(result.exit_code, 0)

    def test_good_image_from_disk_reaches_the_kernel(self):
        self.assert_kernel_ran(boot(self, self.image, mode="disk"))

    def test_good_image_from_shell_reports_decompression_and_exit_with_debug_option(self):
        result = boot(self, self.image, mode="shell", args="efi=debug")
        self.assert_kernel_ran(result)
        self.assertIn(DECOMPRESSING, result.lines)
        self.assertIn(EXITING, result.lines)
        # The harness timed the phases from the image's markers.
        self.assertEqual([name for name, _ in result.phases],
                         ["firmware to image start", "image start to decompression", "decompression",
                          "decompression end to kernel", "to the end of the run"])

    def test_good_image_starts_under_kernel_loader(self):
        self.assert_kernel_ran(boot(self, self.image, mode="kernel", append="efi=debug"))

    def test_corrupt_image_prints_reason_then_failure_and_returns_device_error(self):
        result = boot(self, self.corrupt_image, mode="disk")
        self.assertEqual(result.ended_by, "image-returned")
        errors = [line for line in result.lines if ERROR_MARK in line]
        self.assertEqual(len(errors), 2, errors)
        reason, failure = errors
        self.assertTrue(reason.startswith(DECOMPRESSOR_ERROR), reason)
        self.assertIn(reason[len(DECOMPRESSOR_ERROR):], UNPACKER_REASONS)
        self.assertEqual(failure, DECOMPRESSOR_ERROR + "Decompression failed")
        self.assertEqual((result.returned_status.text, result.returned_status.name),
                         ("Device Error", "EFI_DEVICE_ERROR"))
        assert_nothing_left_running(self, result)


if __name__ == "__main__":
    unittest.main()
