"""The QEMU harness itself: its parsing of the firmware's texts, and its runs
on the real firmware with a tiny probe application (status_probe.c)."""

import tempfile
import unittest
from pathlib import Path

from e2e_support import assert_nothing_left_running, boot, qemu_run, required_path

import firmware_console  # tools/, put on the path by e2e_support
import qemu_machine  # tools/, put on the path by e2e_support

# Error numbers an application can return, with their UEFI names; the
# probes return each of them on the firmware. (EFI_SUCCESS is 0.)
RETURNED_ERRORS = [
    (1, "EFI_LOAD_ERROR"), (2, "EFI_INVALID_PARAMETER"), (3, "EFI_UNSUPPORTED"), (4, "EFI_BAD_BUFFER_SIZE"),
    (5, "EFI_BUFFER_TOO_SMALL"), (6, "EFI_NOT_READY"), (7, "EFI_DEVICE_ERROR"), (8, "EFI_WRITE_PROTECTED"),
    (9, "EFI_OUT_OF_RESOURCES"), (14, "EFI_NOT_FOUND"), (15, "EFI_ACCESS_DENIED"), (18, "EFI_TIMEOUT"),
    (21, "EFI_ABORTED"), (26, "EFI_SECURITY_VIOLATION"),
]
# The probe keeps its default error number in the 8 bytes after this marker.
PROBE_DEFAULT_MARKER = b"PRBDEFLT"


def probe_returning(probe: Path, number: int, folder: Path) -> Path:
    """A copy of the probe that returns error number (0: EFI_SUCCESS) when
    started without load options."""
    data = probe.read_bytes()
    count = data.count(PROBE_DEFAULT_MARKER)
    assert count == 1, f"the probe holds its marker {count} times"
    at = data.index(PROBE_DEFAULT_MARKER) + len(PROBE_DEFAULT_MARKER)
    copy = folder / f"probe-{number}.efi"
    copy.write_bytes(data[:at] + number.to_bytes(8, "little") + data[at + 8:])
    return copy


BOOT_MANAGER_CONSOLE = (
    "\x1b[2J\x1b[01;01HBdsDxe: loading Boot0001 \"UEFI Non-Block Boot Device\" from PciRoot(0x0)/Pci(0x1,0x0)\r\n"
    "BdsDxe: starting Boot0001 \"UEFI Non-Block Boot Device\" from PciRoot(0x0)/Pci(0x1,0x0)\r\n"
    "EFI stub: ERROR: EFI decompressor: uncompression error\r\n"
    "BdsDxe: failed to start Boot0001 \"UEFI Non-Block Boot Device\" from PciRoot(0x0)/Pci(0x1,0x0): Device Error\r\n"
    "BdsDxe: loading Boot0002 \"EFI Internal Shell\" from Fv(64074AFE-340A-4BE6-94BA-91B5B4D0F71E)/FvFile(7C04A583)\r\n"
)


class HarnessParsingTest(unittest.TestCase):
    def test_shell_status_values_map_to_status_names(self):
        # %lasterror% shows the status without its error bit.
        cases = [("0x0", "EFI_SUCCESS"), ("0x1", "EFI_LOAD_ERROR"), ("0x7", "EFI_DEVICE_ERROR"),
                 ("0x9", "EFI_OUT_OF_RESOURCES"), ("0x8000000000000007", "EFI_DEVICE_ERROR"),
                 ("0x12", "EFI_TIMEOUT"), ("0x7f", None), ("zz", None)]
        for text, name in cases:
            with self.subTest(text=text):
                self.assertEqual(firmware_console.status_name_from_shell(text), name)

    def test_boot_manager_line_parsing_finds_returned_status(self):
        # Fed in small pieces: lines and escape sequences split across reads.
        watcher = firmware_console.ConsoleWatcher("disk", [])
        for i in range(0, len(BOOT_MANAGER_CONSOLE), 7):
            watcher.feed(BOOT_MANAGER_CONSOLE[i:i + 7])
        self.assertTrue(watcher.image_returned)
        self.assertEqual([(s.source, s.text, s.name) for s in watcher.returned],
                         [("boot manager", "Device Error", "EFI_DEVICE_ERROR")])
        self.assertIn("EFI stub: ERROR: EFI decompressor: uncompression error", watcher.lines)
        self.assertTrue(all("\x1b" not in line and "\r" not in line for line in watcher.lines))

        # Moving on to the next boot option without a failure line: EFI_SUCCESS.
        watcher = firmware_console.ConsoleWatcher("disk", [])
        watcher.feed(BOOT_MANAGER_CONSOLE.split("EFI stub")[0]
                     + "BdsDxe: loading Boot0000 \"UiApp\" from Fv(1)/FvFile(2)\r\n")
        self.assertEqual([s.name for s in watcher.returned], ["EFI_SUCCESS"])

        # The same lines in shell mode are the boot manager failing to find a
        # BOOTAA64.EFI, not the image's status.
        watcher = firmware_console.ConsoleWatcher("shell", ["x"])
        watcher.feed(BOOT_MANAGER_CONSOLE)
        self.assertEqual(watcher.returned, [])

    def test_refused_image_reports_its_own_entry_and_ends_the_run(self):
        # Under a Secure Boot store the image's entry is refused, then the
        # boot manager's next entry (the shell) fails with its own status.
        console = (
            'BdsDxe: loading Boot0001 "UEFI Non-Block Boot Device" from PciRoot(0x0)/Pci(0x1,0x0)\r\n'
            'BdsDxe: failed to load Boot0001 "UEFI Non-Block Boot Device" from PciRoot(0x0)/Pci(0x1,0x0): Access Denied\r\n'
            'BdsDxe: loading Boot0002 "EFI Internal Shell" from Fv(6407)/FvFile(7C04)\r\n'
            'BdsDxe: starting Boot0002 "EFI Internal Shell" from Fv(6407)/FvFile(7C04)\r\n'
            'BdsDxe: failed to start Boot0002 "EFI Internal Shell" from Fv(6407)/FvFile(7C04): Security Violation\r\n')
        watcher = firmware_console.ConsoleWatcher("disk", [])
        watcher.feed(console)
        self.assertEqual([(s.text, s.name) for s in watcher.returned], [("Access Denied", "EFI_ACCESS_DENIED")])
        self.assertEqual(watcher.run_over, "image-refused")
        # In shell mode the disk holds no BOOTAA64.EFI: its "failed to load"
        # is expected; the shell's own refusal ends the run.
        watcher = firmware_console.ConsoleWatcher("shell", ["fs0:\\karvo.efi"])
        watcher.feed(console.replace("Access Denied", "Not Found"))
        self.assertEqual((watcher.returned, watcher.run_over), ([], "shell-refused"))

    def test_shell_script_error_ends_the_run_with_its_line(self):
        commands = ["fs0:\\karvo.efi a", "fs0:\\karvo.efi \"b"]
        watcher = firmware_console.ConsoleWatcher("shell", commands)
        watcher.feed("Shell> fs0:\\karvo.efi a\r\nShell> echo qemu-run-status 0 %lasterror%\r\n"
                     "qemu-run-status 0 0x7\r\nShell> fs0:\\karvo.efi \"b\r\n"
                     "Script Error Status: Invalid Parameter (line number 3)\r\n")
        self.assertEqual([(s.source, s.name, s.command) for s in watcher.returned],
                         [("shell", "EFI_DEVICE_ERROR", commands[0]),
                          ("shell script", "EFI_INVALID_PARAMETER", commands[1])])
        self.assertEqual(watcher.run_over, "script-error")

    def test_firmware_fault_ends_the_run_before_its_line_is_ended(self):
        # The firmware may hang inside its exception dump, before the line ends.
        watcher = firmware_console.ConsoleWatcher("kernel", [])
        watcher.feed("Mapping table\r\n\r\nSynchronous Exception at 0x000000007C3B42BC")
        self.assertEqual(watcher.run_over, "firmware-fault")

    def test_uboot_prompt_is_typed_line_by_line_and_returned_statuses_are_named(self):
        commands = ["virtio scan", "setenv bootargs a\\ b", "bootefi x", "bootefi x"]
        watcher = firmware_console.ConsoleWatcher("disk", commands, firmware="uboot")
        typed = []

        def feed(text):
            watcher.feed(text)
            typed.append(watcher.input_due())

        feed("U-Boot 2023.01\r\nHit any key to stop autoboot:  2 ")
        feed("\x08\x08\x08 0 \r\n=> ")
        feed("v")  # the echo has begun: nothing more is typed
        feed("irtio scan\r\n")
        feed("=> ")
        feed("setenv bootargs a\\ b\r\n=> ")
        feed("bootefi x\r\n\x1b7\x1b[r\x1b[999;999H\x1b[6n\x1b8Booting /\\EFI\\BOOT\\BOOTAA64.EFI\r\n")
        feed("probe\r\n## Application failed, r = 9\r\n=> ")
        self.assertIsNone(watcher.run_over)
        feed("bootefi x\r\nBooting /\\EFI\\BOOT\\BOOTAA64.EFI\r\nprobe\r\n")
        feed("=> ")
        self.assertEqual(typed, [b" ", b"virtio scan\r", b"", b"", b"setenv bootargs a\\ b\r", b"bootefi x\r",
                                 b"", b"bootefi x\r", b"", b""])
        self.assertEqual([(s.source, s.text, s.name) for s in watcher.returned],
                         [("u-boot", "9", "EFI_OUT_OF_RESOURCES"), ("u-boot", "0", "EFI_SUCCESS")])
        self.assertEqual(watcher.run_over, "image-returned")
        self.assertEqual(watcher.command_lines(2), ["Booting /\\EFI\\BOOT\\BOOTAA64.EFI", "probe",
                                                    "## Application failed, r = 9"])
        self.assertEqual(watcher.lines[watcher.image_start_line], "Booting /\\EFI\\BOOT\\BOOTAA64.EFI")
        self.assertEqual(firmware_console.status_name_from_uboot("9223372036854775807"), None)

        # An echo other than the line typed ends the run; so does a fault.
        watcher = firmware_console.ConsoleWatcher("disk", ["virtio scan"], firmware="uboot")
        for text in ("Hit any key to stop autoboot:  2 ", " 0 \r\n=> ", "virtio sacn\r\n"):
            watcher.feed(text)
            watcher.input_due()
        self.assertEqual(watcher.run_over, "input-garbled")
        watcher = firmware_console.ConsoleWatcher("disk", ["md 0"], firmware="uboot")
        watcher.feed('"Synchronous Abort" handler, esr 0x96000004\r\n')
        self.assertEqual(watcher.run_over, "firmware-fault")

    def test_uboot_prompt_lines_escape_load_options_and_refuse_what_the_prompt_cannot_take(self):
        self.assertEqual(qemu_run.uboot_start_lines('a "b" $c\\d'),
                         ['setenv bootargs a\\ \\"b\\"\\ \\$c\\\\d', "bootefi ${kernel_addr_r} ${fdtcontroladdr}"])
        self.assertEqual(qemu_run.uboot_start_lines(None)[0], "setenv bootargs")
        for text in ("a\tb", "a\nb"):
            with self.subTest(text=text), self.assertRaises(qemu_run.SetupError):
                qemu_run.uboot_start_lines(text)
        fits = qemu_machine.uboot_commands(qemu_run.RunConfig(firmware="uboot", append="x" * 495))
        self.assertEqual(len(fits[-2]), qemu_machine.UBOOT_LINE_MAX_BYTES)
        with self.assertRaises(qemu_run.SetupError):
            qemu_machine.uboot_commands(qemu_run.RunConfig(firmware="uboot", append="x" * 496))

    def test_shell_output_is_split_by_command_and_lines_are_timed(self):
        commands = ["fs0:\\karvo.efi efi=debug", "fs0:\\karvo.efi quiet"]
        ticks = iter(range(100))
        watcher = firmware_console.ConsoleWatcher("shell", commands, clock=lambda: float(next(ticks)))
        for line in ["UEFI firmware", "Press ESC in 5 seconds to skip startup.nsh",
                     "Shell> fs0:\\karvo.efi efi=debug", "EFI stub: Decompressing Karvo Kernel...",
                     "EFI stub: ERROR: EFI decompressor: Decompression failed",
                     "Shell> echo qemu-run-status 0 %lasterror%", "qemu-run-status 0 0x7",
                     "Shell> fs0:\\karvo.efi quiet", "EFI stub: Generating empty DTB",
                     "EFI stub: Exiting boot services...", "", "karvo-test-kernel: start"]:
            watcher.feed(line + "\r\n")
        self.assertEqual(watcher.command_lines(0), ["EFI stub: Decompressing Karvo Kernel...",
                                                    "EFI stub: ERROR: EFI decompressor: Decompression failed"])
        self.assertEqual(watcher.command_lines(1), ["EFI stub: Generating empty DTB",
                                                    "EFI stub: Exiting boot services...", "",
                                                    "karvo-test-kernel: start"])
        # One tick per feed after the watcher's start.
        self.assertEqual(watcher.times[:3], [1.0, 2.0, 3.0])
        self.assertEqual(watcher.image_start_line, 2)

    def test_triggers_act_once_on_a_line_or_on_text_still_open(self):
        class Stdin:
            def __init__(self):
                self.sent = b""

            def write(self, data):
                self.sent += data

            def flush(self):
                pass

        class Qemu:
            stdin = Stdin()

        config = qemu_run.RunConfig(mode="kernel", triggers=[
            qemu_run.Trigger(pattern=r"Press any key", send=b"x"),
            qemu_run.Trigger(pattern=r"^painted$", send=b"k")])
        watcher = firmware_console.ConsoleWatcher(config.mode, [], config.expect)
        qemu = Qemu()
        for text in ["boot\r\n", "Press any", " key to continue", "\r\n", "Press any key\r\n", "painted\r\n"]:
            watcher.feed(text)
            qemu_machine.act_on_triggers(qemu, watcher, config, Path("/nonexistent"))
        self.assertEqual(qemu.stdin.sent, b"xk")
        self.assertEqual(watcher.fired, {r"Press any key": 1, r"^painted$": 3})
        # Only a screendump needs the monitor.
        self.assertNotIn("-monitor", qemu_machine.qemu_command(config, Path("/w"), [], None))
        config.triggers.append(qemu_run.Trigger(pattern="x", screendump=Path("/w/s.ppm")))
        argv = qemu_machine.qemu_command(config, Path("/w"), [], None)
        self.assertEqual(argv[argv.index("-monitor") + 1], "unix:/w/monitor.sock,server=on,wait=off")

    def test_boot_phases_come_from_the_image_and_kernel_markers(self):
        lines = ["BdsDxe: starting Boot0001 \"x\" from y", "EFI stub: Decompressing Karvo Kernel...",
                 "EFI stub: EFI_RNG_PROTOCOL unavailable", "EFI stub: Generating empty DTB",
                 "EFI stub: Exiting boot services...", "", "karvo-test-kernel: start", "karvo-test-kernel: done"]
        times = [1.5, 1.75, 1.8, 2.75, 2.8, 3.0, 3.0, 3.25]
        phases = firmware_console.boot_phases(lines, times, 3.5, 0)
        self.assertEqual(phases, [("firmware to image start", 1.5), ("image start to decompression", 0.25),
                                  ("decompression", 1.0), ("decompression end to kernel", 0.25),
                                  ("to the end of the run", 0.5)])
        # Markers missing from some point on: the phases stop there.
        self.assertEqual(firmware_console.boot_phases(lines[:2], times[:2], 2.0, 0),
                         [("firmware to image start", 1.5), ("image start to decompression", 0.25),
                          ("to the end of the run", 0.25)])
        self.assertEqual(firmware_console.boot_phases(["no image"], [1.0], 2.0, None), [])
        # No start line (QEMU's loader): the image's first message stands in.
        self.assertEqual([name for name, _ in firmware_console.boot_phases(lines[1:], times[1:], 3.5, None)],
                         ["firmware to the image's first message", "decompression",
                          "decompression end to kernel", "to the end of the run"])

    def test_shell_script_reports_each_line_and_powers_off(self):
        config = qemu_run.RunConfig(mode="shell", args="initrd=\\a.img \"two words\"",
                                    script_lines=["fs0:\\tool.efi"])
        script, commands = qemu_run.shell_script(config)
        self.assertEqual(commands, ["fs0:\\karvo.efi initrd=\\a.img \"two words\"", "fs0:\\tool.efi"])
        self.assertEqual(script.split("\r\n"), [
            "fs0:\\karvo.efi initrd=\\a.img \"two words\"",
            "echo qemu-run-status 0 %lasterror%",
            "fs0:\\tool.efi",
            "echo qemu-run-status 1 %lasterror%",
            "reset -s",
            ""])
        watcher = firmware_console.ConsoleWatcher(config.mode, commands)
        # The shell echoes each command before running it; only the output counts.
        watcher.feed("Shell> echo qemu-run-status 0 %lasterror%\r\nqemu-run-status 0 0x1\r\n"
                     "\x1b[1mShell> \x1b[0mecho qemu-run-status 1 %lasterror%\r\nqemu-run-status 1 0x0\r\n")
        self.assertEqual([(s.name, s.command) for s in watcher.returned],
                         [("EFI_LOAD_ERROR", commands[0]), ("EFI_SUCCESS", commands[1])])

    def test_display_filter_drops_screen_control_and_keeps_colours(self):
        text = "a\x1b[2J\x1b[01;01Hb\x1b[1;33mc\x1b[0m\x1b[=3hd\x1b[07;01He"
        for piece in (1, 3, len(text)):  # escapes split across reads
            with self.subTest(piece=piece):
                shown = firmware_console.DisplayFilter()
                out = "".join(shown(text[i:i + piece]) for i in range(0, len(text), piece))
                self.assertEqual(out, "ab\x1b[1;33mc\x1b[0mde")

    def test_command_line_options_build_config(self):
        config = qemu_run.parse_args([
            "--shell", "img.efi", "--args", "efi=debug", "--script-line", "fs0:\\t.efi",
            "--extra-file", "a.img", "--extra-file", "b.bin=dir\\c.bin", "--vars", "snakeoil",
            "--device", "virtio-rng-pci", "--tpm", "--acpi-off", "--timeout", "5",
            "--expect", "Shell>", "--log", "", "--", "-smp", "2"])
        self.assertIsNone(qemu_run.parse_args(["--disk", "x"]).log)
        self.assertEqual((config.mode, str(config.image), config.args), ("shell", "img.efi", "efi=debug"))
        self.assertEqual([(str(s), d) for s, d in config.extra_files], [("a.img", "a.img"), ("b.bin", "dir\\c.bin")])
        self.assertEqual((config.variables, config.devices, config.qemu_args), ("snakeoil", ["virtio-rng-pci"], ["-smp", "2"]))
        self.assertTrue(config.tpm and config.acpi_off)
        self.assertIsNone(config.log)
        config = qemu_run.parse_args(["--firmware", "uboot", "--disk", "i.efi", "--append", "efi=debug",
                                      "--script-line", "fdt print /chosen"])
        self.assertEqual((config.firmware, config.mode, config.append, config.script_lines),
                         ("uboot", "disk", "efi=debug", ["fdt print /chosen"]))
        self.assertEqual(qemu_run.parse_args(["--disk", "x"]).firmware, "edk2")
        for wrong in (["--disk", "x", "--append", "a"], ["--kernel", "x", "--args", "a"],
                      ["--firmware", "uboot", "--kernel", "x"], ["--firmware", "uboot", "--disk", "x", "--vars", "ms"],
                      ["--firmware", "uefi", "--disk", "x"],
                      ["--disk", "x", "--initrd", "i"], ["--disk", "x", "--expect-status", "EFI_NOPE"],
                      ["--disk", "x", "--kernel", "y"]):
            with self.subTest(argv=wrong), self.assertRaises(SystemExit):
                qemu_run.parse_args(wrong)


class HarnessFirmwareTest(unittest.TestCase):
    def setUp(self):
        self.probe = required_path("KARVO_E2E_PROBE")

    def test_boot_manager_status_of_each_returned_error_is_reported_by_name(self):
        # One disk per status, each with a probe returning it: the boot
        # manager starts them in turn, and the harness names the status
        # from the text the boot manager prints. EFI_SUCCESS comes last: the
        # boot manager starts no other disk after it.
        with tempfile.TemporaryDirectory(prefix="karvo-probes-") as folder:
            images = [probe_returning(self.probe, number, Path(folder))
                      for number, _ in RETURNED_ERRORS + [(0, "EFI_SUCCESS")]]
            result = boot(self, images[0], mode="disk", more_images=images[1:])
        assert_nothing_left_running(self, result)
        self.assertEqual(result.ended_by, "image-returned")
        self.assertEqual(result.lines.count("probe: options []"), len(images))
        self.assertEqual([(s.source, s.name, s.command) for s in result.returned],
                         [("boot manager", name, str(image))
                          for (_, name), image in zip(RETURNED_ERRORS + [(0, "EFI_SUCCESS")], images)])
        self.assertEqual(result.exit_code, qemu_run.EXIT_IMAGE_STATUS)

    def test_disk_boot_reports_status_printed_by_boot_manager(self):
        result = boot(self, self.probe, mode="disk")
        self.assertEqual(result.ended_by, "image-returned")
        self.assertIn("probe: options []", result.lines)
        self.assertEqual((result.returned_status.text, result.returned_status.name), ("Device Error", "EFI_DEVICE_ERROR"))
        self.assertEqual(result.exit_code, qemu_run.EXIT_IMAGE_STATUS)
        assert_nothing_left_running(self, result)

    def test_shell_runs_each_line_with_whole_line_as_options(self):
        result = boot(self, self.probe, mode="shell", args="initrd=\\a.img \"q w\" 9",
                      script_lines=["fs0:\\tools\\second.efi 0"],
                      extra_files=[(self.probe, "tools/second.efi")])
        self.assertIn("probe: options [fs0:\\karvo.efi initrd=\\a.img \"q w\" 9]", result.lines)
        self.assertIn("probe: options [fs0:\\tools\\second.efi 0]", result.lines)
        self.assertEqual([s.name for s in result.returned], ["EFI_OUT_OF_RESOURCES", "EFI_SUCCESS"])
        # The script ends with "reset -s": QEMU powers off by itself.
        self.assertEqual((result.ended_by, result.qemu_exit), ("qemu-exit", 0))
        self.assertEqual(result.exit_code, qemu_run.EXIT_IMAGE_STATUS)
        assert_nothing_left_running(self, result)

    def test_kernel_boot_passes_append_text_and_ends_on_firmware_fault(self):
        # A returning image leaves this firmware in an exception loop; the
        # harness ends the run there instead of waiting for its time-out.
        result = boot(self, self.probe, mode="kernel", append="console=ttyAMA0 a  b")
        self.assertIn("probe: options [console=ttyAMA0 a  b]", result.lines)
        self.assertEqual(result.ended_by, "firmware-fault")
        self.assertEqual(result.exit_code, qemu_run.EXIT_FIRMWARE_FAULT)
        assert_nothing_left_running(self, result)

    def test_timeout_ends_qemu(self):
        result = boot(self, self.probe, mode="kernel", timeout=0.5)
        self.assertEqual((result.ended_by, result.exit_code), ("timeout", qemu_run.EXIT_TIMEOUT))
        assert_nothing_left_running(self, result)

    def test_tpm_and_extra_devices_are_attached_and_ended(self):
        result = boot(self, self.probe, mode="disk", tpm=True, acpi_off=True,
                      devices=["virtio-rng-pci", "pcie-root-port,id=rp1,chassis=1"],
                      expect=r"^probe: options \[\]$")
        self.assertEqual((result.ended_by, result.exit_code), ("expect", 0))
        self.assertIsNotNone(result.swtpm_pid)
        assert_nothing_left_running(self, result)

    def test_secure_boot_store_refuses_unsigned_image(self):
        result = boot(self, self.probe, mode="disk", variables="ms")
        self.assertNotIn("probe: options []", result.lines)
        # The image's own entry, not the shell entry the boot manager tries next.
        self.assertEqual(result.ended_by, "image-refused")
        self.assertEqual([(s.text, s.name) for s in result.returned], [("Access Denied", "EFI_ACCESS_DENIED")])
        self.assertEqual(result.exit_code, qemu_run.EXIT_IMAGE_STATUS)
        assert_nothing_left_running(self, result)

    # Under U-Boot, through its prompt.

    def test_uboot_passes_each_text_as_typed_and_reports_each_status(self):
        # Several starts of the probe in one boot (the prompt lines start it
        # before the run's own start, which comes last), each with its own
        # load options ending in the status to return: quotes, backslashes,
        # "$" and the shell's other characters arrive as given.
        # The longest text a typed line can hold arrives whole too.
        longest = "y" * (qemu_machine.UBOOT_LINE_MAX_BYTES - len("setenv bootargs ") - len("\\ 5")) + " 5"
        texts = ['a  "q  r" \\x \\\\y 1', "'s' $v ${w} $$ ; # & | < > ( ) ~ * ? [ ] { } ` ! 2",
                 "=,.:-_+%@^/ \u00e9 14", "  edges  26", longest, "x 0"]
        lines = [line for text in texts[:-1] for line in qemu_run.uboot_start_lines(text)]
        self.assertEqual(max(len(line) for line in lines), qemu_machine.UBOOT_LINE_MAX_BYTES)
        result = boot(self, self.probe, firmware="uboot", append=texts[-1], script_lines=lines)
        assert_nothing_left_running(self, result)
        self.assertEqual(result.ended_by, "image-returned")
        self.assertEqual([line for line in result.lines if line.startswith("probe: options")],
                         [f"probe: options [{text}]" for text in texts])
        self.assertEqual([(s.source, s.text, s.name) for s in result.returned], [
            ("u-boot", "1", "EFI_LOAD_ERROR"), ("u-boot", "2", "EFI_INVALID_PARAMETER"),
            ("u-boot", "14", "EFI_NOT_FOUND"), ("u-boot", "26", "EFI_SECURITY_VIOLATION"),
            ("u-boot", "5", "EFI_BUFFER_TOO_SMALL"), ("u-boot", "0", "EFI_SUCCESS")])
        # The run's status is the first start's.
        self.assertEqual(result.exit_code, qemu_run.EXIT_IMAGE_STATUS)

    def test_uboot_fault_ends_the_run_at_once(self):
        # A read from where nothing is mapped: U-Boot dumps its registers and
        # resets; the run ends at the dump.
        result = boot(self, self.probe, firmware="uboot", script_lines=["md.b 0x50000000000 4"])
        assert_nothing_left_running(self, result)
        self.assertEqual((result.ended_by, result.exit_code), ("firmware-fault", qemu_run.EXIT_FIRMWARE_FAULT))
        self.assertNotIn("probe: options []", result.lines)

    def test_shell_script_error_ends_the_run_at_once(self):
        # The shell refuses a line with an unterminated quote and stops the
        # script; the run ends there rather than at its time-out.
        result = boot(self, self.probe, mode="shell", args="1", script_lines=['fs0:\\karvo.efi "open 0'])
        self.assertEqual(result.ended_by, "script-error")
        self.assertEqual([(s.source, s.name) for s in result.returned],
                         [("shell", "EFI_LOAD_ERROR"), ("shell script", "EFI_INVALID_PARAMETER")])
        self.assertEqual(result.command_outputs[0], ["probe: options [fs0:\\karvo.efi 1]"])
        assert_nothing_left_running(self, result)


if __name__ == "__main__":
    unittest.main()
