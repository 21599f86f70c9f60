"""Helper processes of the test tools (QEMU, swtpm): finding them, tying
their life to the test that started them, and ending them.

Python 3 standard library only.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess


def find_tool(tool: str) -> str | None:
    """The path of a program, also where Debian keeps administrator tools
    (mkfs.vfat, swtpm) outside an ordinary user's PATH; None when missing."""
    return shutil.which(tool) or shutil.which(tool, path="/usr/sbin:/sbin")


def kill_at_parent_death() -> None:
    """preexec_fn for helper processes (swtpm, QEMU): they must not outlive
    the test that started them, even a SIGKILLed one (PR_SET_PDEATHSIG)."""
    os.setsid()
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


def end_process(proc: subprocess.Popen | None, grace: float = 3.0) -> int | None:
    """Ends proc (SIGTERM, then SIGKILL after grace seconds); returns its status."""
    if proc is None:
        return None
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode
