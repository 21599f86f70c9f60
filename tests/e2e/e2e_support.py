"""Shared set-up for the end-to-end cases: the harness module, paths, runs."""

import os
import sys
import unittest
from pathlib import Path

TOOLS_DIR = Path(__file__).resolve().parents[2] / "tools"
sys.path.insert(0, str(TOOLS_DIR))

import qemu_run  # noqa: E402  (found through TOOLS_DIR)
import kernel_report  # noqa: E402  (found through TOOLS_DIR)

# What the image's levelled messages begin with on the console.
STUB_PREFIX = "EFI stub: "

# Generous: the firmware boots in about 1.5 s, but a loaded machine running
# every test at once is far slower under emulation.
RUN_TIMEOUT = 120.0


def required_path(variable: str) -> Path:
    """The file named by an environment variable that CTest sets. A missing
    file fails the case: a skipped end-to-end case would prove nothing."""
    value = os.environ.get(variable, "")
    if not value or not Path(value).is_file():
        raise AssertionError(f"{variable} does not name a file ({value!r}); run the case through CTest")
    return Path(value)


def boot(test: unittest.TestCase, image: Path, **settings) -> "qemu_run.RunResult":
    """Runs the harness with a log named after the test; the console goes to
    stdout, which CTest shows when the case fails."""
    log_dir = Path(os.environ.get("KARVO_E2E_LOG_DIR", "/tmp/karvo-e2e-logs"))
    settings.setdefault("timeout", RUN_TIMEOUT)
    config = qemu_run.RunConfig(image=image, log=log_dir / f"{test.id()}.log", **settings)
    result = qemu_run.run(config)
    print("\n" + result.summary(), flush=True)
    return result


def boot_each(test: unittest.TestCase, image: Path, arg_list: list[str], **settings):
    """Starts the image once per entry of arg_list from the shell, all in one
    firmware boot (each start must return for the next to run). Gives the
    run and, per start, (its console lines, its ReturnedStatus or None)."""
    first, *rest = arg_list
    lines = [qemu_run.shell_script(qemu_run.RunConfig(mode="shell", args=args))[1][0] for args in rest]
    result = boot(test, image, mode="shell", args=first, script_lines=lines, **settings)
    statuses = {status.command: status for status in result.returned if status.source == "shell"}
    commands = qemu_run.shell_script(qemu_run.RunConfig(mode="shell", args=first, script_lines=lines))[1]
    starts = [(result.command_outputs[i], statuses.get(command)) for i, command in enumerate(commands)]
    return result, starts


def uboot_starts(test: unittest.TestCase, image: Path, texts: list[str], **settings):
    """Starts the image once per load-options text from U-Boot's prompt, all
    in one firmware boot (each start must return for the next to run).
    Gives the run and, per start, (its console lines, its ReturnedStatus)."""
    *first, last = texts
    lines = [line for text in first for line in qemu_run.uboot_start_lines(text)]
    result = boot(test, image, firmware="uboot", append=last, script_lines=lines, **settings)
    commands = qemu_run.uboot_commands(qemu_run.RunConfig(firmware="uboot", append=last, script_lines=lines))
    outputs = [output for command, output in zip(commands, result.command_outputs)
               if command == qemu_run.UBOOT_BOOTEFI_LINE]
    statuses = result.returned + [None] * (len(outputs) - len(result.returned))
    return result, list(zip(outputs, statuses))


def assert_nothing_left_running(test: unittest.TestCase, result: "qemu_run.RunResult") -> None:
    for pid in (result.qemu_pid, result.swtpm_pid):
        if pid is None:
            continue
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            continue
        test.fail(f"process {pid} still running after the run")


def boot_to_kernel(test: unittest.TestCase, image: Path, **settings):
    """Boots the image to the bundled test kernel, which powers the machine
    off; gives the run and the kernel's parsed report."""
    result = boot(test, image, **settings)
    assert_nothing_left_running(test, result)
    report = kernel_report.parse(result.raw_console)
    test.assertTrue(report.get("start") and report.get("done"), "the kernel's report is missing")
    test.assertEqual((result.ended_by, result.qemu_exit), ("qemu-exit", 0))
    return result, report


def stub_lines_of(lines: list[str]) -> list[str]:
    """The image's own messages among console lines."""
    return [line for line in lines if line.startswith(STUB_PREFIX)]


def stub_lines(result: "qemu_run.RunResult") -> list[str]:
    return stub_lines_of(result.lines)


def shell_line(args: str) -> str:
    """The startup.nsh line that starts the image with args; the shell hands
    this whole line, program path first, to the image as its load options."""
    _, commands = qemu_run.shell_script(qemu_run.RunConfig(mode="shell", args=args))
    return commands[0]


def utf16_load_options(text: str) -> bytes:
    """LoadOptions as this firmware passes a text, from the shell and from
    QEMU's -append alike: UTF-16LE with a terminating NUL, which
    LoadOptionsSize counts. Measured on the firmware: PCR 9 matches this form
    and neither the form without the NUL nor a UTF-8 one; the shell keeps
    the program path as written ("fs0:\\karvo.efi", not upper-cased)."""
    return (text + "\0").encode("utf-16-le")
