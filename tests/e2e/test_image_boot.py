"""The boot image on the real firmware: it is loaded and started, a good image
prints no error, and an image whose payload is corrupted reports why and
returns EFI_DEVICE_ERROR."""

import re
import unittest

from e2e_support import assert_nothing_left_running, boot, required_path

ERROR_MARK = "ERROR"
DECOMPRESSOR_ERROR = "EFI stub: ERROR: EFI decompressor: "
UNPACKER_REASONS = ("Not a gzip file", "header error", "read error", "uncompression error")
DECOMPRESSING = "EFI stub: Decompressing Karvo Kernel..."


class ImageBootTest(unittest.TestCase):
    def setUp(self):
        self.image = required_path("KARVO_IMAGE_FILE")
        self.corrupt_image = required_path("KARVO_IMAGE_CORRUPT_FILE")

    def assert_no_error_lines(self, result):
        self.assertEqual([line for line in result.lines if ERROR_MARK in line], [])

    def test_good_image_from_disk_prints_no_error_and_returns_load_error(self):
        result = boot(self, self.image, mode="disk")
        self.assertEqual(result.ended_by, "image-returned")
        self.assert_no_error_lines(result)
        # The boot sequence after decompression is not built yet: the image
        # prepares the kernel, then returns EFI_LOAD_ERROR.
        self.assertEqual((result.returned_status.text, result.returned_status.name),
                         ("Load Error", "EFI_LOAD_ERROR"))
        assert_nothing_left_running(self, result)

    def test_good_image_from_shell_reports_decompression_with_debug_option(self):
        result = boot(self, self.image, mode="shell", args="efi=debug")
        self.assertIn(DECOMPRESSING, result.lines)
        self.assert_no_error_lines(result)
        self.assertEqual(result.returned_status.name, "EFI_LOAD_ERROR")
        assert_nothing_left_running(self, result)

    def test_good_image_starts_under_kernel_loader(self):
        result = boot(self, self.image, mode="kernel", append="efi=debug",
                      expect="^" + re.escape(DECOMPRESSING) + "$")
        self.assertEqual(result.ended_by, "expect")
        self.assert_no_error_lines(result)
        assert_nothing_left_running(self, result)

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
