#!/usr/bin/env python3
"""Read TPM 2.0 PCR values from a running swtpm after QEMU has gone.

QEMU talks to swtpm through its control socket: it hands swtpm one end of a
socket pair (CMD_SET_DATAFD) and sends TPM commands over the other. When QEMU
is ended with SIGKILL, swtpm keeps running with its volatile state (the PCRs
the firmware and the image extended), provided it was started without
--terminate. This module then does what QEMU did: it connects to the control
socket, hands over a fresh socket pair and sends TPM2_PCR_Read.

Start swtpm for such a run with start_swtpm(dir) (no --terminate, no
--server), give QEMU
    -chardev socket,id=chrtpm,path=SOCK -tpmdev emulator,id=tpm0,chardev=chrtpm
    -device tpm-tis-device,tpmdev=tpm0
end QEMU with SIGKILL, then read_pcr(SOCK, index, bank) and stop_swtpm(proc).

    python3 tools/swtpm_pcr.py SOCK INDEX [sha1|sha256|sha384|sha512]

prints the PCR value as hex. Python 3 standard library only.
"""

from __future__ import annotations

import hashlib
import os
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

from child_process import end_process, find_tool, kill_at_parent_death

# TPM 2.0 algorithm identifiers of the hash banks this swtpm offers.
TPM_ALG_IDS = {"sha1": 0x0004, "sha256": 0x000B, "sha384": 0x000C, "sha512": 0x000D}
BANK_NAMES = {alg: name for name, alg in TPM_ALG_IDS.items()}
DIGEST_BYTES = {"sha1": 20, "sha256": 32, "sha384": 48, "sha512": 64}

TPM_ST_NO_SESSIONS = 0x8001
TPM_CC_PCR_READ = 0x0000017E
TPM_CC_GET_CAPABILITY = 0x0000017A
TPM_CAP_PCRS = 0x00000005
TPM_RC_SUCCESS = 0
TPM_RC_INITIALIZE = 0x00000100
TPM_RC_FAILURE = 0x00000101
PCR_COUNT = 24
PCR_SELECT_BYTES = 3

# swtpm control channel (swtpm's tpm_ioctl.h): commands are big-endian u32s.
CMD_SET_DATAFD = 16
TPM_RESPONSE_HEADER_BYTES = 10
TPM_RESPONSE_MAX_BYTES = 4096
IO_TIMEOUT_SECONDS = 5.0


class SwtpmError(Exception):
    """Any failure to reach swtpm or to read a PCR; the text says which."""


def _check_bank(bank: str) -> int:
    if bank not in TPM_ALG_IDS:
        raise SwtpmError(f"unknown PCR bank {bank!r} (known: {', '.join(TPM_ALG_IDS)})")
    return TPM_ALG_IDS[bank]


def _check_index(index: int) -> None:
    if not isinstance(index, int) or not 0 <= index < PCR_COUNT:
        raise SwtpmError(f"PCR index {index!r} out of range 0..{PCR_COUNT - 1}")


def expected_pcr(extends: list[bytes], bank: str = "sha256") -> bytes:
    """The PCR value after extending H(data) for each data in turn, starting
    from zeros: PCR = H(PCR || H(data)) with H the bank's hash."""
    _check_bank(bank)
    return expected_pcr_from_digests([hashlib.new(bank, data).digest() for data in extends], bank)


def expected_pcr_from_digests(digests: list[bytes], bank: str = "sha256") -> bytes:
    """The PCR value after extending each (already hashed) digest in turn,
    starting from zeros: PCR = H(PCR || digest)."""
    _check_bank(bank)
    value = bytes(DIGEST_BYTES[bank])
    for digest in digests:
        if len(digest) != DIGEST_BYTES[bank]:
            raise SwtpmError(f"{bank} digest must be {DIGEST_BYTES[bank]} bytes, got {len(digest)}")
        value = hashlib.new(bank, value + digest).digest()
    return value

# ------------------------------------------------------------ the channel


class TpmChannel:
    """A data channel to swtpm handed over through its control socket.
    Use as a context manager; send commands with transact()."""

    def __init__(self, ctrl_path: str | os.PathLike):
        self.ctrl_path = str(ctrl_path)
        self.ctrl: socket.socket | None = None
        self.data: socket.socket | None = None

    def __enter__(self) -> "TpmChannel":
        self.open()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def open(self) -> None:
        if not os.path.exists(self.ctrl_path):
            raise SwtpmError(f"swtpm control socket {self.ctrl_path} does not exist (is swtpm running?)")
        ctrl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        ctrl.settimeout(IO_TIMEOUT_SECONDS)
        try:
            ctrl.connect(self.ctrl_path)
        except OSError as error:
            ctrl.close()
            raise SwtpmError(f"cannot connect to swtpm control socket {self.ctrl_path}: {error}"
                             " (is swtpm running, and was it started without --terminate?)") from error
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            socket.send_fds(ctrl, [struct.pack(">I", CMD_SET_DATAFD)], [theirs.fileno()])
            reply = _recv_exact(ctrl, 4, "answer from swtpm to CMD_SET_DATAFD",
                                " (swtpm serves one control client at a time: is QEMU still running?)")
        except (OSError, SwtpmError) as error:
            ctrl.close()
            ours.close()
            theirs.close()
            if isinstance(error, SwtpmError):
                raise
            raise SwtpmError(f"CMD_SET_DATAFD on {self.ctrl_path} failed: {error}") from error
        # swtpm holds its own copy of the descriptor now.
        theirs.close()
        (result,) = struct.unpack(">I", reply)
        if result != TPM_RC_SUCCESS:
            ctrl.close()
            ours.close()
            raise SwtpmError(f"swtpm refused CMD_SET_DATAFD: result {result:#x}")
        ours.settimeout(IO_TIMEOUT_SECONDS)
        self.ctrl, self.data = ctrl, ours

    def close(self) -> None:
        for sock in (self.data, self.ctrl):
            if sock is not None:
                sock.close()
        self.ctrl = self.data = None

    def transact(self, command_code: int, parameters: bytes) -> bytes:
        """Sends one command without sessions; returns the response parameters
        (after the 10-byte header). Raises SwtpmError on a TPM error code."""
        if self.data is None:
            raise SwtpmError("TPM channel is not open")
        command = struct.pack(">HII", TPM_ST_NO_SESSIONS, TPM_RESPONSE_HEADER_BYTES + len(parameters),
                              command_code) + parameters
        try:
            self.data.sendall(command)
        except OSError as error:
            raise SwtpmError(f"sending TPM command {command_code:#x} failed: {error}") from error
        header = _recv_exact(self.data, TPM_RESPONSE_HEADER_BYTES, f"response to TPM command {command_code:#x}")
        _tag, size, code = struct.unpack(">HII", header)
        if not TPM_RESPONSE_HEADER_BYTES <= size <= TPM_RESPONSE_MAX_BYTES:
            raise SwtpmError(f"TPM response to {command_code:#x} has an impossible size {size}")
        body = _recv_exact(self.data, size - TPM_RESPONSE_HEADER_BYTES,
                           f"response to TPM command {command_code:#x}")
        if code == TPM_RC_INITIALIZE:
            raise SwtpmError("the TPM was never started (TPM2_Startup not run: did the firmware boot with it?)")
        if code == TPM_RC_FAILURE:
            raise SwtpmError("TPM_RC_FAILURE: swtpm's TPM was never initialised (no QEMU used it) or is in failure mode")
        if code != TPM_RC_SUCCESS:
            raise SwtpmError(f"TPM command {command_code:#x} failed with response code {code:#x}")
        return body


def _recv_exact(sock: socket.socket, count: int, what: str, timeout_hint: str = "") -> bytes:
    data = bytearray()
    while len(data) < count:
        try:
            chunk = sock.recv(count - len(data))
        except socket.timeout as error:
            raise SwtpmError(f"no {what} within {IO_TIMEOUT_SECONDS:g} s{timeout_hint}") from error
        except OSError as error:
            raise SwtpmError(f"reading {what} failed: {error}") from error
        if not chunk:
            raise SwtpmError(f"swtpm closed the connection during {what} ({len(data)} of {count} bytes)")
        data += chunk
    return bytes(data)

# ------------------------------------------------------- TPM structures


class _Reader:
    def __init__(self, data: bytes, what: str):
        self.data, self.pos, self.what = data, 0, what

    def take(self, count: int) -> bytes:
        if self.pos + count > len(self.data):
            raise SwtpmError(f"{self.what} is truncated ({len(self.data)} bytes)")
        out = self.data[self.pos:self.pos + count]
        self.pos += count
        return out

    def u8(self) -> int:
        return self.take(1)[0]

    def u16(self) -> int:
        return struct.unpack(">H", self.take(2))[0]

    def u32(self) -> int:
        return struct.unpack(">I", self.take(4))[0]

    def pcr_selections(self) -> list[tuple[int, bytes]]:
        """TPML_PCR_SELECTION as (hash algorithm, select bitmap) pairs."""
        return [(self.u16(), self.take(self.u8())) for _ in range(self.u32())]


def _selection(alg: int, indices: list[int]) -> bytes:
    bits = bytearray(PCR_SELECT_BYTES)
    for index in indices:
        bits[index // 8] |= 1 << (index % 8)
    return struct.pack(">IHB", 1, alg, PCR_SELECT_BYTES) + bytes(bits)


def _selected(bitmap: bytes) -> list[int]:
    return [i for i in range(len(bitmap) * 8) if bitmap[i // 8] & (1 << (i % 8))]


def active_banks(channel: TpmChannel) -> list[str]:
    """Names of the hash banks with at least one PCR allocated."""
    body = _Reader(channel.transact(TPM_CC_GET_CAPABILITY, struct.pack(">III", TPM_CAP_PCRS, 0, 1)),
                   "TPM2_GetCapability(TPM_CAP_PCRS) response")
    body.u8()  # moreData
    if body.u32() != TPM_CAP_PCRS:
        raise SwtpmError("TPM2_GetCapability answered with another capability")
    return [BANK_NAMES.get(alg, f"alg-{alg:#06x}") for alg, bitmap in body.pcr_selections() if any(bitmap)]


def pcr_read(channel: TpmChannel, index: int, bank: str = "sha256") -> bytes:
    """One PCR through an open channel."""
    _check_index(index)
    alg = _check_bank(bank)
    body = _Reader(channel.transact(TPM_CC_PCR_READ, _selection(alg, [index])), "TPM2_PCR_Read response")
    body.u32()  # pcrUpdateCounter
    selections = body.pcr_selections()
    digests = [body.take(body.u16()) for _ in range(body.u32())]
    returned = [(a, i) for a, bitmap in selections for i in _selected(bitmap)]
    if not returned:
        banks = active_banks(channel)
        raise SwtpmError(f"PCR {index} of bank {bank} is not allocated (active banks: {', '.join(banks) or 'none'})")
    if returned != [(alg, index)] or len(digests) != 1:
        raise SwtpmError(f"TPM2_PCR_Read returned {returned} with {len(digests)} digests"
                         f" for PCR {index} of {bank}")
    if len(digests[0]) != DIGEST_BYTES[bank]:
        raise SwtpmError(f"{bank} PCR {index} came back {len(digests[0])} bytes long")
    return digests[0]


def read_pcr(ctrl_path: str | os.PathLike, index: int, bank: str = "sha256") -> bytes:
    """The value of PCR index in bank, read from the swtpm whose control
    socket is ctrl_path (QEMU must have ended: swtpm serves one data channel)."""
    _check_index(index)
    _check_bank(bank)
    with TpmChannel(ctrl_path) as channel:
        return pcr_read(channel, index, bank)


def read_pcrs(ctrl_path: str | os.PathLike, indices: list[int], banks: list[str]) -> dict[tuple[str, int], bytes]:
    """Several PCRs over one channel: {(bank, index): value}."""
    with TpmChannel(ctrl_path) as channel:
        return {(bank, index): pcr_read(channel, index, bank) for bank in banks for index in indices}

# ------------------------------------------------------ running swtpm


def _swtpm_binary() -> str:
    found = find_tool("swtpm")
    if not found:
        raise SwtpmError("swtpm not found (tools/setup.sh installs it)")
    return found


def start_swtpm(directory: str | os.PathLike, timeout: float = 10.0) -> tuple[subprocess.Popen, Path]:
    """Starts a TPM 2.0 swtpm keeping its state in directory (created if
    needed) and returns (process, control socket path). It keeps running when
    QEMU goes away, so its PCRs can be read afterwards; end it with
    stop_swtpm()."""
    state = Path(directory)
    state.mkdir(parents=True, exist_ok=True)
    sock = state / "sock"
    if sock.exists():
        sock.unlink()
    log = state / "swtpm.log"
    proc = subprocess.Popen(
        [_swtpm_binary(), "socket", "--tpm2", "--tpmstate", f"dir={state}",
         "--ctrl", f"type=unixio,path={sock}", "--log", f"file={log}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        preexec_fn=kill_at_parent_death)
    deadline = time.monotonic() + timeout
    while not sock.exists():
        if proc.poll() is not None:
            err = proc.stderr.read().decode(errors="replace").strip() if proc.stderr else ""
            raise SwtpmError(f"swtpm exited with status {proc.returncode} at start: {err or 'no message'}")
        if time.monotonic() > deadline:
            stop_swtpm(proc)
            raise SwtpmError(f"swtpm did not create {sock} within {timeout:g} s")
        time.sleep(0.02)
    return proc, sock


def stop_swtpm(proc: subprocess.Popen | None, grace: float = 3.0) -> int | None:
    """Ends swtpm (SIGTERM, then SIGKILL after grace seconds); returns its status."""
    status = end_process(proc, grace)
    if proc is not None and proc.stderr:
        proc.stderr.close()
    return status


# ------------------------------------------------------------------ CLI


def main(argv: list[str]) -> int:
    if len(argv) not in (2, 3) or argv[0] in ("-h", "--help"):
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        print("usage: swtpm_pcr.py SOCK INDEX [sha1|sha256|sha384|sha512]", file=sys.stderr)
        return 2
    try:
        index = int(argv[1], 0)
    except ValueError:
        print(f"swtpm_pcr: PCR index {argv[1]!r} is not a number", file=sys.stderr)
        return 2
    bank = argv[2] if len(argv) == 3 else "sha256"
    try:
        print(read_pcr(argv[0], index, bank).hex())
    except SwtpmError as error:
        print(f"swtpm_pcr: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
