"""The initial ramdisk on the real firmware: loaded through the firmware's
LoadFile2 loader (QEMU's -initrd) or from the files that "initrd=" words name
on the FAT disk, measured into PCR 9 and published as a configuration table
that the bundled test kernel finds and checksums (CRC-32 over every byte,
"initrd-crc32" in its report)."""

import os
import random
import re
import tempfile
import unittest
import zlib
from pathlib import Path

from e2e_support import (assert_nothing_left_running, boot, boot_to_kernel, required_path, stub_lines,
                         utf16_load_options)

import kernel_report  # tools/, put on the path by e2e_support
import swtpm_pcr  # tools/, put on the path by e2e_support

FROM_LOADER = "EFI stub: Loaded initrd from KARVO_EFI_INITRD_MEDIA_GUID device path"
FROM_OPTION = "EFI stub: Loaded initrd from command line option"
MEASURED = "EFI stub: Measured initrd data into PCR 9"
OPEN_FAILED = "EFI stub: ERROR: Failed to open file: "
LOAD_FAILED = "EFI stub: ERROR: Failed to load initrd: 0x"
EFI_NOT_FOUND = 0x800000000000000E

GRANULE = 0x10000
GIB = 1 << 30
# The boot sequence's hard limit: the kernel's base rounded down to 1 GiB, plus 128 TiB.
HARD_LIMIT_OFFSET = 1 << 47
INITRD_PCR = 9
PCR_BANKS = ("sha1", "sha256", "sha384", "sha512")
# The FAT disk that the harness attaches: the firmware's device path of its
# file system (see firmware-under-qemu notes: the boot manager names it so).
DISK_DEVICE_PATH = "PciRoot(0x0)/Pci(0x1,0x0)"
BIG_INITRD_BYTES = 128 << 20


def content(size: int, seed: int) -> bytes:
    """Bytes that do not repeat: a misplaced or repeated block changes the CRC."""
    return random.Random(seed).randbytes(size)


class InitrdTest(unittest.TestCase):
    def setUp(self):
        self.image = required_path("KARVO_IMAGE_FILE")
        self.work = Path(tempfile.mkdtemp(prefix="karvo-initrd-"))

    def tearDown(self):
        for path in self.work.iterdir():
            path.unlink()
        self.work.rmdir()

    def write(self, name: str, data: bytes) -> Path:
        path = self.work / name
        path.write_bytes(data)
        return path

    def boot_kernel(self, **settings):
        """Boots the image to the test kernel; gives the run and the report."""
        return boot_to_kernel(self, self.image, **settings)

    def assert_initrd(self, report, data: bytes):
        """The kernel found the table and the bytes behind it are data."""
        self.assertEqual(report.get("initrd"), "present")
        start = kernel_report.as_int(report["initrd-start"])
        self.assertEqual(start % GRANULE, 0)
        hard_limit = (kernel_report.as_int(report["load-address"]) & ~(GIB - 1)) + HARD_LIMIT_OFFSET
        self.assertLess(start + len(data), hard_limit)
        self.assertEqual(int(report["initrd-size"]), len(data))
        self.assertEqual(kernel_report.as_int(report["initrd-crc32"]), zlib.crc32(data))
        return start

    # QEMU's -initrd: the firmware's LoadFile2 loader.

    def test_loader_initrd_published_and_initrd_words_ignored(self):
        data = content(6 * (1 << 20) + 12345, 1)
        result, report = self.boot_kernel(mode="kernel", append="efi=debug initrd=\\nothing.img",
                                          initrd=self.write("initrd.img", data))
        self.assert_initrd(report, data)
        lines = stub_lines(result)
        self.assertIn(FROM_LOADER, lines)
        self.assertNotIn(FROM_OPTION, lines)
        self.assertEqual([line for line in lines if "ERROR" in line], [])
        # No TPM: nothing measured, nothing said about it.
        self.assertNotIn(MEASURED, lines)

    def test_loader_initrd_measured_into_pcr9(self):
        data = content(3 * (1 << 20) + 7, 2)
        append = "efi=debug"
        with tempfile.TemporaryDirectory(prefix="karvo-tpm-") as state:
            swtpm, sock = swtpm_pcr.start_swtpm(state)
            try:
                # Ended (QEMU SIGKILLed) on the message, so the TPM keeps its PCRs.
                result = boot(self, self.image, mode="kernel", append=append, tpm_socket=sock,
                              initrd=self.write("initrd.img", data), expect="^" + re.escape(MEASURED) + "$")
                with swtpm_pcr.TpmChannel(sock) as channel:
                    pcrs = {bank: swtpm_pcr.pcr_read(channel, INITRD_PCR, bank) for bank in PCR_BANKS}
            finally:
                swtpm_pcr.stop_swtpm(swtpm)
        assert_nothing_left_running(self, result)
        self.assertEqual(result.ended_by, "expect")
        self.assertIn(FROM_LOADER, stub_lines(result))
        self.assertIn(MEASURED, stub_lines(result))
        # The firmware appends " initrd=initrd" to the options when it has an initrd.
        options = utf16_load_options(append + " initrd=initrd")
        for bank in PCR_BANKS:
            with self.subTest(bank=bank):
                self.assertEqual(pcrs[bank].hex(), swtpm_pcr.expected_pcr([options, data], bank).hex())

    def test_noinitrd_ignores_loader_and_files(self):
        # Under -kernel the image's own device holds the initrd as a file too.
        result, report = self.boot_kernel(mode="kernel", append="efi=debug noinitrd initrd=initrd",
                                          initrd=self.write("initrd.img", content(100000, 3)))
        self.assertEqual(report.get("initrd"), "absent")
        self.assertEqual([line for line in stub_lines(result) if "initrd" in line], [])

    def test_big_initrd_loads(self):
        # Built here, in the build tree, not checked in.
        big = Path(os.environ.get("KARVO_E2E_LOG_DIR", str(self.work))) / "big-initrd.img"
        big.parent.mkdir(parents=True, exist_ok=True)
        data = content(BIG_INITRD_BYTES, 4)
        big.write_bytes(data)
        try:
            result, report = self.boot_kernel(mode="kernel", append="efi=debug", initrd=big, memory="1G",
                                              timeout=60)
        finally:
            big.unlink()
        self.assert_initrd(report, data)
        self.assertIn(FROM_LOADER, stub_lines(result))
        print(f"big initrd: {len(data)} bytes; {result.phase_summary()}", flush=True)

    # "initrd=" files on the FAT disk, from the shell.

    def test_files_joined_in_order_from_root_subdirectory_and_device_path(self):
        first = content(1 << 20, 5)
        second = content(70001, 6)
        third = content(4096 + 3, 7)
        files = [(self.write("a.img", first), "a.img"), (self.write("b.img", second), "boot/sub/B.IMG"),
                 (self.write("c.img", third), "c.img")]
        args = f"efi=debug initrd=a.img initrd=/boot/sub/b.img initrd={DISK_DEVICE_PATH}/\\C.img"
        result, report = self.boot_kernel(mode="shell", args=args, extra_files=files)
        self.assert_initrd(report, first + second + third)
        lines = stub_lines(result)
        self.assertIn(FROM_OPTION, lines)
        self.assertEqual([line for line in lines if "ERROR" in line or "WARNING" in line], [])

    def test_missing_file_reported_and_kernel_entered_without_initrd(self):
        files = [(self.write("a.img", content(5000, 8)), "a.img")]
        result, report = self.boot_kernel(mode="shell", args="efi=debug initrd=a.img initrd=dir/missing.img",
                                          extra_files=files)
        self.assertEqual(report.get("initrd"), "absent")
        lines = stub_lines(result)
        opened = lines.index(OPEN_FAILED + "dir\\missing.img")
        self.assertEqual(lines[opened + 1], LOAD_FAILED + f"{EFI_NOT_FOUND:x}")
        self.assertNotIn(FROM_OPTION, lines)

    def test_noinitrd_ignores_files(self):
        files = [(self.write("a.img", content(5000, 9)), "a.img")]
        result, report = self.boot_kernel(mode="shell", args="efi=debug noinitrd initrd=a.img",
                                          extra_files=files)
        self.assertEqual(report.get("initrd"), "absent")
        self.assertEqual([line for line in stub_lines(result) if "initrd" in line], [])


if __name__ == "__main__":
    unittest.main()
