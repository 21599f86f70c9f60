"""The measured-boot event log on the real firmware: with a TPM (swtpm) the
test kernel finds the image's copy of the log through the configuration
table and parses it (see test_kernel/README.md for the "event-log..." and
"final-events..." lines); the load options reach PCR 9 in every bank; without
a TPM there is no table and nothing is said about it."""

import hashlib
import re
import struct
import tempfile
import unittest

from e2e_support import assert_nothing_left_running, boot, required_path, stub_lines, utf16_load_options

import kernel_report  # tools/, put on the path by e2e_support
import swtpm_pcr  # tools/, put on the path by e2e_support

EVENT_LOG_TABLE = "b7799cb0-eca2-4943-9667-1fae07b747fa"
TCG2_FINAL_EVENTS_TABLE = "1e2ed096-30e2-4254-bd89-863bbef82325"
KERNEL_DONE = r"^karvo-test-kernel: done"

LOAD_OPTIONS_PCR = 9
EV_EVENT_TAG = 6
LOAD_OPTIONS_TAG = 0x8F3B22ED
LOAD_OPTIONS_DESCRIPTION = b"LOADED_IMAGE::LoadOptions\0"
PCR_BANKS = ("sha1", "sha256", "sha384", "sha512")
# The header event's table as this TPM's banks give it: algorithm -> digest bytes.
QEMU_TPM_ALGORITHMS = "0x4:20,0xb:32,0xc:48,0xd:64"

# The kernel waits at its report's end: the run is ended there, before a
# clean power-off would end the TPM's state with QEMU.
APPEND = "efi=debug nokaslr root=/dev/vda2 event-log-case karvo-test.hold-power-off"
FINAL_EVENT = re.compile(r"^(\d+) pcr=(\d+) type=0x([0-9a-f]+) bytes=(\d+) data=([0-9a-f]*)$")


def load_options_event_data() -> bytes:
    """The TCG_PCClientTaggedEvent the image logs with its load options."""
    return struct.pack("<II", LOAD_OPTIONS_TAG, len(LOAD_OPTIONS_DESCRIPTION)) + LOAD_OPTIONS_DESCRIPTION


def final_events(raw_console: str) -> list[dict]:
    events = []
    for line in kernel_report.report_lines(raw_console):
        key, _, value = line.partition("=")
        if key != "final-event":
            continue
        match = FINAL_EVENT.match(value)
        assert match, line
        events.append({"pcr": int(match[2]), "type": int(match[3], 16), "bytes": int(match[4]),
                       "data": bytes.fromhex(match[5])})
    return events


class EventLogChecks:
    """A boot with a TPM whose PCRs are read after the run, and the checks of
    the log copy and PCR 9 that hold on every firmware; a mixin for the cases
    of each (unittest.TestCase subclasses, with self.image)."""

    def boot_with_tpm(self, **settings):
        """Boots to the test kernel with an swtpm that outlives QEMU (QEMU is
        ended with SIGKILL once the kernel's report is complete, so the TPM
        keeps its PCRs); gives the run, the report and PCR 9 of every bank."""
        with tempfile.TemporaryDirectory(prefix="karvo-tpm-") as state:
            swtpm, sock = swtpm_pcr.start_swtpm(state)
            try:
                result = boot(self, self.image, tpm_socket=sock, expect=KERNEL_DONE, **settings)
                with swtpm_pcr.TpmChannel(sock) as channel:
                    banks = swtpm_pcr.active_banks(channel)
                    pcrs = {bank: swtpm_pcr.pcr_read(channel, LOAD_OPTIONS_PCR, bank) for bank in PCR_BANKS}
            finally:
                swtpm_pcr.stop_swtpm(swtpm)
        assert_nothing_left_running(self, result)
        self.assertEqual(result.ended_by, "expect")
        report = kernel_report.parse(result.raw_console)
        self.assertTrue(report.get("start") and report.get("done"), "the kernel's report is missing")
        self.assertEqual(sorted(banks), sorted(PCR_BANKS))
        return result, report, pcrs

    def assert_copy_ends_with_the_load_options_event(self, result, report):
        self.assertEqual([line for line in stub_lines(result) if "ERROR" in line], [])
        guids = kernel_report.config_table_guids(report)
        self.assertEqual(guids.count(EVENT_LOG_TABLE), 1)
        self.assertIn(TCG2_FINAL_EVENTS_TABLE, guids)

        self.assertEqual(report["event-log"], "present")
        self.assertEqual(report["event-log-format"], "2")
        length = int(report["event-log-length"])
        self.assertGreater(length, 0)
        self.assertEqual(report["event-log-tail-zero"], "yes")
        # The header event first, then every event sizes up to the length
        # exactly.
        self.assertEqual(report["event-log-spec-id"], "first")
        self.assertEqual(report["event-log-algorithms"], QEMU_TPM_ALGORITHMS)
        self.assertEqual(report["event-log-sizing"], "ok")
        self.assertGreater(int(report["event-log-events"]), 2)
        # The load options were measured before the copy was taken: their
        # tagged event closes it.
        self.assertEqual(int(report["event-log-last-pcr"]), LOAD_OPTIONS_PCR)
        self.assertEqual(int(report["event-log-last-type"], 16), EV_EVENT_TAG)
        self.assertEqual(bytes.fromhex(report["event-log-last-data"]), load_options_event_data())

        # The overlap: the bytes of the events the final-events table already
        # held at the copy. The image's GetEventLog is the first on these
        # firmwares, so the table held none then; what it holds now came
        # later (at ExitBootServices and after) and lies outside the copy.
        overlap = int(report["event-log-overlap-bytes"])
        events = final_events(result.raw_console)
        self.assertEqual(report["final-events"], "present")
        self.assertEqual(int(report["final-events-count"]), len(events))
        self.assertEqual(int(report["final-events-sized"]), len(events))
        self.assertEqual(report["final-events-overlap-is-prefix"], "yes")
        self.assertEqual(report["final-events-overlap-matches-log-tail"], "yes")
        self.assertEqual(overlap, 0)
        for event in events:
            self.assertNotEqual(event["data"], load_options_event_data(), event)

    def assert_pcr9_holds_the_load_options_extend(self, pcrs, options: bytes):
        """PCR 9 holds one extend, of the load options, in every bank
        (computed independently); nothing else measured into it."""
        for bank in PCR_BANKS:
            with self.subTest(bank=bank):
                self.assertEqual(pcrs[bank].hex(), swtpm_pcr.expected_pcr([options], bank).hex())
                self.assertEqual(len(pcrs[bank]), hashlib.new(bank).digest_size)


class EventLogTest(EventLogChecks, unittest.TestCase):
    def setUp(self):
        self.image = required_path("KARVO_IMAGE_FILE")

    def test_with_tpm_kernel_parses_the_copy_ending_with_the_load_options_event(self):
        result, report, _ = self.boot_with_tpm(mode="kernel", append=APPEND)
        self.assert_copy_ends_with_the_load_options_event(result, report)

    def test_with_tpm_pcr9_holds_the_load_options_extend_in_every_bank(self):
        # No -initrd here: the load options are the only measurement into
        # PCR 9.
        _, report, pcrs = self.boot_with_tpm(mode="kernel", append=APPEND)
        self.assertEqual(report["event-log"], "present")
        self.assert_pcr9_holds_the_load_options_extend(pcrs, utf16_load_options(APPEND))

    def test_without_tpm_no_table_and_nothing_printed(self):
        result = boot(self, self.image, mode="kernel", append=APPEND)
        assert_nothing_left_running(self, result)
        self.assertEqual((result.ended_by, result.qemu_exit), ("qemu-exit", 0))
        report = kernel_report.parse(result.raw_console)
        self.assertTrue(report.get("start") and report.get("done"), "the kernel's report is missing")
        self.assertNotIn(EVENT_LOG_TABLE, kernel_report.config_table_guids(report))
        self.assertEqual(report["event-log"], "absent")
        self.assertEqual(report["final-events"], "absent")
        self.assertEqual([line for line in stub_lines(result) if "ERROR" in line or "WARNING" in line], [])
        self.assertFalse([line for line in stub_lines(result) if "event log" in line.lower()])


if __name__ == "__main__":
    unittest.main()
