"""The command line on the real firmware: the shell's words reach the image as
its command line, its boot options act (message levels, nokaslr), an
over-long line is cut at a blank, and the load options are measured into
PCR 9 of a TPM. (What the kernel receives is in test_handoff.py.)"""

import re
import tempfile
import unittest

from e2e_support import (assert_nothing_left_running, boot, boot_each, required_path, shell_line,
                         stub_lines, stub_lines_of, utf16_load_options)

import swtpm_pcr  # tools/, put on the path by e2e_support

DECOMPRESSING = "EFI stub: Decompressing Karvo Kernel..."
RNG_UNAVAILABLE = "EFI stub: EFI_RNG_PROTOCOL unavailable"
KASLR_DISABLED = "EFI stub: KASLR disabled on kernel command line"
TOO_LONG = re.compile(r"^EFI stub: ERROR: Command line is too long: truncated to (\d+) bytes$")
DECOMPRESSOR_ERROR = "EFI stub: ERROR: EFI decompressor: "

MAX_COMMAND_LINE_BYTES = 2047
# The command line's blanks (0xa0 is left out: the texts here are ASCII).
BLANKS = b"\t\n\v\f\r "

LOAD_OPTIONS_PCR = 9
FIRMWARE_CODE_PCR = 0
PCR_BANKS = ("sha1", "sha256", "sha384", "sha512")

# Once the image returned, the shell runs this line; the run is ended (QEMU
# SIGKILLed) when the shell starts it, well before startup.nsh would power
# the machine off cleanly and take the TPM's volatile state with it.
HOLD_LINE = "stall 60000000"
HOLD_STARTED = r"^\S*> stall "


def expected_cut(text: str) -> int:
    """Where the image cuts a command line longer than the limit: at the last
    blank outside double quotes among its first MAX_COMMAND_LINE_BYTES + 1
    bytes (a blank right at the limit still leaves a line that fits)."""
    encoded = text.encode("ascii")
    assert len(encoded) > MAX_COMMAND_LINE_BYTES, len(encoded)
    cut = 0
    inside_quotes = False
    for offset, byte in enumerate(encoded[:MAX_COMMAND_LINE_BYTES + 1]):
        if byte == ord('"'):
            inside_quotes = not inside_quotes
        elif not inside_quotes and byte in BLANKS:
            cut = offset
    return cut


def filler(start: int, length: int) -> str:
    """Words of uneven lengths, none of them an option of the image, making a
    text of exactly length bytes for a line whose text so far is start bytes
    long (the numbers keep offsets easy to find in a log)."""
    words = []
    used = 0
    index = 0
    while True:
        word = f"w{start + used}" + "x" * (index % 5)
        if used + len(word) + 1 > length:
            break
        words.append(word)
        used += len(word) + 1
        index += 1
    text = " ".join(words)
    return text + "y" * (length - len(text))


class InflateFailureChecks:
    """A mixin for cases that start the image whose payload is corrupted."""

    def assert_inflate_failed(self, lines: list[str], status) -> list[str]:
        """The image's lines before its two inflate errors, after which it
        returned EFI_DEVICE_ERROR."""
        self.assertGreaterEqual(len(lines), 2, lines)
        self.assertTrue(lines[-2].startswith(DECOMPRESSOR_ERROR), lines)
        self.assertEqual(lines[-1], DECOMPRESSOR_ERROR + "Decompression failed")
        self.assertIsNotNone(status, "the firmware did not report the image's status")
        self.assertEqual(status.name, "EFI_DEVICE_ERROR")
        return lines[:-2]


class CommandLineTest(InflateFailureChecks, unittest.TestCase):
    """The options act before the payload is inflated, so these cases start
    the image whose payload is corrupted: it reports, fails to inflate and
    returns, and several starts with different options share one boot."""

    def setUp(self):
        self.corrupt_image = required_path("KARVO_IMAGE_CORRUPT_FILE")

    def assert_returned(self, result, status_name: str):
        self.assertIsNotNone(result.returned_status, "the shell did not report the image's status")
        self.assertEqual(result.returned_status.name, status_name)

    def test_options_set_message_levels_and_kaslr(self):
        # The shell's words are the image's command line; "efi=debug" and
        # "quiet" set the level in command-line order; "nokaslr" is said at
        # information level. No RNG device: no EFI_RNG_PROTOCOL, said at
        # information level too.
        cases = [
            ("efi=debug", [DECOMPRESSING, RNG_UNAVAILABLE]),
            ("nokaslr efi=debug", [DECOMPRESSING, KASLR_DISABLED]),
            ("nokaslr", []),
            ("efi=debug quiet nokaslr", []),
            ("quiet efi=debug", [DECOMPRESSING, RNG_UNAVAILABLE]),
            # Errors still pass "quiet": only the inflate errors show.
            ("efi=debug quiet", []),
        ]
        result, starts = boot_each(self, self.corrupt_image, [args for args, _ in cases])
        assert_nothing_left_running(self, result)
        self.assertEqual(len(starts), len(cases))
        for (args, expected), (lines, status) in zip(cases, starts):
            with self.subTest(args=args):
                self.assertEqual(self.assert_inflate_failed(stub_lines_of(lines), status), expected)

    def test_rng_device_present_no_rng_unavailable_message(self):
        result, [(lines, status)] = boot_each(self, self.corrupt_image, ["efi=debug"],
                                              devices=["virtio-rng-pci"])
        assert_nothing_left_running(self, result)
        self.assertEqual(self.assert_inflate_failed(stub_lines_of(lines), status), [DECOMPRESSING])

    # Over-long command lines.

    def assert_cut_reported(self, lines: list[str], load_options: str) -> int:
        cut = expected_cut(load_options)
        reports = [TOO_LONG.match(line) for line in lines]
        reports = [match for match in reports if match]
        self.assertEqual(len(reports), 1, lines)
        self.assertEqual(int(reports[0][1]), cut)
        return cut

    def test_overlong_shell_lines_are_cut_at_last_blank_outside_quotes(self):
        head = "efi=debug "
        start = len(shell_line(head))
        # The last blank before the limit lands a few bytes short of it; the
        # nokaslr past the cut must be dropped with the rest.
        at_blank = head + filler(start, MAX_COMMAND_LINE_BYTES - start + 40) + " nokaslr"
        # Blanks inside quotes straddle the limit; the shell keeps the quotes
        # in the line it passes.
        quoted = 'note="' + " ".join(["ab"] * 20) + '"'
        in_quotes = head + filler(start, MAX_COMMAND_LINE_BYTES - start - 20) + " " + quoted + " tail"
        result, starts = boot_each(self, self.corrupt_image, [at_blank, in_quotes])
        assert_nothing_left_running(self, result)
        for args, (lines, status) in zip((at_blank, in_quotes), starts):
            with self.subTest(case="quotes" if args is in_quotes else "blank"):
                line = shell_line(args)
                stub = stub_lines_of(lines)
                cut = self.assert_cut_reported(stub, line)
                if args is at_blank:
                    self.assertLess(cut, MAX_COMMAND_LINE_BYTES)
                    self.assertGreater(line.index(" nokaslr"), cut)
                else:
                    self.assertEqual(cut, line.index(' note="'))
                self.assertEqual(self.assert_inflate_failed(stub, status)[1:], [DECOMPRESSING, RNG_UNAVAILABLE])

    def test_overlong_append_text_with_blank_at_limit_is_cut_to_limit(self):
        # Under QEMU's kernel loader the load options are the -append text as
        # given; the run ends on the message.
        text = filler(0, MAX_COMMAND_LINE_BYTES) + " " + filler(MAX_COMMAND_LINE_BYTES + 1, 30)
        self.assertEqual(text[MAX_COMMAND_LINE_BYTES], " ")
        result = boot(self, self.corrupt_image, mode="kernel", append=text, expect=TOO_LONG.pattern)
        assert_nothing_left_running(self, result)
        self.assertEqual(result.ended_by, "expect")
        self.assertEqual(self.assert_cut_reported(stub_lines(result), text), MAX_COMMAND_LINE_BYTES)

    # Measurement of the load options.

    def boot_with_tpm(self, image, **settings):
        """Runs with an swtpm that outlives QEMU (ended with SIGKILL), then
        reads PCR 0 and PCR 9 of every bank and the TPM's active banks."""
        with tempfile.TemporaryDirectory(prefix="karvo-tpm-") as state:
            swtpm, sock = swtpm_pcr.start_swtpm(state)
            try:
                result = boot(self, image, tpm_socket=sock, **settings)
                with swtpm_pcr.TpmChannel(sock) as channel:
                    banks = swtpm_pcr.active_banks(channel)
                    pcrs = {(bank, index): swtpm_pcr.pcr_read(channel, index, bank)
                            for bank in PCR_BANKS for index in (FIRMWARE_CODE_PCR, LOAD_OPTIONS_PCR)}
            finally:
                swtpm_pcr.stop_swtpm(swtpm)
        assert_nothing_left_running(self, result)
        self.assertEqual(sorted(banks), sorted(PCR_BANKS))
        # The firmware measured itself: the TPM was live and in use.
        for bank in PCR_BANKS:
            self.assertNotEqual(pcrs[bank, FIRMWARE_CODE_PCR], bytes(swtpm_pcr.DIGEST_BYTES[bank]), bank)
        return result, pcrs

    def assert_pcr9_holds_only(self, pcrs, load_options: bytes):
        for bank in PCR_BANKS:
            with self.subTest(bank=bank):
                self.assertEqual(pcrs[bank, LOAD_OPTIONS_PCR].hex(),
                                 swtpm_pcr.expected_pcr([load_options], bank).hex())

    def test_pcr9_stays_zero_when_image_does_not_run(self):
        # The harness's probe stands in for the image on the same path
        # through the shell; it measures nothing.
        args = "efi=debug 0"
        result, pcrs = self.boot_with_tpm(required_path("KARVO_E2E_PROBE"), mode="shell", args=args,
                                          script_lines=[HOLD_LINE], expect=HOLD_STARTED)
        self.assertEqual(result.ended_by, "expect")
        self.assertIn(f"probe: options [{shell_line(args)}]", result.lines)
        self.assert_returned(result, "EFI_SUCCESS")
        for bank in PCR_BANKS:
            self.assertEqual(pcrs[bank, LOAD_OPTIONS_PCR], bytes(swtpm_pcr.DIGEST_BYTES[bank]), bank)

    def test_shell_load_options_are_measured_into_pcr9(self):
        # The image measures before it inflates; the corrupted one returns
        # there, so the shell goes on to the line that holds the machine.
        args = "efi=debug nokaslr"
        result, pcrs = self.boot_with_tpm(self.corrupt_image, mode="shell", args=args,
                                          script_lines=[HOLD_LINE], expect=HOLD_STARTED)
        self.assertEqual(result.ended_by, "expect")
        self.assertEqual(stub_lines(result)[:2], [DECOMPRESSING, KASLR_DISABLED])
        self.assert_returned(result, "EFI_DEVICE_ERROR")
        self.assert_pcr9_holds_only(pcrs, utf16_load_options(shell_line(args)))

    def test_kernel_loader_load_options_are_measured_into_pcr9(self):
        text = "efi=debug nokaslr root=/dev/vda2"
        # The image measures before it decompresses; it is stopped there.
        result, pcrs = self.boot_with_tpm(self.corrupt_image, mode="kernel", append=text,
                                          expect="^" + re.escape(DECOMPRESSING) + "$")
        self.assertEqual(result.ended_by, "expect")
        self.assert_pcr9_holds_only(pcrs, utf16_load_options(text))


if __name__ == "__main__":
    unittest.main()
