"""What the kernel learns of the platform on the real firmware: the Secure
Boot state in /chosen "secure-boot-mode", the firmware's refusal of an
unsigned image under Secure Boot, and PCI bus mastering switched off before
the hand-off with "efi=disable_early_pci_dma"."""

import subprocess
import tempfile
import unittest
from pathlib import Path

from e2e_support import assert_nothing_left_running, boot, boot_to_kernel, qemu_run, required_path

import kernel_report  # tools/, put on the path by e2e_support

SNAKEOIL_DIR = Path("/usr/share/qemu-efi-aarch64")
SNAKEOIL_KEY = SNAKEOIL_DIR / "PkKek-1-snakeoil.key"
SNAKEOIL_CERT = SNAKEOIL_DIR / "PkKek-1-snakeoil.pem"
SNAKEOIL_PASSPHRASE = "snakeoil"

SECURE_BOOT_OFF = "0x00000002"
SECURE_BOOT_ON = "0x00000003"
SECURE_BOOT_ENABLED = "EFI stub: UEFI Secure Boot is enabled."

# The QEMU layout of a PCI-to-PCI bridge with a device behind it; the
# firmware leaves the bridge (00:02.0) with Bus Master Enable set.
ROOT_PORT_DEVICES = ["pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=0x2", "virtio-rng-pci,bus=rp1"]
ROOT_PORT = "00:02.0"
BEHIND_ROOT_PORT = "01:00.0"
PCI_BRIDGE_CLASS = 0x060400
PCI_COMMAND_BUS_MASTER = 1 << 2


def run_tool(argv: list[str]) -> None:
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed: {done.stdout}")


def signed_copy(image: Path, folder: Path) -> Path:
    """The image signed with the snakeoil key that the snakeoil variable store trusts."""
    key = folder / "snakeoil.key"
    run_tool(["openssl", "pkey", "-in", str(SNAKEOIL_KEY), "-passin", f"pass:{SNAKEOIL_PASSPHRASE}",
              "-out", str(key)])
    signed = folder / "karvo-signed.efi"
    run_tool(["sbsign", "--key", str(key), "--cert", str(SNAKEOIL_CERT), "--output", str(signed), str(image)])
    return signed


class PlatformStateTest(unittest.TestCase):
    def setUp(self):
        self.image = required_path("KARVO_IMAGE_FILE")

    def boot_kernel(self, image=None, **settings):
        return boot_to_kernel(self, image or self.image, **settings)

    # Secure Boot.

    def test_empty_variable_store_gives_secure_boot_off(self):
        result, report = self.boot_kernel(mode="kernel", append="efi=debug")
        self.assertEqual(report["chosen"].get("secure-boot-mode"), SECURE_BOOT_OFF)
        self.assertNotIn(SECURE_BOOT_ENABLED, result.lines)

    def test_signed_image_under_snakeoil_store_reports_secure_boot_on(self):
        # This firmware refuses its own shell under a Secure Boot store, so
        # the image is started through QEMU's loader.
        with tempfile.TemporaryDirectory(prefix="karvo-signed-") as folder:
            signed = signed_copy(self.image, Path(folder))
            result, report = self.boot_kernel(signed, mode="kernel", append="efi=debug", variables="snakeoil")
        self.assertIn(SECURE_BOOT_ENABLED, result.lines)
        self.assertEqual(report["chosen"].get("secure-boot-mode"), SECURE_BOOT_ON)

    def test_unsigned_image_is_refused_under_snakeoil_store(self):
        result = boot(self, self.image, mode="disk", variables="snakeoil")
        assert_nothing_left_running(self, result)
        self.assertEqual(result.ended_by, "image-refused")
        self.assertEqual([(s.text, s.name) for s in result.returned], [("Access Denied", "EFI_ACCESS_DENIED")])
        self.assertFalse(any(line.startswith("EFI stub: ") for line in result.lines))
        self.assertEqual(result.exit_code, qemu_run.EXIT_IMAGE_STATUS)

    # PCI bus mastering.

    def bus_masters(self, append: str) -> dict[str, bool]:
        """Bus Master Enable of the root port and of the device behind it,
        as the kernel reads them through ECAM."""
        _, report = self.boot_kernel(mode="kernel", append=append, acpi_off=True, devices=ROOT_PORT_DEVICES)
        functions = kernel_report.pci_functions(report)
        for where in (ROOT_PORT, BEHIND_ROOT_PORT):
            self.assertIn(where, functions, report["pci-function"])
        self.assertEqual(functions[ROOT_PORT]["class"], PCI_BRIDGE_CLASS)
        return {where: bool(functions[where]["command"] & PCI_COMMAND_BUS_MASTER)
                for where in (ROOT_PORT, BEHIND_ROOT_PORT)}

    def test_disable_early_pci_dma_clears_bus_master_of_root_port(self):
        # The device's driver is stopped too, which leaves it no bus mastering.
        self.assertEqual(self.bus_masters("efi=debug,disable_early_pci_dma"),
                         {ROOT_PORT: False, BEHIND_ROOT_PORT: False})

    def test_root_port_keeps_bus_master_without_the_option(self):
        self.assertEqual(self.bus_masters("efi=debug"), {ROOT_PORT: True, BEHIND_ROOT_PORT: True})


if __name__ == "__main__":
    unittest.main()
