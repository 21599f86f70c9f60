"""Graphics on the real firmware: the framebuffer table that the kernel
finds (read back through a screendump of what the kernel painted), the
"video=efifb:" requests, the mode listing with its key wait, and a device
without a linear frame buffer."""

import re
import shutil
import tempfile
import unittest
from pathlib import Path

from e2e_support import assert_nothing_left_running, boot, required_path

import kernel_report  # tools/, put on the path by e2e_support
import qemu_run

HOLD = "karvo-test.hold-screen"
PAINTED = r"karvo-test-kernel: framebuffer-pattern=painted"
PROMPT = "Press any key to continue (or wait 10 seconds)"
RAMFB = "ramfb"


def read_ppm(path: Path) -> tuple[int, int, bytes]:
    """Width, height and RGB bytes of a binary PPM (P6, maxval 255), as
    QEMU's screendump writes it."""
    data = path.read_bytes()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1  # the one whitespace byte behind maxval
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b"P6" or maxval != 255:
        raise ValueError(f"not a P6 PPM with maxval 255: {magic!r} {maxval}")
    return width, height, data[at:at + width * height * 3]


def expected_pattern(width: int, height: int) -> bytes:
    """The test kernel's pattern, as RGB bytes."""
    out = bytearray(width * height * 3)
    i = 0
    for y in range(height):
        g = (y * 5) & 0xff
        for x in range(width):
            out[i] = (x * 3) & 0xff
            out[i + 1] = g
            out[i + 2] = (x ^ y) & 0xff
            i += 3
    return bytes(out)


class GraphicsTest(unittest.TestCase):
    def setUp(self):
        self.image = required_path("KARVO_IMAGE_FILE")
        self.work = Path(tempfile.mkdtemp(prefix="karvo-graphics-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def boot_kernel(self, options, devices=(RAMFB,), screendump=False, triggers=()):
        """Boots the image through QEMU's loader with the options; with
        screendump, the screen is taken once the kernel has painted it."""
        triggers = list(triggers)
        shot = self.work / "screen.ppm"
        append = f"efi=debug {options}".strip()
        if screendump:
            append += " " + HOLD
            triggers.append(qemu_run.Trigger(pattern=PAINTED, send=b"k", screendump=shot))
        result = boot(self, self.image, mode="kernel", append=append, devices=list(devices), triggers=triggers)
        assert_nothing_left_running(self, result)
        self.assertEqual((result.ended_by, result.qemu_exit), ("qemu-exit", 0))
        report = kernel_report.parse(result.raw_console)
        self.assertTrue(report.get("done"), "the kernel's report is missing")
        return result, report, shot

    def assert_record(self, report, width, height):
        self.assertEqual(report["framebuffer"], "present")
        self.assertEqual(report["framebuffer-display-kind"], "0x70")
        self.assertEqual((int(report["framebuffer-width"]), int(report["framebuffer-height"])), (width, height))
        self.assertEqual(report["framebuffer-pixel-bits"], "32")
        # The firmware's ramfb mode: PixelBlueGreenRedReserved8BitPerColor.
        self.assertEqual((report["framebuffer-red"], report["framebuffer-green"], report["framebuffer-blue"],
                          report["framebuffer-spare"]), ("8@16", "8@8", "8@0", "8@24"))
        self.assertEqual(int(report["framebuffer-bytes-per-row"]), 4 * width)
        self.assertEqual(int(report["framebuffer-buffer-bytes"]), 4 * width * height)
        self.assertEqual(report["framebuffer-page-count"], "1")
        self.assertEqual(report["framebuffer-flags"], "0x1")
        self.assertEqual(report["framebuffer-reserved-nonzero"], "0")
        self.assertNotEqual(int(report["framebuffer-base"], 16), 0)

    def test_ramfb_record_describes_mode_in_force_and_pattern_reads_back(self):
        result, report, shot = self.boot_kernel("", screendump=True)
        self.assertEqual([line for line in result.lines if "ERROR" in line], [])
        self.assert_record(report, 800, 600)
        self.assertEqual(report["framebuffer-hold"], "released")
        width, height, pixels = read_ppm(shot)
        self.assertEqual((width, height), (800, 600))
        self.assertTrue(pixels == expected_pattern(width, height), "the screen differs from the painted pattern")

    def test_mode_number_request_switches_mode_and_screen(self):
        _, report, shot = self.boot_kernel("video=efifb:mode=2", screendump=True)
        self.assert_record(report, 1024, 768)
        width, height, pixels = read_ppm(shot)
        self.assertEqual((width, height), (1024, 768))
        self.assertTrue(pixels == expected_pattern(width, height), "the screen differs from the painted pattern")

    def test_resolution_request_switches_mode(self):
        _, report, _ = self.boot_kernel("video=efifb:640x480-bgr")
        self.assert_record(report, 640, 480)

    def test_impossible_requests_print_their_error_and_keep_current_mode(self):
        for options, message in (("video=efifb:mode=7", "EFI stub: ERROR: Requested mode is invalid"),
                                 ("video=efifb:1280x1024", "EFI stub: ERROR: Couldn't find requested mode"),
                                 ("video=efifb:640x480-rgb", "EFI stub: ERROR: Couldn't find requested mode")):
            with self.subTest(options=options):
                result, report, _ = self.boot_kernel(options)
                self.assertEqual([line for line in result.lines if "ERROR" in line], [message])
                self.assert_record(report, 800, 600)

    def listing(self, result):
        start = next(i for i, line in enumerate(result.lines) if line.startswith("Available graphics modes are"))
        end = result.lines.index(PROMPT, start)
        return start, end

    def test_list_under_quiet_shows_modes_and_a_key_ends_the_wait_at_once(self):
        result, report, _ = self.boot_kernel(
            "quiet video=efifb:list", triggers=[qemu_run.Trigger(pattern=re.escape(PROMPT), send=b"x")])
        start, end = self.listing(result)
        self.assertEqual(result.lines[start:end + 1], [
            "Available graphics modes are 0-2",
            "  * = current mode",
            "  - = unusable mode",
            "Mode   0   : Resolution 640x480-bgr",
            "Mode   1 * : Resolution 800x600-bgr",
            "Mode   2   : Resolution 1024x768-bgr",
            "",
            PROMPT,
        ])
        # The next line (the kernel's) follows well within the ten seconds.
        self.assertEqual(result.triggered, [(re.escape(PROMPT), end)])
        self.assertLess(result.times[end + 1] - result.times[end], 5.0)
        self.assert_record(report, 800, 600)

    def test_list_without_key_goes_on_after_ten_seconds(self):
        result, report, _ = self.boot_kernel("video=efifb:list")
        _, end = self.listing(result)
        waited = result.times[end + 1] - result.times[end]
        self.assertGreaterEqual(waited, 9.5)
        self.assertLess(waited, 30.0)
        self.assertEqual([line for line in result.lines if "ERROR" in line], [])
        self.assert_record(report, 800, 600)

    def test_blt_only_device_gives_no_table_and_boot_goes_on(self):
        result, report, _ = self.boot_kernel("video=efifb:list", devices=("virtio-gpu-pci",))
        self.assertEqual(report["framebuffer"], "absent")
        self.assertNotIn("karvo-framebuffer", " ".join(report["config-table"]))
        # No usable device: no listing and no message.
        self.assertFalse(any(line.startswith("Available graphics modes") for line in result.lines))
        self.assertEqual([line for line in result.lines if "ERROR" in line], [])


if __name__ == "__main__":
    unittest.main()
