"""QEMU and the firmware under it, driven for a test: the machine's command
line, the FAT disk, the shell's startup.nsh, an swtpm, the monitor for
screendumps, and run(), which boots an image and copies the console into a
ConsoleWatcher (tools/firmware_console.py) until something ends the run.

tools/qemu_run.py is the command line around it. Python 3 standard library only.
"""

from __future__ import annotations

import codecs
import dataclasses
import os
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import swtpm_pcr
from child_process import end_process, find_tool, kill_at_parent_death
from firmware_console import (SHELL_IMAGE_NAME, SHELL_STATUS_MARKER, ConsoleWatcher, DisplayFilter, RunResult,
                              boot_phases, strip_escapes)

FIRMWARES = ("edk2", "uboot")
FIRMWARE_DIR = Path("/usr/share/AAVMF")
FIRMWARE_CODE = FIRMWARE_DIR / "AAVMF_CODE.fd"
VARIABLE_STORES = {
    "empty": FIRMWARE_DIR / "AAVMF_VARS.fd",
    "ms": FIRMWARE_DIR / "AAVMF_VARS.ms.fd",
    "snakeoil": FIRMWARE_DIR / "AAVMF_VARS.snakeoil.fd",
}
# Debian's U-Boot for QEMU's virt board (u-boot-qemu).
UBOOT_BIOS = Path("/usr/lib/u-boot/qemu_arm64/u-boot.bin")

# Where the boot manager looks for an image on a removable disk.
BOOT_FILE_PATH = "EFI/BOOT/BOOTAA64.EFI"

# U-Boot: what starts the image from the prompt, and the longest line its
# console reads (measured: it keeps the first 511 bytes of a typed line and
# silently drops the rest).
UBOOT_LOAD_IMAGE = "fatload virtio 0:0 ${kernel_addr_r} /" + BOOT_FILE_PATH
UBOOT_BOOTEFI_LINE = "bootefi ${kernel_addr_r} ${fdtcontroladdr}"
UBOOT_LINE_MAX_BYTES = 511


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
    # "edk2" (Debian's AAVMF) or "uboot" (Debian's U-Boot, which starts the
    # image from its prompt; disk mode only, the load options from append).
    firmware: str = "edk2"
    mode: str = "disk"  # "kernel", "disk" or "shell"
    append: str | None = None  # kernel mode: the -append text; U-Boot: the load options (bootargs)
    initrd: Path | None = None  # kernel mode: -initrd
    args: str = ""  # shell mode: the words after fs0:\karvo.efi
    # Shell mode: more startup.nsh lines. U-Boot: lines typed at its prompt
    # after the image is loaded and before it is started.
    script_lines: list[str] = dataclasses.field(default_factory=list)
    # Disk mode: further images, each \EFI\BOOT\BOOTAA64.EFI on a disk of
    # its own attached after the first. The boot manager starts them in turn
    # while they return errors (after EFI_SUCCESS it starts none of the
    # others); the run ends when the last one has returned.
    more_images: list[Path] = dataclasses.field(default_factory=list)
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


class SetupError(Exception):
    pass


def _which(tool: str) -> str:
    found = find_tool(tool)
    if not found:
        raise SetupError(f"{tool} not found (tools/setup.sh installs it)")
    return found


def _end_process(proc: subprocess.Popen | None, grace: float = 3.0) -> int | None:
    if proc is None:
        return None
    end_process(proc, grace)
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


def uboot_escape(text: str) -> str:
    """text as one word of U-Boot's command line that reaches the command as
    typed: every printable ASCII character but a letter or digit gets a
    backslash (measured on this U-Boot: inside double quotes a single quote
    still opens a quote, "$name" is replaced, and a backslash before some
    characters is kept, so quotes cannot carry every text)."""
    for char in text:
        if char < " " or char == "\x7f":
            # A tab completes a command name; other control characters edit the line.
            raise SetupError(f"U-Boot's prompt cannot take the control character {char!r}")
    return "".join(char if char.isalnum() or ord(char) > 0x7f else "\\" + char for char in text)


def uboot_start_lines(bootargs: str | None) -> list[str]:
    """The prompt lines that start the loaded image with bootargs as its load
    options (None or empty: no load options)."""
    setenv = "setenv bootargs" + (" " + uboot_escape(bootargs) if bootargs else "")
    return [setenv, UBOOT_BOOTEFI_LINE]


def uboot_commands(config: RunConfig) -> list[str]:
    """The lines the harness types at U-Boot's prompt, in order."""
    commands = ["virtio scan", UBOOT_LOAD_IMAGE, *config.script_lines, *uboot_start_lines(config.append)]
    for command in commands:
        if len(command.encode()) > UBOOT_LINE_MAX_BYTES:
            raise SetupError(f"a U-Boot prompt line holds at most {UBOOT_LINE_MAX_BYTES} bytes, "
                             f"not {len(command.encode())}: {command[:40]}...")
    return commands


def qemu_command(config: RunConfig, work: Path, disks: list[Path], tpm_socket: Path | None) -> list[str]:
    machine = "virt,acpi=off" if config.acpi_off else "virt"
    argv = [
        _which("qemu-system-aarch64"), "-M", machine, "-cpu", config.cpu, "-m", config.memory,
        "-nographic", "-nic", "none",
    ]
    if config.firmware == "uboot":
        # The image is loaded from the disk at U-Boot's prompt.
        argv += ["-bios", str(UBOOT_BIOS)]
    else:
        argv += ["-drive", f"if=pflash,format=raw,readonly=on,file={FIRMWARE_CODE}",
                 "-drive", f"if=pflash,format=raw,file={work / 'vars.fd'}"]
    if config.firmware == "uboot":
        pass
    elif config.mode == "kernel":
        argv += ["-kernel", str(config.image)]
        if config.append is not None:
            argv += ["-append", config.append]
        if config.initrd is not None:
            argv += ["-initrd", str(config.initrd)]
    else:
        argv += ["-boot", "menu=on,splash-time=0"]
    for index, disk in enumerate(disks):
        argv += ["-drive", f"if=none,id=d{index},format=raw,file={disk}", "-device", f"virtio-blk-pci,drive=d{index}"]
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


def run(config: RunConfig) -> RunResult:
    """Boot config.image as asked and return what the console showed."""
    if config.mode not in ("kernel", "disk", "shell"):
        raise SetupError(f"unknown mode {config.mode}")
    if config.firmware not in FIRMWARES:
        raise SetupError(f"unknown firmware {config.firmware}")
    if config.firmware == "uboot":
        # U-Boot loads the image from the disk itself; it keeps no variable
        # store of its own here, so there is no Secure Boot set-up.
        if config.mode != "disk" or config.more_images or config.initrd is not None:
            raise SetupError("U-Boot starts one image from the disk (disk mode, no more images or initrd)")
        if config.variables != "empty":
            raise SetupError("U-Boot has no variable stores to choose from")
        if not UBOOT_BIOS.is_file():
            raise SetupError(f"{UBOOT_BIOS} not found (tools/setup.sh installs u-boot-qemu)")
    if config.image is None or not Path(config.image).is_file():
        raise SetupError(f"image not found: {config.image}")
    for src, _ in config.extra_files:
        if not Path(src).is_file():
            raise SetupError(f"extra file not found: {src}")
    if config.more_images and config.mode != "disk":
        raise SetupError("more images need disk mode")
    for image in config.more_images:
        if not Path(image).is_file():
            raise SetupError(f"image not found: {image}")
    if config.variables not in VARIABLE_STORES:
        raise SetupError(f"unknown variable store {config.variables}")
    if config.tpm_socket is not None and not Path(config.tpm_socket).exists():
        raise SetupError(f"swtpm control socket not found: {config.tpm_socket}")

    qemu = swtpm = None
    log = None
    with tempfile.TemporaryDirectory(prefix="qemu-run-") as tmp:
        work = Path(tmp)
        try:
            if config.firmware == "edk2":
                shutil.copyfile(VARIABLE_STORES[config.variables], work / "vars.fd")
            commands: list[str] = []
            files = [(Path(src), dest) for src, dest in config.extra_files]
            if config.firmware == "uboot":
                files.insert(0, (Path(config.image), BOOT_FILE_PATH))
                commands = uboot_commands(config)
            elif config.mode == "disk":
                files.insert(0, (Path(config.image), BOOT_FILE_PATH))
                commands = [str(image) for image in [config.image, *config.more_images]]
            elif config.mode == "shell":
                script, commands = shell_script(config)
                (work / "startup.nsh").write_text(script)
                files[:0] = [(Path(config.image), SHELL_IMAGE_NAME), (work / "startup.nsh", "startup.nsh")]
            disks = []
            if files:
                disks.append(work / "disk.img")
                build_fat_disk(disks[0], files)
            for index, image in enumerate(config.more_images, start=1):
                disks.append(work / f"disk{index}.img")
                build_fat_disk(disks[-1], [(Path(image), BOOT_FILE_PATH)])
            tpm_socket = None
            if config.tpm_socket is not None:
                tpm_socket = Path(config.tpm_socket)
            elif config.tpm:
                try:
                    swtpm, tpm_socket = swtpm_pcr.start_swtpm(work / "tpm")
                except swtpm_pcr.SwtpmError as error:
                    raise SetupError(str(error)) from error
            argv = qemu_command(config, work, disks, tpm_socket)

            if config.log:
                Path(config.log).parent.mkdir(parents=True, exist_ok=True)
                log = open(config.log, "wb")
            watcher = ConsoleWatcher(config.mode, commands, config.expect, firmware=config.firmware)
            qemu = subprocess.Popen(
                argv, stdin=None if config.interactive else subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, preexec_fn=kill_at_parent_death)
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
        command_outputs=([watcher.command_lines(i) for i in range(len(commands))]
                         if config.mode == "shell" or config.firmware == "uboot" else []),
        triggered=list(watcher.fired.items()),
        phases=boot_phases(watcher.lines, watcher.times, ended_at, watcher.image_start_line))
    return result


def act_on_triggers(qemu: subprocess.Popen, watcher: ConsoleWatcher, config: RunConfig, work: Path) -> None:
    for trigger in config.triggers:
        if trigger.pattern in watcher.fired:
            continue
        hit = watcher.first_match(trigger.pattern)
        if hit is None:
            continue
        watcher.fired[trigger.pattern] = hit
        if trigger.screendump is not None:
            Path(trigger.screendump).parent.mkdir(parents=True, exist_ok=True)
            _monitor_command(monitor_socket(work), f"screendump {trigger.screendump}")
        if trigger.send and qemu.stdin:
            qemu.stdin.write(trigger.send)
            qemu.stdin.flush()


def _pump(qemu: subprocess.Popen, watcher: ConsoleWatcher, config: RunConfig, log, work: Path) -> str:
    """Copies the console until QEMU exits or something ends the run."""
    decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
    fd = qemu.stdout.fileno()
    os.set_blocking(fd, False)
    sel = selectors.DefaultSelector()
    sel.register(fd, selectors.EVENT_READ)
    deadline = time.monotonic() + config.timeout
    display = DisplayFilter() if config.echo else None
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
            act_on_triggers(qemu, watcher, config, work)
            typed = watcher.input_due()
            if typed and qemu.stdin:
                qemu.stdin.write(typed)
                qemu.stdin.flush()
            if watcher.run_over is not None:
                return watcher.run_over
    finally:
        sel.close()
