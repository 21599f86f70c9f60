"""What the firmware and the image print on the serial console, read as a
test needs it: the status names and the texts the firmware prints for them,
the lines that mark a returned image, a refused one, a firmware fault and the
phases of a boot, and the watcher that splits the console into timed lines
and says what ended a run.

Nothing here starts or talks to QEMU (tools/qemu_machine.py does): the
watcher is fed text and answers questions about it, so it is tested on
console texts alone. Python 3 standard library only.
"""

from __future__ import annotations

import dataclasses
import re
import time

EXIT_OK = 0
EXIT_USAGE = 2
EXIT_IMAGE_STATUS = 3
EXIT_EXPECT_MISSED = 4
EXIT_FIRMWARE_FAULT = 5
EXIT_INPUT_GARBLED = 6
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
    "Bad Buffer Size": "EFI_BAD_BUFFER_SIZE",
    "Buffer Too Small": "EFI_BUFFER_TOO_SMALL",
    "Not Ready": "EFI_NOT_READY",
    "Device Error": "EFI_DEVICE_ERROR",
    "Write Protected": "EFI_WRITE_PROTECTED",
    "Out of Resources": "EFI_OUT_OF_RESOURCES",
    "Not Found": "EFI_NOT_FOUND",
    "Access Denied": "EFI_ACCESS_DENIED",
    "Time out": "EFI_TIMEOUT",
    "Aborted": "EFI_ABORTED",
    "Security Violation": "EFI_SECURITY_VIOLATION",
}
STATUS_NAMES_BY_VALUE = {value: name for name, value in EFI_STATUS_VALUES.items()}

ANSI_ESCAPE = re.compile(r"\x1b(\[[0-9;=?]*[A-Za-z]|[()][A-Za-z0-9]|[A-Za-z78])")
# Escapes that would clear or repaint the terminal the console is shown on;
# colours are kept.
SCREEN_CONTROL = re.compile(r"\x1b(\[[0-9;=?]*[A-Za-ln-z]|[()][A-Za-z0-9]|[A-Za-z78])")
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
# What a firmware prints when it takes an exception: EDK2 then hangs (for
# example when an image started with -kernel returns), U-Boot dumps its
# registers and resets the machine.
FIRMWARE_FAULT_LINE = re.compile(r'Synchronous Exception at 0x[0-9A-Fa-f]+|"[A-Za-z ]+" handler, esr 0x[0-9a-f]+')
# U-Boot: its autoboot countdown (a key stops it), its prompt, and what
# bootefi prints when the image returns an error: the status without its
# error bit, in decimal. For EFI_SUCCESS it prints nothing.
UBOOT_AUTOBOOT = "Hit any key to stop autoboot"
UBOOT_PROMPT = "=> "
UBOOT_APPLICATION_FAILED_LINE = re.compile(r"^## Application failed, r = (?P<status>\d+)\s*$")
UBOOT_BOOTING_LINE = re.compile(r"^Booting /")
UBOOT_BOOTEFI = "bootefi "
SHELL_IMAGE_NAME = "karvo.efi"
# The image's own messages that mark the phases of a boot (with "efi=debug").
DECOMPRESS_START_LINE = re.compile(r"^EFI stub: Decompressing Karvo Kernel\.\.\.$")
DECOMPRESS_END_LINE = re.compile(
    r"^EFI stub: (Using DTB from configuration table|Generating empty DTB|ERROR: Ignoring DTB from command line\."
    r"|Exiting boot services\.\.\.|ERROR: EFI decompressor: )")
EXIT_BOOT_SERVICES_LINE = re.compile(r"^EFI stub: Exiting boot services\.\.\.$")
IMAGE_MESSAGE_LINE = re.compile(r"^EFI stub: ")


@dataclasses.dataclass
class ReturnedStatus:
    source: str  # "boot manager", "shell", "shell script" or "u-boot"
    text: str  # as the firmware printed it (U-Boot: N of "r = N", "0" when it printed nothing)
    name: str | None  # EFI_* name when known
    command: str | None = None  # the startup.nsh line (shell); the image's name (disk); the bootefi line (U-Boot)
    refused: bool = False  # the firmware would not start the image


@dataclasses.dataclass
class RunResult:
    raw_console: str
    lines: list[str]  # console lines without escape sequences and line ends
    # "qemu-exit", "timeout", "expect", "image-returned", "image-refused"
    # (the boot manager would not load it), "script-error" (the shell refused
    # a startup.nsh line), "shell-refused" (the firmware would not run its
    # shell), "firmware-fault", "input-garbled" (U-Boot echoed a typed line
    # other than it was sent)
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
        if self.ended_by == "input-garbled":
            return EXIT_INPUT_GARBLED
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
            parts.append("the firmware took an exception")
        elif self.ended_by == "input-garbled":
            parts.append("the firmware's console read other text than the harness typed")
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


def strip_escapes(text: str) -> str:
    return ANSI_ESCAPE.sub("", text)


class DisplayFilter:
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


def status_name_from_uboot(text: str) -> str | None:
    """EFI_* name for a status as U-Boot's "Application failed, r = N" shows
    it: N is the status without its error bit (so a warning would read as
    the error of the same number), in decimal."""
    try:
        value = int(text, 10)
    except ValueError:
        return None
    return STATUS_NAMES_BY_VALUE.get(value | EFI_ERROR_BIT if value else 0)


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


class ConsoleWatcher:
    """Splits the console into lines, stamps each with its arrival time and
    notices what ends a run."""

    def __init__(self, mode: str, commands: list[str], expect: str | None = None, clock=time.monotonic,
                 firmware: str = "edk2"):
        self.mode = mode
        self.firmware = firmware
        self.commands = commands
        self.clock = clock
        self.started_at = clock()
        self.expect = re.compile(expect) if expect else None
        self.raw: list[str] = []
        self.lines: list[str] = []
        self.times: list[float] = []  # seconds since the watcher (QEMU) started, per line
        self.pending = ""
        self.expect_match: re.Match | None = None
        self.returned: list[ReturnedStatus] = []
        # Disk mode: one image per disk, named in commands (at least one);
        # the boot manager's entries for them in the order it tried them, and
        # the one it started and has not yet seen return.
        self.image_count = max(1, len(commands))
        self.image_entries: list[str] = []
        self.started_entry: str | None = None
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
        # U-Boot: whether the autoboot countdown was stopped, how many
        # commands were typed (one per prompt), the one whose echo has not
        # come back yet, where each echo line is, the bootefi whose image
        # has not returned yet and the status it printed, and an echo that
        # differed from what was typed.
        self.autoboot_stopped = False
        self.typed = 0
        self.awaiting_echo: int | None = None
        self.echo_line_at: dict[int, int] = {}
        self.running_bootefi: int | None = None
        self.failed_status: str | None = None
        self.input_garbled = False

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
        if self.firmware == "uboot":
            self._uboot_prompt()

    def finish(self) -> None:
        if self.pending:
            self._line(strip_escapes(self.pending).rstrip("\r"), self.clock() - self.started_at)
            self.pending = ""

    def first_match(self, pattern: str) -> int | None:
        """The index of the first line that pattern matches; the number of
        complete lines when only the line still open matches; else None."""
        compiled = re.compile(pattern)
        hit = next((i for i, line in enumerate(self.lines) if compiled.search(line)), None)
        if hit is None and compiled.search(strip_escapes(self.pending)):
            hit = len(self.lines)
        return hit

    def input_due(self) -> bytes:
        """What to type on the console now (empty: nothing)."""
        pending = strip_escapes(self.pending)
        if self.firmware == "uboot":
            return self._uboot_input(pending)
        # One key ends the shell's countdown before startup.nsh; any more would
        # wait in the console input for the image to read.
        if self.mode == "shell" and not self.countdown_answered and SHELL_COUNTDOWN in pending:
            self.countdown_answered = True
            return b" "
        return b""

    def _uboot_input(self, pending: str) -> bytes:
        if not self.autoboot_stopped:
            if UBOOT_AUTOBOOT in pending:
                self.autoboot_stopped = True
                return b" "
            return b""
        # One command per prompt, each once the previous one has finished,
        # so nothing typed ahead waits in the console input where U-Boot or
        # the image would read it.
        if not self._uboot_prompt_ready() or self.typed == len(self.commands):
            return b""
        self.awaiting_echo = self.typed
        self.typed += 1
        return self.commands[self.awaiting_echo].encode() + b"\r"

    def _uboot_prompt_ready(self) -> bool:
        return (self.autoboot_stopped and self.awaiting_echo is None and self.running_bootefi is None
                and strip_escapes(self.pending) == UBOOT_PROMPT)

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
        if self.input_garbled:
            return "input-garbled"
        return None

    def _line(self, line: str, at: float) -> None:
        self.lines.append(line)
        self.times.append(at)
        if FIRMWARE_FAULT_LINE.search(line):
            self.firmware_fault = True
        if self.expect and self.expect_match is None:
            self.expect_match = self.expect.search(line)
        if self.firmware == "uboot":
            self._uboot_line(line)
        elif self.mode == "disk":
            self._boot_manager_line(line)
        elif self.mode == "shell":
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
        seen = failed or entry
        if seen is None:
            return
        name = seen["entry"]
        if entry and self.started_entry is not None and name != self.started_entry:
            # The boot manager moved on to another option without a failure
            # line: the image returned EFI_SUCCESS, and the boot manager
            # tries none of the other disks.
            self._image_done("Success", "EFI_SUCCESS", refused=False, last=True)
            return
        if name not in self.image_entries:
            if len(self.image_entries) == self.image_count:
                return
            # The disks are the first entries the boot manager tries, in the
            # order they were attached.
            self.image_entries.append(name)
        if failed:
            text = failed["status"]
            # "failed to load": the firmware refused the file; "failed to
            # start": the image ran and returned an error.
            self._image_done(text, status_name_from_text(text), refused=failed["step"] == "load")
        elif entry["step"] == "starting":
            self.started_entry = name
            if self.image_start_line is None:
                self.image_start_line = len(self.lines) - 1

    def _image_done(self, text: str, name: str | None, refused: bool, last: bool = False) -> None:
        index = len(self.returned)
        self.returned.append(ReturnedStatus("boot manager", text, name,
                                            self.commands[index] if index < len(self.commands) else None,
                                            refused=refused))
        self.started_entry = None
        if last or len(self.returned) == self.image_count:
            # The run's status is the first image's.
            if self.returned[0].refused:
                self.image_refused = True
            else:
                self.image_returned = True

    def _uboot_line(self, line: str) -> None:
        index = self.awaiting_echo
        if index is not None and line.startswith(UBOOT_PROMPT):
            # The echo of the command just typed: what U-Boot read.
            self.awaiting_echo = None
            self.echo_line_at[index] = len(self.lines) - 1
            if line != UBOOT_PROMPT + self.commands[index]:
                self.input_garbled = True
            elif self.commands[index].startswith(UBOOT_BOOTEFI):
                self.running_bootefi = index
            return
        if self.running_bootefi is None:
            return
        if self.image_start_line is None and UBOOT_BOOTING_LINE.search(line):
            self.image_start_line = len(self.lines) - 1
        failed = UBOOT_APPLICATION_FAILED_LINE.search(line)
        if failed:
            self.failed_status = failed["status"]

    def _uboot_prompt(self) -> None:
        """U-Boot's prompt is on the console: an image started by bootefi
        returned; after the last command the run is over."""
        if self.running_bootefi is not None and self.awaiting_echo is None and \
                strip_escapes(self.pending) == UBOOT_PROMPT:
            text = self.failed_status if self.failed_status is not None else "0"
            self.returned.append(ReturnedStatus("u-boot", text, status_name_from_uboot(text),
                                                self.commands[self.running_bootefi]))
            self.running_bootefi = None
            self.failed_status = None
        if self._uboot_prompt_ready() and self.typed == len(self.commands) and self.returned:
            self.image_returned = True

    def command_lines(self, index: int) -> list[str]:
        """The console lines that one command (a startup.nsh line, a line
        typed at U-Boot's prompt) printed, up to the end of the console for a
        command that never returned."""
        if self.firmware == "uboot":
            echo = self.echo_line_at.get(index)
            if echo is None:
                return []
            output = self.lines[echo + 1:self.echo_line_at.get(index + 1, len(self.lines))]
            # Not the prompt that follows the last command.
            return output[:-1] if output[-1:] == [UBOOT_PROMPT] else output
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
