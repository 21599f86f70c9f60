#!/usr/bin/env python3
"""Boot a UEFI image on qemu-system-aarch64 -M virt under Debian's EDK2 (AAVMF) or U-Boot.

Under EDK2 (--firmware edk2, the default), three ways to start the image:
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

Under U-Boot (--firmware uboot --disk IMAGE [--append TEXT] [--script-line LINE ...]):
  \EFI\BOOT\BOOTAA64.EFI on a FAT disk. The harness stops the autoboot
  countdown and types, one line per prompt, "virtio scan", "fatload virtio
  0:0 ${kernel_addr_r} /EFI/BOOT/BOOTAA64.EFI", each --script-line, "setenv
  bootargs TEXT" (every character but letters and digits escaped with a
  backslash, so TEXT arrives as given) and "bootefi ${kernel_addr_r}
  ${fdtcontroladdr}". Each line must come back in U-Boot's echo as typed. An
  image that returns an error makes U-Boot print "## Application failed,
  r = N" (N the status without its error bit); the run ends when the prompt
  is back, with the same status names and exit status as under EDK2. A
  typed line holds at most 511 bytes (U-Boot drops the rest); TEXT may hold
  no tab or other control character.

Every console line is stamped with its arrival time; at the end the harness
prints how long the boot's phases took (firmware, image start to
decompression, decompression, then to the kernel's first line; the image's
markers need "efi=debug"), unless --no-phases is given.

The serial console is shown live, written to a log file (--log) and matched against
--expect. QEMU (and swtpm, with --tpm) is always ended when the run ends.

Exit status: 0 when QEMU powered off with status 0, --expect matched, or the
image's returned status was the one asked for with --expect-status (EFI_SUCCESS
when none was asked for); QEMU's own status when it failed; 3 when the image
returned another status, was refused, or the firmware refused its shell;
4 when QEMU ended before --expect matched; 5 when the
firmware took an exception (EDK2 then hangs, U-Boot resets: the run is ended
at once); 6 when U-Boot's echo of a typed line differed from it; 124 on
time-out; 2 for a usage or set-up error.

Importable: run(RunConfig(...)) returns a RunResult (see tests/e2e/). The
console parsing is in tools/firmware_console.py, QEMU's control in
tools/qemu_machine.py; this module names both for its callers.
"""

from __future__ import annotations

import argparse
import signal
import sys
from pathlib import Path

from firmware_console import (
    EFI_STATUS_VALUES, EXIT_EXPECT_MISSED, EXIT_FIRMWARE_FAULT, EXIT_IMAGE_STATUS, EXIT_OK, EXIT_TIMEOUT,
    EXIT_INPUT_GARBLED, EXIT_USAGE, ReturnedStatus, RunResult, status_name_from_shell, status_name_from_text,
    status_name_from_uboot)
from qemu_machine import (FIRMWARES, UBOOT_BOOTEFI_LINE, VARIABLE_STORES, RunConfig, SetupError, Trigger, run,
                          shell_script, uboot_commands, uboot_start_lines)

# The names callers use through this module (tests/e2e and other scripts).
__all__ = ["EFI_STATUS_VALUES", "EXIT_EXPECT_MISSED", "EXIT_FIRMWARE_FAULT", "EXIT_IMAGE_STATUS",
           "EXIT_INPUT_GARBLED", "EXIT_OK",
           "EXIT_TIMEOUT", "EXIT_USAGE", "ReturnedStatus", "RunConfig", "RunResult", "SetupError", "Trigger",
           "main", "parse_args", "run", "shell_script", "status_name_from_shell", "status_name_from_text",
           "status_name_from_uboot", "UBOOT_BOOTEFI_LINE", "uboot_commands", "uboot_start_lines"]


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
    p.add_argument("--firmware", choices=FIRMWARES, default="edk2",
                   help="edk2 (Debian's AAVMF, the default) or uboot (Debian's U-Boot: --disk only)")
    p.add_argument("--append", help="kernel mode: load options (-append); U-Boot: load options (bootargs)")
    p.add_argument("--initrd", type=Path, help="kernel mode: -initrd FILE")
    p.add_argument("--args", default="",
                   help="shell mode: text after fs0:\\karvo.efi, as the shell reads it (%% and ^ are special)")
    p.add_argument("--script-line", action="append", default=[], metavar="LINE",
                   help="shell mode: a further startup.nsh line; U-Boot: a prompt line typed before the image "
                   "is started (repeatable)")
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
    p.add_argument("--log", type=Path, default=None,
                   help="also write the console to this file (default: none; tools/boot.sh keeps one in its build folder)")
    p.add_argument("--quiet", action="store_true", help="do not copy the console to stdout")
    p.add_argument("--interactive", action="store_true",
                   help="give the terminal's input to the serial console")
    p.add_argument("--no-phases", action="store_true",
                   help="do not print the summary of the boot's phases (firmware, image, decompression, kernel)")
    a = p.parse_args(argv)

    mode, image = next((m, getattr(a, m)) for m in ("kernel", "disk", "shell") if getattr(a, m))
    if a.firmware == "uboot":
        if mode != "disk":
            p.error("--firmware uboot needs --disk (U-Boot loads the image from the disk at its prompt)")
        if a.initrd is not None or a.args or a.vars != "empty":
            p.error("--firmware uboot takes no --initrd, --args or --vars")
    elif a.append is not None and mode != "kernel":
        p.error("--append needs --kernel or --firmware uboot (use --args with --shell)")
    elif a.script_line and mode != "shell":
        p.error("--script-line needs --shell or --firmware uboot")
    if a.initrd is not None and mode != "kernel":
        p.error("--initrd needs --kernel")
    if a.args and mode != "shell":
        p.error("--args needs --shell")
    if a.expect_status and a.expect_status not in EFI_STATUS_VALUES:
        p.error(f"--expect-status: unknown status {a.expect_status}")
    extra = []
    for item in a.extra_file:
        src, _, dest = item.partition("=")
        extra.append((Path(src), dest or Path(src).name))
    return RunConfig(
        image=image, firmware=a.firmware, mode=mode, append=a.append, initrd=a.initrd, args=a.args,
        script_lines=a.script_line, extra_files=extra, variables=a.vars, devices=a.device,
        qemu_args=a.qemu_arg + passthrough, tpm=a.tpm, acpi_off=a.acpi_off, cpu=a.cpu,
        memory=a.memory, timeout=a.timeout, expect=a.expect, expect_status=a.expect_status,
        log=a.log if a.log is not None and str(a.log) not in ("", ".") else None, echo=not a.quiet,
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
