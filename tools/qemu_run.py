#!/usr/bin/env python3
"""Boot a UEFI image on qemu-system-aarch64 -M virt with Debian's AAVMF firmware.

Three ways to start the image:
  --kernel IMAGE [--append TEXT] [--initrd FILE]
      QEMU's own loader. An image that returns leaves this firmware hung, so a
      run that ends that way ends by its time-out.
  --disk IMAGE
      \\EFI\\BOOT\\BOOTAA64.EFI on a FAT disk, started by the boot manager, which
      prints the status the image returns ("failed to start") or why it would
      not load it ("failed to load", e.g. Access Denied under Secure Boot);
      the run ends on either line.
  --shell IMAGE [--args TEXT] [--script-line LINE ...]
      \\karvo.efi on a FAT disk, started by the firmware's shell from startup.nsh
      with the line "fs0:\\karvo.efi TEXT", followed by any further lines. The
      harness reads each line's %lasterror% and powers the machine off at the end;
      a line the shell refuses ("Script Error") ends the run at once.

Every console line is stamped with its arrival time; at the end the harness
prints how long the boot's phases took (firmware, image start to
decompression, decompression, then to the kernel's first line; the image's
markers need "efi=debug"), unless --no-phases is given.

The serial console is shown live, written to a log file and matched against
--expect. QEMU (and swtpm, with --tpm) is always ended when the run ends.

Exit status: 0 when QEMU powered off with status 0, --expect matched, or the
image's returned status was the one asked for with --expect-status (EFI_SUCCESS
when none was asked for); QEMU's own status when it failed; 3 when the image
returned another status, was refused, or the firmware refused its shell;
4 when QEMU ended before --expect matched; 5 when the
firmware took an exception (it then hangs, so the run is ended at once); 124 on
time-out; 2 for a usage or set-up error.

Importable: run(RunConfig(...)) returns a RunResult (see tests/e2e/).
"""

from __future__ import annotations

import argparse
import codecs
import dataclasses
import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import swtpm_pcr

FIRMWARE_DIR = Path("/usr/share/AAVMF")
FIRMWARE_CODE = FIRMWARE_DIR / "AAVMF_CODE.fd"
VARIABLE_STORES = {
    "empty": FIRMWARE_DIR / "AAVMF_VARS.fd",
    "ms": FIRMWARE_DIR / "AAVMF_VARS.ms.fd",
    "snakeoil": FIRMWARE_DIR / "AAVMF_VARS.snakeoil.fd",
}

EXIT_OK = 0
EXIT_USAGE = 2
EXIT_IMAGE_STATUS = 3
EXIT_EXPECT_MISSED = 4
EXIT_FIRMWARE_FAULT = 5
EXIT_TIMEOUT = 124

# Status values by number, and the text this firmware's boot manager prints
# for each (measured by booting images that return each value).
EFI_ERROR_BIT = 1 << 63
EFI_STATUS_VALUES = {
    "EFI_SUCCESS": 0,
    "EFI_LOAD_ERROR": EFI_ERROR_BIT | 1,
    "EFI_INVALID_PARAMETER": EFI_ERROR_BIT | 2,
    "EFI_UNSUPPORTED": EFI_ERROR_BIT | 3,
    "EFI_BAD_BUFFER_SIZE": EFI_ERROR_BIT | 4,
    "EFI_BUFFER_TOO_SMALL": EFI_ERROR_BIT | 5,
    "EFI_NOT_READY": EFI_ERROR_BIT | 6,
    "EFI_DEVICE_ERROR": EFI_ERROR_BIT | 7,
    "EFI_WRITE_PROTECTED": EFI_ERROR_BIT | 8,
    "EFI_OUT_OF_RESOURCES": EFI_ERROR_BIT | 9,
    "EFI_NOT_FOUND": EFI_ERROR_BIT | 14,
    "EFI_ACCESS_DENIED": EFI_ERROR_BIT | 15,
    "EFI_TIMEOUT": EFI_ERROR_BIT | 18,
    "EFI_ABORTED": EFI_ERROR_BIT | 21,
    "EFI_SECURITY_VIOLATION": EFI_ERROR_BIT | 26,
}
FIRMWARE_STATUS_TEXTS = {
    "Success": "EFI_SUCCESS",
    "Load Error": "EFI_LOAD_ERROR",
    "Invalid Parameter": "EFI_INVALID_PARAMETER",
    "Unsupported": "EFI_UNSUPPORTED",
    "Buffer Too Small": "EFI_BUFFER_TOO_SMALL",
    "Not Ready": "EFI_NOT_READY",
    "Device Error": "EFI_DEVICE_ERROR",
    "Out of Resources": "EFI_OUT_OF_RESOURCES",
    "Not Found": "EFI_NOT_FOUND",
    "Time out": "EFI_TIMEOUT",
    "Access Denied": "EFI_ACCESS_DENIED",
    "Security Violation": "EFI_SECURITY_VIOLATION",
}
STATUS_NAMES_BY_VALUE = {value: name for name, value in EFI_STATUS_VALUES.items()}

ANSI_ESCAPE = re.compile(r"\x1b(\[[0-9;=?]*[A-Za-z]|[()][A-Za-z0-9]|[A-Za-z])")
# Escapes that would clear or repaint the terminal the console is shown on;
# colours are kept.
SCREEN_CONTROL = re.compile(r"\x1b(\[[0-9;=?]*[A-Za-ln-z]|[()][A-Za-z0-9]|[A-Za-z])")
PARTIAL_ESCAPE = re.compile(r"\x1b(\[[0-9;=?]*|[()])?$")
BOOT_ENTRY_LINE = re.compile(r'BdsDxe: (?P<step>loading|starting) (?P<entry>Boot[0-9A-Fa-f]{4}) "(?P<title>[^"]*)"')
# "failed to load": the firmware refused the file (Secure Boot, no such
# file); "failed to start": the image ran and returned an error.
BOOT_FAILED_LINE = re.compile(
    r'BdsDxe: failed to (?P<step>load|start) (?P<entry>Boot[0-9A-Fa-f]{4}) "(?P<title>[^"]*)" from .*: '
    r'(?P<status>[^:]+?)\s*$')
SHELL_ENTRY_TITLE = "EFI Internal Shell"
SHELL_STATUS_MARKER = "qemu-run-status"
SHELL_STATUS_LINE = re.compile(SHELL_STATUS_MARKER + r" (?P<index>\d+) (?P<status>0x[0-9A-Fa-f]+)\s*$")
# The shell refuses a startup.nsh line it cannot parse and stops the script.
SHELL_SCRIPT_ERROR_LINE = re.compile(r"Script Error Status: (?P<status>[^(]+?)\s*(\(line number (?P<line>\d+)\))?\s*$")
SHELL_COUNTDOWN = "Press ESC in "
# What this firmware prints when it takes an exception; it then hangs (for
# example when an image started with -kernel returns).
FIRMWARE_FAULT_LINE = re.compile(r"Synchronous Exception at 0x[0-9A-Fa-f]+")
SHELL_IMAGE_NAME = "karvo.efi"
# The image's own messages that mark the phases of a boot (with "efi=debug").
DECOMPRESS_START_LINE = re.compile(r"^EFI stub: Decompressing Karvo Kernel\.\.\.$")
DECOMPRESS_END_LINE = re.compile(
    r"^EFI stub: (Using DTB from configuration table|Generating empty DTB|ERROR: Ignoring DTB from command line\."
    r"|Exiting boot services\.\.\.|ERROR: EFI decompressor: )")
EXIT_BOOT_SERVICES_LINE = re.compile(r"^EFI stub: Exiting boot services\.\.\.$")
IMAGE_MESSAGE_LINE = re.compile(r"^EFI stub: ")


@dataclasses.dataclass
class Trigger:
    """What to do when a console line first matches pattern: take a
    screendump (PPM) of the display into screendump, then write send to the
    serial console. Each trigger acts once."""
    pattern: str
    send: bytes = b""
    screendump: Path | None = None


@dataclasses.dataclass
class RunConfig:
    image: Path | None = None
    mode: str = "disk"  # "kernel", "disk" or "shell"
    append: str | None = None  # kernel mode: the -append text
    initrd: Path | None = None  # kernel mode: -initrd
    args: str = ""  # shell mode: the words after fs0:\karvo.efi
    script_lines: list[str] = dataclasses.field(default_factory=list)  # shell mode: more lines
    extra_files: list[tuple[Path, str]] = dataclasses.field(default_factory=list)  # (source, FAT path)
    variables: str = "empty"
    devices: list[str] = dataclasses.field(default_factory=list)
    qemu_args: list[str] = dataclasses.field(default_factory=list)
    tpm: bool = False
    # The control socket of an swtpm the caller started and ends itself
    # (tools/swtpm_pcr.py start_swtpm, without --terminate). QEMU is then
    # ended with SIGKILL, never cleanly, so the TPM keeps its volatile state
    # (the PCRs) for reading after the run.
    tpm_socket: Path | None = None
    acpi_off: bool = False
    cpu: str = "cortex-a57"
    memory: str = "1G"
    timeout: float = 60.0
    expect: str | None = None
    expect_status: str | None = None  # EFI_* name, for the exit status only
    log: Path | None = None
    echo: bool = True  # copy the console to stdout as it arrives
    interactive: bool = False  # hand the terminal's input to the console
    no_phases: bool = False  # command line: leave out the phase summary
    triggers: list[Trigger] = dataclasses.field(default_factory=list)  # a screendump needs the monitor


@dataclasses.dataclass
class ReturnedStatus:
    source: str  # "boot manager" or "shell"
    text: str  # as the firmware printed it
    name: str | None  # EFI_* name when known
    command: str | None = None  # the startup.nsh line (shell)


@dataclasses.dataclass
class RunResult:
    raw_console: str
    lines: list[str]  # console lines without escape sequences and line ends
    # "qemu-exit", "timeout", "expect", "image-returned", "image-refused"
    # (the boot manager would not load it), "script-error" (the shell refused
    # a startup.nsh line), "shell-refused" (the firmware would not run its
    # shell), "firmware-fault"
    ended_by: str
    qemu_exit: int | None  # None when the harness ended QEMU
    expect_match: re.Match | None
    returned: list[ReturnedStatus]
    expect_status: str | None = None  # EFI_* name the image should return
    expected_text: bool = False  # an --expect pattern was given
    qemu_pid: int | None = None  # for checking that nothing was left running
    swtpm_pid: int | None = None
    times: list[float] = dataclasses.field(default_factory=list)  # arrival of each line, s after QEMU started
    # Per trigger that acted: (its pattern, the index of the line that matched).
    triggered: list[tuple[str, int]] = dataclasses.field(default_factory=list)
    command_outputs: list[list[str]] = dataclasses.field(default_factory=list)  # shell: lines per command
    phases: list[tuple[str, float]] = dataclasses.field(default_factory=list)  # see boot_phases()

    @property
    def returned_status(self) -> ReturnedStatus | None:
        """The status of the image itself: the first one that was reported."""
        return self.returned[0] if self.returned else None

    @property
    def exit_code(self) -> int:
        if self.ended_by == "timeout":
            return EXIT_TIMEOUT
        if self.ended_by == "expect":
            return EXIT_OK
        if self.ended_by == "firmware-fault":
            return EXIT_FIRMWARE_FAULT
        if self.ended_by == "shell-refused":
            return EXIT_IMAGE_STATUS
        status = self.returned_status
        if status is not None and (self.ended_by in ("image-returned", "image-refused", "script-error")
                                   or self.qemu_exit == 0):
            wanted = self.expect_status or "EFI_SUCCESS"
            return EXIT_OK if status.name == wanted else EXIT_IMAGE_STATUS
        if self.qemu_exit:
            return self.qemu_exit
        return EXIT_EXPECT_MISSED if self.expected_text and self.expect_match is None else EXIT_OK

    def summary(self) -> str:
        parts = []
        if self.returned_status is not None:
            s = self.returned_status
            verb = {"image-refused": "was refused with", "script-error": "line was refused with"}.get(
                self.ended_by, "returned")
            parts.append(f"image {verb} {s.text} ({s.name or 'unknown status'}), as the {s.source} reports")
        if self.ended_by == "shell-refused":
            parts.append("the firmware refused to start its shell")
        elif self.ended_by == "timeout":
            parts.append("timed out")
        elif self.ended_by == "expect":
            parts.append("expected text seen")
        elif self.ended_by == "firmware-fault":
            parts.append("the firmware took an exception and hung")
        elif self.ended_by == "qemu-exit":
            parts.append(f"QEMU exited with status {self.qemu_exit}")
        return "qemu_run: " + "; ".join(parts) + f" (exit {self.exit_code})"

    def phase_summary(self) -> str | None:
        """One line: how long each phase of the boot took (None when the
        console showed no image start)."""
        if not self.phases:
            return None
        total = sum(seconds for _, seconds in self.phases)
        return ("qemu_run: phases: " + ", ".join(f"{name} {seconds:.2f} s" for name, seconds in self.phases)
                + f"; total {total:.2f} s")


class SetupError(Exception):
    pass


def strip_escapes(text: str) -> str:
    return ANSI_ESCAPE.sub("", text)


class _DisplayFilter:
    """Console text for a terminal: no screen clears or cursor jumps."""

    def __init__(self):
        self.carry = ""

    def __call__(self, text: str) -> str:
        text = self.carry + text
        partial = PARTIAL_ESCAPE.search(text)
        cut = partial.start() if partial else len(text)
        self.carry = text[cut:]
        return SCREEN_CONTROL.sub("", text[:cut])


def status_name_from_text(text: str) -> str | None:
    """EFI_* name for a status as the boot manager prints it ("Device Error")."""
    return FIRMWARE_STATUS_TEXTS.get(text)


def status_name_from_shell(text: str) -> str | None:
    """EFI_* name for a status as the shell's %lasterror% shows it.

    The shell drops the error bit: EFI_DEVICE_ERROR reads "0x7".
    """
    try:
        value = int(text, 16)
    except ValueError:
        return None
    if value != 0:
        value |= EFI_ERROR_BIT
    return STATUS_NAMES_BY_VALUE.get(value)


def _which(tool: str) -> str:
    found = shutil.which(tool) or shutil.which(tool, path="/usr/sbin:/sbin")
    if not found:
        raise SetupError(f"{tool} not found (tools/setup.sh installs it)")
    return found


def _end_process(proc: subprocess.Popen | None, grace: float = 3.0) -> int | None:
    if proc is None:
        return None
    swtpm_pcr.end_process(proc, grace)
    for stream in (proc.stdin, proc.stdout):
        if stream:
            try:
                stream.close()
            except OSError:
                pass  # QEMU gone with unread input: nothing left to deliver
    return proc.returncode


def _run_tool(argv: list[str]) -> None:
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise SetupError(f"{' '.join(argv)} failed: {done.stdout.strip()}")


def build_fat_disk(path: Path, files: list[tuple[Path, str]]) -> None:
    """Make a FAT image holding each (source, path on the disk) pair."""
    total = sum(src.stat().st_size for src, _ in files)
    size_kib = max(32 * 1024, (total * 5 // 4) // 1024 + 8 * 1024)
    _run_tool([_which("mkfs.vfat"), "-C", str(path), str(size_kib)])
    made: set[str] = set()
    for src, dest in files:
        parts = [p for p in dest.replace("\\", "/").split("/") if p]
        for depth in range(1, len(parts)):
            folder = "/".join(parts[:depth])
            if folder.upper() not in made:
                _run_tool([_which("mmd"), "-i", str(path), "::/" + folder])
                made.add(folder.upper())
        _run_tool([_which("mcopy"), "-o", "-i", str(path), str(src), "::/" + "/".join(parts)])


def shell_script(config: RunConfig) -> tuple[str, list[str]]:
    """startup.nsh text and the command lines whose status it reports."""
    first = f"fs0:\\{SHELL_IMAGE_NAME}" + (f" {config.args}" if config.args else "")
    commands = [first] + list(config.script_lines)
    out = []
    for index, command in enumerate(commands):
        out.append(command)
        out.append(f"echo {SHELL_STATUS_MARKER} {index} %lasterror%")
    out.append("reset -s")
    return "\r\n".join(out) + "\r\n", commands


def qemu_command(config: RunConfig, work: Path, disk: Path | None, tpm_socket: Path | None) -> list[str]:
    machine = "virt,acpi=off" if config.acpi_off else "virt"
    argv = [
        _which("qemu-system-aarch64"), "-M", machine, "-cpu", config.cpu, "-m", config.memory,
        "-nographic", "-nic", "none",
        "-drive", f"if=pflash,format=raw,readonly=on,file={FIRMWARE_CODE}",
        "-drive", f"if=pflash,format=raw,file={work / 'vars.fd'}",
    ]
    if config.mode == "kernel":
        argv += ["-kernel", str(config.image)]
        if config.append is not None:
            argv += ["-append", config.append]
        if config.initrd is not None:
            argv += ["-initrd", str(config.initrd)]
    else:
        argv += ["-boot", "menu=on,splash-time=0"]
    if disk is not None:
        argv += ["-drive", f"if=none,id=d0,format=raw,file={disk}", "-device", "virtio-blk-pci,drive=d0"]
    if tpm_socket is not None:
        argv += ["-chardev", f"socket,id=chrtpm,path={tpm_socket}",
                 "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis-device,tpmdev=tpm0"]
    for device in config.devices:
        argv += ["-device", device]
    if any(trigger.screendump for trigger in config.triggers):
        argv += ["-monitor", f"unix:{monitor_socket(work)},server=on,wait=off"]
    return argv + list(config.qemu_args)


def monitor_socket(work: Path) -> Path:
    return work / "monitor.sock"


def _monitor_command(path: Path, command: str, timeout: float = 20.0) -> str:
    """Runs one human-monitor command and gives its output."""
    prompt = b"(qemu) "
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect(str(path))
        data = b""
        while not data.endswith(prompt):
            chunk = sock.recv(4096)
            if not chunk:
                raise SetupError("the QEMU monitor closed")
            data += chunk
        sock.sendall(command.encode() + b"\n")
        data = b""
        while not data.endswith(prompt):
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    return strip_escapes(data.decode(errors="replace"))


class _ConsoleWatcher:
    """Splits the console into lines, stamps each with its arrival time and
    notices what ends a run."""

    def __init__(self, config: RunConfig, commands: list[str], clock=time.monotonic):
        self.config = config
        self.commands = commands
        self.clock = clock
        self.started_at = clock()
        self.expect = re.compile(config.expect) if config.expect else None
        self.raw: list[str] = []
        self.lines: list[str] = []
        self.times: list[float] = []  # seconds since the watcher (QEMU) started, per line
        self.pending = ""
        self.expect_match: re.Match | None = None
        self.returned: list[ReturnedStatus] = []
        self.image_entry: str | None = None  # disk mode: the boot manager's entry for the image
        self.image_started = False
        self.image_start_line: int | None = None  # where the image was started, when the console shows it
        self.image_returned = False
        self.image_refused = False
        self.shell_refused = False
        self.script_error = False
        self.countdown_answered = False
        self.firmware_fault = False
        # Shell mode: where the script began and where each command's status
        # line is (line indexes), for splitting the output by command.
        self.script_start: int | None = None
        self.status_line_at: dict[int, int] = {}
        # Triggers that acted: pattern -> index of the line that matched.
        self.fired: dict[str, int] = {}

    def feed(self, text: str) -> None:
        self.raw.append(text)
        self.pending += text
        *complete, self.pending = self.pending.split("\n")
        now = self.clock() - self.started_at
        for line in complete:
            self._line(strip_escapes(line).rstrip("\r"), now)
        if self.expect and self.expect_match is None and self.pending:
            self.expect_match = self.expect.search(strip_escapes(self.pending))
        # A faulting firmware may stop before it ends the line.
        if self.pending and FIRMWARE_FAULT_LINE.search(self.pending):
            self.firmware_fault = True

    def finish(self) -> None:
        if self.pending:
            self._line(strip_escapes(self.pending).rstrip("\r"), self.clock() - self.started_at)
            self.pending = ""

    def wants_key(self) -> bool:
        # One key ends the shell's countdown before startup.nsh; any more would
        # wait in the console input for the image to read.
        if (self.config.mode == "shell" and not self.countdown_answered
                and SHELL_COUNTDOWN in strip_escapes(self.pending)):
            self.countdown_answered = True
            return True
        return False

    @property
    def run_over(self) -> str | None:
        """What ended the run, once something has."""
        if self.expect_match is not None:
            return "expect"
        if self.image_refused:
            return "image-refused"
        if self.image_returned:
            return "image-returned"
        if self.script_error:
            return "script-error"
        if self.shell_refused:
            return "shell-refused"
        if self.firmware_fault:
            return "firmware-fault"
        return None

    def _line(self, line: str, at: float) -> None:
        self.lines.append(line)
        self.times.append(at)
        if FIRMWARE_FAULT_LINE.search(line):
            self.firmware_fault = True
        if self.expect and self.expect_match is None:
            self.expect_match = self.expect.search(line)
        if self.config.mode == "disk":
            self._boot_manager_line(line)
        elif self.config.mode == "shell":
            self._shell_line(line)

    def _shell_line(self, line: str) -> None:
        failed = BOOT_FAILED_LINE.search(line)
        if failed and failed["title"] == SHELL_ENTRY_TITLE:
            # The firmware would not run its own shell (a Secure Boot store).
            self.shell_refused = True
            return
        if self.script_start is None and SHELL_COUNTDOWN in line:
            self.script_start = len(self.lines)
        if (self.image_start_line is None and self.commands
                and line.endswith("> " + self.commands[0])):
            self.image_start_line = len(self.lines) - 1
        error = SHELL_SCRIPT_ERROR_LINE.search(line)
        if error:
            text = error["status"]
            command = None
            if error["line"] is not None:
                # Each command is followed by its status line in startup.nsh.
                number = int(error["line"]) - 1
                if number % 2 == 0 and number // 2 < len(self.commands):
                    command = self.commands[number // 2]
            self.returned.append(ReturnedStatus("shell script", text, status_name_from_text(text), command))
            self.script_error = True
            return
        match = SHELL_STATUS_LINE.search(line)
        # The shell also echoes the command itself, with "echo" in it.
        if match and "echo " not in line:
            index = int(match["index"])
            text = match["status"]
            self.status_line_at.setdefault(index, len(self.lines) - 1)
            self.returned.append(ReturnedStatus(
                "shell", text, status_name_from_shell(text),
                self.commands[index] if index < len(self.commands) else None))

    def _boot_manager_line(self, line: str) -> None:
        if self.image_returned or self.image_refused:
            return
        failed = BOOT_FAILED_LINE.search(line)
        entry = BOOT_ENTRY_LINE.search(line)
        if self.image_entry is None and (entry or failed):
            # The disk is the first entry the boot manager tries.
            self.image_entry = (entry or failed)["entry"]
        if failed and failed["entry"] == self.image_entry:
            text = failed["status"]
            self.returned.append(ReturnedStatus("boot manager", text, status_name_from_text(text)))
            if failed["step"] == "load":
                self.image_refused = True
            else:
                self.image_returned = True
        elif entry and entry["entry"] == self.image_entry and entry["step"] == "starting":
            self.image_started = True
            self.image_start_line = len(self.lines) - 1
        elif self.image_started and entry:
            # The boot manager moved on to its next option without a failure
            # line: the image returned EFI_SUCCESS.
            self.returned.append(ReturnedStatus("boot manager", "Success", "EFI_SUCCESS"))
            self.image_returned = True

    def command_lines(self, index: int) -> list[str]:
        """Shell mode: the console lines that one command printed (up to the
        end of the console for a command that never returned)."""
        if index == 0:
            first = self.script_start
        else:
            first = self.status_line_at.get(index - 1)
            first = None if first is None else first + 1
        if first is None:
            return []
        end = self.status_line_at.get(index, len(self.lines))
        command = self.commands[index] if index < len(self.commands) else None
        return [line for line in self.lines[first:end]
                if "echo " + SHELL_STATUS_MARKER not in line
                and not (command and line.endswith("> " + command))]


def boot_phases(lines: list[str], times: list[float], end: float, image_start: int | None) -> list[tuple[str, float]]:
    """Durations of the phases of a boot, from line arrival times (seconds
    after QEMU started): firmware to the image's start, image start to the
    start of decompression, decompression (up to the image's next step's
    message), then to the kernel's first line, then to the end of the run.
    The list stops at the first marker the console lacks."""
    def first(pattern, after):
        for index in range(after, len(lines)):
            if pattern.search(lines[index]):
                return index
        return None

    marks = []
    if image_start is None:
        # No firmware line marks the start (QEMU's loader): the image's own
        # first message does.
        image_start = first(IMAGE_MESSAGE_LINE, 0)
        if image_start is None:
            return []
        marks.append(("firmware to the image's first message", image_start))
    else:
        marks.append(("firmware to image start", image_start))
    decompress = first(DECOMPRESS_START_LINE, image_start)
    if decompress is not None:
        if decompress != image_start:
            marks.append(("image start to decompression", decompress))
        decompressed = first(DECOMPRESS_END_LINE, decompress + 1)
        if decompressed is not None:
            marks.append(("decompression", decompressed))
            exiting = first(EXIT_BOOT_SERVICES_LINE, decompressed)
            kernel = None
            if exiting is not None:
                kernel = next((i for i in range(exiting + 1, len(lines)) if lines[i].strip()), None)
            if kernel is not None:
                marks.append(("decompression end to kernel", kernel))
    phases = []
    previous = 0.0
    for name, index in marks:
        phases.append((name, times[index] - previous))
        previous = times[index]
    phases.append(("to the end of the run", max(0.0, end - previous)))
    return phases


def run(config: RunConfig) -> RunResult:
    """Boot config.image as asked and return what the console showed."""
    if config.mode not in ("kernel", "disk", "shell"):
        raise SetupError(f"unknown mode {config.mode}")
    if config.image is None or not Path(config.image).is_file():
        raise SetupError(f"image not found: {config.image}")
    for src, _ in config.extra_files:
        if not Path(src).is_file():
            raise SetupError(f"extra file not found: {src}")
    if config.variables not in VARIABLE_STORES:
        raise SetupError(f"unknown variable store {config.variables}")
    if config.tpm_socket is not None and not Path(config.tpm_socket).exists():
        raise SetupError(f"swtpm control socket not found: {config.tpm_socket}")

    qemu = swtpm = None
    log = None
    with tempfile.TemporaryDirectory(prefix="qemu-run-") as tmp:
        work = Path(tmp)
        try:
            shutil.copyfile(VARIABLE_STORES[config.variables], work / "vars.fd")
            commands: list[str] = []
            files = [(Path(src), dest) for src, dest in config.extra_files]
            if config.mode == "disk":
                files.insert(0, (Path(config.image), "EFI/BOOT/BOOTAA64.EFI"))
            elif config.mode == "shell":
                script, commands = shell_script(config)
                (work / "startup.nsh").write_text(script)
                files[:0] = [(Path(config.image), SHELL_IMAGE_NAME), (work / "startup.nsh", "startup.nsh")]
            disk = None
            if files:
                disk = work / "disk.img"
                build_fat_disk(disk, files)
            tpm_socket = None
            if config.tpm_socket is not None:
                tpm_socket = Path(config.tpm_socket)
            elif config.tpm:
                try:
                    swtpm, tpm_socket = swtpm_pcr.start_swtpm(work / "tpm")
                except swtpm_pcr.SwtpmError as error:
                    raise SetupError(str(error)) from error
            argv = qemu_command(config, work, disk, tpm_socket)

            if config.log:
                Path(config.log).parent.mkdir(parents=True, exist_ok=True)
                log = open(config.log, "wb")
            watcher = _ConsoleWatcher(config, commands)
            qemu = subprocess.Popen(
                argv, stdin=None if config.interactive else subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, preexec_fn=swtpm_pcr.kill_at_parent_death)
            ended_by = _pump(qemu, watcher, config, log, work)
            ended_at = watcher.clock() - watcher.started_at
            qemu_exit = qemu.returncode if ended_by == "qemu-exit" else None
        finally:
            if config.tpm_socket is not None and qemu is not None and qemu.poll() is None:
                # A clean exit would shut the caller's TPM down with it.
                qemu.kill()
                qemu.wait()
            _end_process(qemu)
            swtpm_pcr.stop_swtpm(swtpm)
            if log:
                log.close()
    watcher.finish()
    result = RunResult(
        raw_console="".join(watcher.raw), lines=watcher.lines, ended_by=ended_by,
        qemu_exit=qemu_exit, expect_match=watcher.expect_match, returned=watcher.returned,
        expect_status=config.expect_status, expected_text=config.expect is not None,
        qemu_pid=qemu.pid, swtpm_pid=swtpm.pid if swtpm else None, times=watcher.times,
        command_outputs=[watcher.command_lines(i) for i in range(len(commands))],
        triggered=list(watcher.fired.items()),
        phases=boot_phases(watcher.lines, watcher.times, ended_at, watcher.image_start_line))
    return result


def _act_on_triggers(qemu: subprocess.Popen, watcher: "_ConsoleWatcher", config: RunConfig, work: Path) -> None:
    for trigger in config.triggers:
        if trigger.pattern in watcher.fired:
            continue
        pattern = re.compile(trigger.pattern)
        hit = next((i for i in range(len(watcher.lines)) if pattern.search(watcher.lines[i])),
                   None)
        if hit is None and pattern.search(strip_escapes(watcher.pending)):
            hit = len(watcher.lines)
        if hit is None:
            continue
        watcher.fired[trigger.pattern] = hit
        if trigger.screendump is not None:
            Path(trigger.screendump).parent.mkdir(parents=True, exist_ok=True)
            _monitor_command(monitor_socket(work), f"screendump {trigger.screendump}")
        if trigger.send and qemu.stdin:
            qemu.stdin.write(trigger.send)
            qemu.stdin.flush()


def _pump(qemu: subprocess.Popen, watcher: _ConsoleWatcher, config: RunConfig, log, work: Path) -> str:
    """Copies the console until QEMU exits or something ends the run."""
    decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
    fd = qemu.stdout.fileno()
    os.set_blocking(fd, False)
    sel = selectors.DefaultSelector()
    sel.register(fd, selectors.EVENT_READ)
    deadline = time.monotonic() + config.timeout
    display = _DisplayFilter() if config.echo else None
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return "timeout"
            if not sel.select(min(left, 0.5)):
                if qemu.poll() is not None:
                    return "qemu-exit"
                continue
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                continue
            if not chunk:
                qemu.wait()
                return "qemu-exit"
            if log:
                log.write(chunk)
                log.flush()
            text = decoder.decode(chunk)
            if display:
                sys.stdout.write(display(text))
                sys.stdout.flush()
            watcher.feed(text)
            _act_on_triggers(qemu, watcher, config, work)
            if watcher.wants_key() and qemu.stdin:
                qemu.stdin.write(b" ")
                qemu.stdin.flush()
            if watcher.run_over is not None:
                return watcher.run_over
    finally:
        sel.close()


def parse_args(argv: list[str]) -> RunConfig:
    if "--" in argv:
        cut = argv.index("--")
        argv, passthrough = argv[:cut], argv[cut + 1:]
    else:
        passthrough = []
    p = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="Arguments after -- go to QEMU unchanged.")
    how = p.add_mutually_exclusive_group(required=True)
    how.add_argument("--kernel", type=Path, metavar="IMAGE", help="start IMAGE with -kernel")
    how.add_argument("--disk", type=Path, metavar="IMAGE", help="start IMAGE as \\EFI\\BOOT\\BOOTAA64.EFI")
    how.add_argument("--shell", type=Path, metavar="IMAGE", help="start IMAGE from startup.nsh")
    p.add_argument("--append", help="kernel mode: load options (-append)")
    p.add_argument("--initrd", type=Path, help="kernel mode: -initrd FILE")
    p.add_argument("--args", default="",
                   help="shell mode: text after fs0:\\karvo.efi, as the shell reads it (%% and ^ are special)")
    p.add_argument("--script-line", action="append", default=[], metavar="LINE",
                   help="shell mode: a further startup.nsh line (repeatable)")
    p.add_argument("--extra-file", action="append", default=[], metavar="SRC[=PATH]",
                   help="copy SRC onto the FAT disk (at PATH, default its name in the root)")
    p.add_argument("--vars", choices=sorted(VARIABLE_STORES), default="empty",
                   help="variable store to start from (a private copy is used)")
    p.add_argument("--device", action="append", default=[], help="add -device DEVICE (repeatable)")
    p.add_argument("--qemu-arg", action="append", default=[], metavar="ARG",
                   help="pass ARG to QEMU (repeatable; write --qemu-arg=-opt)")
    p.add_argument("--tpm", action="store_true", help="attach a TPM 2.0 through swtpm")
    p.add_argument("--acpi-off", action="store_true", help="-M virt,acpi=off (the firmware passes a device tree)")
    p.add_argument("--cpu", default="cortex-a57")
    p.add_argument("--memory", default="1G")
    p.add_argument("--timeout", type=float, default=60.0, help="seconds before QEMU is ended (default 60)")
    p.add_argument("--expect", metavar="REGEX", help="end the run as soon as a console line matches")
    p.add_argument("--expect-status", metavar="EFI_NAME",
                   help="the status the image should return (default EFI_SUCCESS)")
    p.add_argument("--log", type=Path, default=Path("qemu-console.log"),
                   help="console log file (default ./qemu-console.log; '' for none)")
    p.add_argument("--quiet", action="store_true", help="do not copy the console to stdout")
    p.add_argument("--interactive", action="store_true",
                   help="give the terminal's input to the serial console")
    p.add_argument("--no-phases", action="store_true",
                   help="do not print the summary of the boot's phases (firmware, image, decompression, kernel)")
    a = p.parse_args(argv)

    mode, image = next((m, getattr(a, m)) for m in ("kernel", "disk", "shell") if getattr(a, m))
    if a.append is not None and mode != "kernel":
        p.error("--append needs --kernel (use --args with --shell)")
    if a.initrd is not None and mode != "kernel":
        p.error("--initrd needs --kernel")
    if (a.args or a.script_line) and mode != "shell":
        p.error("--args and --script-line need --shell")
    if a.expect_status and a.expect_status not in EFI_STATUS_VALUES:
        p.error(f"--expect-status: unknown status {a.expect_status}")
    extra = []
    for item in a.extra_file:
        src, _, dest = item.partition("=")
        extra.append((Path(src), dest or Path(src).name))
    return RunConfig(
        image=image, mode=mode, append=a.append, initrd=a.initrd, args=a.args,
        script_lines=a.script_line, extra_files=extra, variables=a.vars, devices=a.device,
        qemu_args=a.qemu_arg + passthrough, tpm=a.tpm, acpi_off=a.acpi_off, cpu=a.cpu,
        memory=a.memory, timeout=a.timeout, expect=a.expect, expect_status=a.expect_status,
        log=a.log if str(a.log) not in ("", ".") else None, echo=not a.quiet,
        interactive=a.interactive, no_phases=a.no_phases)


def main(argv: list[str] | None = None) -> int:
    config = parse_args(sys.argv[1:] if argv is None else argv)
    # A SIGTERM (CTest, CI) must still end QEMU through run()'s clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(EXIT_TIMEOUT))
    try:
        result = run(config)
    except SetupError as error:
        print(f"qemu_run: {error}", file=sys.stderr)
        return EXIT_USAGE
    print(("\n" if result.raw_console and not result.raw_console.endswith("\n") else "") + result.summary(),
          flush=True)
    phases = result.phase_summary()
    if phases and not config.no_phases:
        print(phases, flush=True)
    return result.exit_code


if __name__ == "__main__":
    sys.exit(main())
