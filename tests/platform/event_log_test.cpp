/*
 * Tests how TCG event-log entries are sized and how a copy of the firmware's measurement log is
 * published as a configuration table, all against a fake firmware that records every boot-service
 * call. Table-driven cases build logs with the fake builder and place them behind a fake TCG2 or
 * CC measurement protocol, with an optional final-events table. They then run
 * efi_publish_measurement_log and check which log formats were asked for, that nothing was
 * printed, and the installed record's format, length, overlap and bytes. One test maps a log of
 * exactly the copy's upper bound in front of a guard page. Fault cases make chosen firmware calls
 * fail and check that pool memory and tables are released.
 */
#include "platform/event_log.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fake_firmware/event_log_builder.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_tcg.h"

namespace service = fake::service;

// Every log and final-events table below lies in a host block of exactly its
// bytes, so AddressSanitizer fails any case that reads outside them: the
// hostile logs prove that no count or size in them leads a read astray.

namespace {

using fake::bytes;
using fake::digest;

// The only console text any case here expects, printed when the pool allocation for the log copy
// fails; every other case expects silence.
const std::string ALLOCATION_FAILED = "EFI stub: ERROR: Unable to allocate memory for event log\r\n";
// A spec ID table of SHA-256 (32 bytes) and SHA-384 (48 bytes); TWO_DIGESTS lists the same
// algorithms and sizes, in the same order, for an event's digests.
const std::vector<fake::algorithm_size> TWO_BANKS = {{TPM_ALG_SHA256, 32}, {TPM_ALG_SHA384, 48}};
const std::vector<digest> TWO_DIGESTS = {{TPM_ALG_SHA256, 32}, {TPM_ALG_SHA384, 48}};

// ---- tcg2_event_size ---------------------------------------------------------

struct sizing_case {
  const char *name;
  // Bytes of the header (spec ID) event, which the test places alone at the log start.
  bytes spec_id;
  bytes event;
  // Size tcg2_event_size must return, or 0 where the event or its header event must be refused.
  uint32_t expected;
};

class Tcg2EventSize : public testing::TestWithParam<sizing_case> {};

// Each byte string gets its own heap block of exactly its size, so a read past either trips
// AddressSanitizer. tcg2_event_size takes the event first and the log start second, and sizes the
// digests from the header event found there.
TEST_P(Tcg2EventSize, SizesFromTheSpecIdDigestTable) {
  const sizing_case &c = GetParam();
  fake::firmware fw;
  // Separate exact blocks: the log start holds only the header event.
  auto log = std::make_unique<uint8_t[]>(c.spec_id.size());
  std::memcpy(log.get(), c.spec_id.data(), c.spec_id.size());
  auto event = std::make_unique<uint8_t[]>(c.event.size());
  std::memcpy(event.get(), c.event.data(), c.event.size());
  EXPECT_EQ(tcg2_event_size(event.get(), log.get()), c.expected);
}

// Returns the two-bank header event with patch written over it at offset. Offsets follow the TCG
// 1.2 layout the header event uses: PCRIndex at 0, EventType at 4, a 20-byte digest from 8,
// EventSize at 28, and the event data, starting with its signature, at 32.
bytes spec_id_with(size_t offset, bytes patch) {
  bytes spec = fake::spec_id_event(TWO_BANKS);
  std::memcpy(spec.data() + offset, patch.data(), patch.size());
  return spec;
}

// Ten bytes of event data: the trailing 10 in most expected sizes below.
const bytes TAG_DATA = fake::text_bytes("0123456789");

// count banks of SHA-256, as a table and as an event's digests.
std::vector<fake::algorithm_size> sha256_banks(size_t count) {
  return std::vector<fake::algorithm_size>(count, {TPM_ALG_SHA256, 32});
}
std::vector<digest> sha256_digests(size_t count) { return std::vector<digest>(count, {TPM_ALG_SHA256, 32}); }

// An expected size adds 12 bytes of PCRIndex, EventType and digest count, then 2 bytes of
// algorithm ID per digest plus the table's size for that algorithm, then 4 bytes of EventSize and
// the data. TwoDigests32And48 is 12 + 34 + 50 + 4 + 10 = 110. Digest order need not match the
// table, and a repeated algorithm takes the table's first size. A 0 is expected for an unknown
// algorithm, a count differing from the table's, zero type with zero size, an invalid or truncated
// header event, more than 16 table entries, or a 0xffff digest size.
const sizing_case SIZING_CASES[] = {
    {"TwoDigests32And48", fake::spec_id_event(TWO_BANKS), fake::pcr_event2(9, 6, TWO_DIGESTS, TAG_DATA),
     12 + (2 + 32) + (2 + 48) + 4 + 10},
    {"DigestsInOtherOrderThanTable", fake::spec_id_event(TWO_BANKS),
     fake::pcr_event2(9, 6, {{TPM_ALG_SHA384, 48}, {TPM_ALG_SHA256, 32}}, TAG_DATA), 12 + 50 + 34 + 4 + 10},
    {"FirstTableEntryOfAnAlgorithmWins",
     fake::spec_id_event({{TPM_ALG_SHA256, 32}, {TPM_ALG_SHA256, 48}}),
     fake::pcr_event2(9, 6, {{TPM_ALG_SHA256, 32}, {TPM_ALG_SHA256, 32}}, TAG_DATA), 12 + 34 + 34 + 4 + 10},
    {"UnknownAlgorithm", fake::spec_id_event(TWO_BANKS),
     fake::pcr_event2(9, 6, {{TPM_ALG_SHA256, 32}, {TPM_ALG_SHA512, 64}}, TAG_DATA), 0},
    {"CountBelowNumberOfAlgorithms", fake::spec_id_event(TWO_BANKS),
     fake::pcr_event2(9, 6, {{TPM_ALG_SHA256, 32}}, TAG_DATA), 0},
    {"CountAboveNumberOfAlgorithms", fake::spec_id_event(TWO_BANKS),
     fake::pcr_event2(9, 6, TWO_DIGESTS, TAG_DATA, 3), 0},
    {"HugeCount", fake::spec_id_event(TWO_BANKS), fake::pcr_event2(9, 6, TWO_DIGESTS, TAG_DATA, 0xffffffff), 0},
    {"TypeZeroSizeZero", fake::spec_id_event(TWO_BANKS), fake::pcr_event2(9, 0, TWO_DIGESTS, {}), 0},
    {"TypeZeroSizeOne", fake::spec_id_event(TWO_BANKS), fake::pcr_event2(9, 0, TWO_DIGESTS, {0x41}),
     12 + 34 + 50 + 4 + 1},
    {"TypeSetSizeZero", fake::spec_id_event(TWO_BANKS), fake::pcr_event2(9, 1, TWO_DIGESTS, {}), 12 + 34 + 50 + 4},
    {"SpecIdPcrIndexNotZero", spec_id_with(0, {1}), fake::pcr_event2(9, 6, TWO_DIGESTS, TAG_DATA), 0},
    {"SpecIdTypeNotNoAction", spec_id_with(4, {4}), fake::pcr_event2(9, 6, TWO_DIGESTS, TAG_DATA), 0},
    {"SpecIdDigestByteSet", spec_id_with(8 + 19, {1}), fake::pcr_event2(9, 6, TWO_DIGESTS, TAG_DATA), 0},
    {"SpecIdSignature02", spec_id_with(32 + 13, {'2'}), fake::pcr_event2(9, 6, TWO_DIGESTS, TAG_DATA), 0},
    {"SpecIdSignatureWithoutNul", spec_id_with(32 + 15, {'!'}), fake::pcr_event2(9, 6, TWO_DIGESTS, TAG_DATA), 0},
    {"SpecIdNoAlgorithms", fake::spec_id_event({}), fake::pcr_event2(9, 6, {}, TAG_DATA, 0), 0},
    // Hostile tables: counts and sizes that would lead reads out of them.
    {"SpecIdHugeNumberOfAlgorithms", fake::spec_id_event(TWO_BANKS, 0x40000000),
     fake::pcr_event2(9, 6, TWO_DIGESTS, TAG_DATA, 0x40000000), 0},
    {"SpecIdTableRunsPastItsEvent", fake::spec_id_event(TWO_BANKS, 3),
     fake::pcr_event2(9, 6, TWO_DIGESTS, TAG_DATA, 3), 0},
    {"SpecIdEventSizeShort", fake::spec_id_event(TWO_BANKS, std::nullopt, 20),
     fake::pcr_event2(9, 6, TWO_DIGESTS, TAG_DATA), 0},
    {"SpecIdDigestSizeBeyondAnyTpm", fake::spec_id_event({{TPM_ALG_SHA256, 0xffff}, {TPM_ALG_SHA384, 48}}),
     fake::pcr_event2(9, 6, TWO_DIGESTS, TAG_DATA), 0},
    // A table that fits its event but lists more banks than any TPM has.
    {"SpecIdSixteenAlgorithms", fake::spec_id_event(sha256_banks(16)),
     fake::pcr_event2(9, 6, sha256_digests(16), TAG_DATA), 12 + 16 * 34 + 4 + 10},
    {"SpecIdSeventeenAlgorithms", fake::spec_id_event(sha256_banks(17)),
     fake::pcr_event2(9, 6, sha256_digests(17), TAG_DATA), 0},
    {"SpecIdLargestDigest", fake::spec_id_event({{TPM_ALG_SHA512, 64}}),
     fake::pcr_event2(9, 6, {{TPM_ALG_SHA512, 64}}, TAG_DATA), 12 + 66 + 4 + 10},
};

// Names each instance after its case, for example Cases/Tcg2EventSize.HugeCount, so a failure
// points at its row.
INSTANTIATE_TEST_SUITE_P(Cases, Tcg2EventSize, testing::ValuesIn(SIZING_CASES),
                         [](const testing::TestParamInfo<sizing_case> &info) { return info.param.name; });

// ---- efi_publish_measurement_log ----------------------------------------------

enum class protocols { none, tcg2, cc, both };

// How one log format answers GetEventLog, applied by set_log; with both fields at their defaults
// the format is never configured.
struct log_setup {
  std::optional<fake::built_log> log;  // none: the format is refused
  bool null_location = false;          // the call succeeds with location 0
};

// One publish scenario: the protocols present, what each log format answers, the final-events
// table, and the record the run must leave installed.
struct publish_case {
  const char *name;
  protocols present;
  log_setup format2;
  log_setup format1;          // TCG2 only
  std::optional<bytes> final_events;  // installed for the protocol that serves the log
  // Expected record (no table when !installed).
  bool installed;
  uint8_t format;
  size_t log_length;  // the first log_length bytes of the served log
  // Bytes at the end of the copy that the final-events table also holds; each 100-byte event
  // counted adds 100, so final3 over full gives 300.
  uint32_t overlap;
  // GetEventLog formats requested, in call order, using the TCG2 protocol's format values: 2 for
  // the TCG 2 format, 1 for TCG 1.2.
  std::vector<uint32_t> formats_asked;
};

// Event data for the last entry of count_last, which carries one digest fewer than LOG_BANKS
// lists.
const bytes TAG = fake::text_bytes("LOADED_IMAGE::LoadOptions");

// Two banks, so that an event of 100 bytes has room for 28 bytes of data.
const std::vector<fake::algorithm_size> LOG_BANKS = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}};
// One digest per bank of LOG_BANKS, so events built with it match the log's header event.
const std::vector<digest> LOG_DIGESTS = fake::digests_of(LOG_BANKS);

// A format-2 log: the header event, two firmware events and, last, events
// that the final-events table may also hold.
fake::built_log two_bank_log(std::vector<bytes> tail = {}) {
  const auto &digests = LOG_DIGESTS;
  std::vector<bytes> entries = {fake::spec_id_event(LOG_BANKS),
                                fake::pcr_event2(0, 8, digests, fake::text_bytes("crtm")),
                                fake::pcr_event2(7, 0x80000001, digests, bytes(40, 7))};
  entries.insert(entries.end(), tail.begin(), tail.end());
  return fake::log_of(entries);
}

// A format-2 event on the given PCR whose total size is 100 bytes, so each one the final-events
// table shares with the log adds exactly 100 to the overlap.
bytes event100(uint32_t pcr) { return fake::pcr_event2_of_size(pcr, LOG_DIGESTS, 100); }

// Distinct 100-byte events, differing only in PCR, used for log tails and final-events tables.
const bytes E1 = event100(9), E2 = event100(10), E3 = event100(11);
// Sized like E2 but with an algorithm the log does not know.
const bytes E2_UNKNOWN = fake::pcr_event2_of_size(10, {{TPM_ALG_SHA1, 20}, {TPM_ALG_SM3_256, 32}}, 100);

size_t length_of(const fake::built_log &log) { return log.data.size(); }
// Expected length when the copy ends just before the last entry; it dereferences last_entry, so it
// is only used on logs that have one.
size_t start_of_last(const fake::built_log &log) { return *log.last_entry; }

// Overrides the last-entry offset the firmware reports: nullopt reports none, and the cases pass
// SIZE_MAX - 99 to put the last entry before the first.
fake::built_log with_last_entry(fake::built_log log, std::optional<size_t> last) {
  log.last_entry = last;
  return log;
}

// A TCG 1.2 log of three events with no header event; its last entry is a 32-byte head plus 10
// bytes of data, hence start_of_last(f1) + 42 in Format1LastEventSize10.
fake::built_log format1_log() {
  return fake::log_of({fake::pcr_event(0, 8, fake::text_bytes("crtm")), fake::pcr_event(7, 1, bytes(30, 1)),
                       fake::pcr_event(9, 6, bytes(10, 2))});
}

// Built at run time, because expected lengths and offsets are taken from the logs built here.
std::vector<publish_case> publish_cases() {
  const fake::built_log full = two_bank_log({E1, E2, E3});
  // Header event only: every case using it expects a copy of length 0.
  const fake::built_log only_spec = fake::log_of({fake::spec_id_event(LOG_BANKS)});
  // Too short to hold all three events of final3, so only E1 can overlap.
  const fake::built_log spec_and_e1 = fake::log_of({fake::spec_id_event(LOG_BANKS), E1});
  // Last entries that tcg2_event_size refuses (an unknown algorithm, one digest fewer than the
  // table, zero type with zero size), so the copy must stop where each begins.
  const fake::built_log unknown_last = two_bank_log({E2_UNKNOWN});
  const fake::built_log count_last = two_bank_log({fake::pcr_event2(9, 6, {{TPM_ALG_SHA256, 32}}, TAG)});
  const fake::built_log zero_last = two_bank_log({fake::pcr_event2(9, 0, LOG_DIGESTS, {})});
  fake::built_log bad_spec = full;
  bad_spec.data[0] = 1;  // PCRIndex of the header event
  // A header event whose EventSize runs past the last entry.
  fake::built_log spec_past_last = full;
  // Bytes 28 and 29 are the low half of the header event's EventSize, which becomes at least
  // 0xffff.
  spec_past_last.data[28] = 0xff;
  spec_past_last.data[29] = 0xff;
  // Format-1 cases expect an overlap of 0 even where final3 is installed.
  const fake::built_log f1 = format1_log();
  // Holds the three trailing events of full, giving an overlap of 300 when full is served whole.
  const bytes final3 = fake::final_events_table({E1, E2, E3});
  // The TCG2 protocol is asked for format 1 only after format 2 yields no log; the CC protocol is
  // asked for format 2 alone.
  const std::vector<uint32_t> F2 = {2}, F2_F1 = {2, 1};

  // Overlap counts final-table events from the first, up to the table's count, and only while each
  // one can be sized and lies within the copy. Counts of 0, 0x80000003 and 0x100000000 count none,
  // 0x100000002 counts two (200 bytes), and 0x7fffffff still ends at a zero event. An unsizable or
  // zero-sized event ends the walk. An invalid header event, or one running past the last entry,
  // cuts the copy before that entry and drops the overlap.
  return {
      {"Tcg2Format2FinalTableThreeEvents", protocols::tcg2, {full}, {}, final3, true, 2, length_of(full), 300, F2},
      {"Tcg2Format2FinalSecondEventUnsizable", protocols::tcg2, {two_bank_log({E1, E2_UNKNOWN, E3})}, {},
       fake::final_events_table({E1, E2_UNKNOWN, E3}), true, 2, length_of(two_bank_log({E1, E2_UNKNOWN, E3})), 100, F2},
      {"Tcg2Format2NoFinalTable", protocols::tcg2, {full}, {}, std::nullopt, true, 2, length_of(full), 0, F2},
      {"FinalTableCountZero", protocols::tcg2, {full}, {}, fake::final_events_table({E1, E2, E3}, 0), true, 2,
       length_of(full), 0, F2},
      {"FinalTableCountNegativeIn32Bits", protocols::tcg2, {full}, {},
       fake::final_events_table({E1, E2, E3}, 0x80000003), true, 2, length_of(full), 0, F2},
      {"FinalTableCountOnlyInHighHalf", protocols::tcg2, {full}, {},
       fake::final_events_table({E1, E2, E3}, 0x100000000), true, 2, length_of(full), 0, F2},
      {"FinalTableCountLowHalfTaken", protocols::tcg2, {full}, {},
       fake::final_events_table({E1, E2, E3}, 0x100000002), true, 2, length_of(full), 200, F2},
      {"FinalTableHugeCountEndsAtZeroEvent", protocols::tcg2, {full}, {},
       fake::final_events_table({E1, E2, E3}, 0x7fffffff, 64), true, 2, length_of(full), 300, F2},
      {"FinalTableZeroSizedEventEndsWalk", protocols::tcg2, {full}, {},
       fake::final_events_table({E1, fake::pcr_event2(9, 0, LOG_DIGESTS, {}), E3}),
       true, 2, length_of(full), 100, F2},
      // Events that cannot lie in a copy of this length are not counted,
      // however many the table claims.
      {"FinalTableLargerThanTheCopy", protocols::tcg2, {only_spec}, {}, final3, true, 2, 0, 0, F2},
      {"FinalTableOutgrowsTheCopy", protocols::tcg2, {spec_and_e1}, {},
       fake::final_events_table({E1, E2, E3}, 0x7fffffff), true, 2, length_of(spec_and_e1), 100, F2},
      {"SpecIdEventAloneCopiesNothing", protocols::tcg2, {only_spec}, {}, std::nullopt, true, 2, 0, 0, F2},
      {"NoEntriesCopiesNothing", protocols::tcg2, {with_last_entry(full, std::nullopt)}, {}, final3, true, 2, 0, 0, F2},
      {"LastEntryUnknownAlgorithmCopyEndsBeforeIt", protocols::tcg2, {unknown_last}, {}, std::nullopt, true, 2,
       start_of_last(unknown_last), 0, F2},
      {"LastEntryWrongCountCopyEndsBeforeIt", protocols::tcg2, {count_last}, {}, std::nullopt, true, 2,
       start_of_last(count_last), 0, F2},
      {"LastEntryZeroSizedCopyEndsBeforeIt", protocols::tcg2, {zero_last}, {}, std::nullopt, true, 2,
       start_of_last(zero_last), 0, F2},
      {"NoValidSpecIdLastNotCountedNoOverlap", protocols::tcg2, {bad_spec}, {}, final3, true, 2,
       start_of_last(bad_spec), 0, F2},
      {"SpecIdRunsPastLastEntry", protocols::tcg2, {spec_past_last}, {}, final3, true, 2,
       start_of_last(spec_past_last), 0, F2},
      {"LastEntryBeforeFirstCopiesNothing", protocols::tcg2, {with_last_entry(full, SIZE_MAX - 99)}, {}, final3,
       true, 2, 0, 0, F2},
      {"Format2RefusedFormat1Copied", protocols::tcg2, {}, {f1}, final3, true, 1, length_of(f1), 0, F2_F1},
      {"Format2WithoutLogFormat1Copied", protocols::tcg2, {std::nullopt, true}, {f1}, std::nullopt, true, 1,
       length_of(f1), 0, F2_F1},
      {"Format1LastEventSize10", protocols::tcg2, {}, {f1}, std::nullopt, true, 1, start_of_last(f1) + 42, 0,
       F2_F1},
      {"Format1NoEntries", protocols::tcg2, {}, {with_last_entry(f1, std::nullopt)}, std::nullopt, true, 1, 0, 0,
       F2_F1},
      {"Format1LastBeforeFirstCopiesNothing", protocols::tcg2, {}, {with_last_entry(f1, SIZE_MAX - 99)}, std::nullopt,
       true, 1, 0, 0, F2_F1},
      {"BothFormatsRefused", protocols::tcg2, {}, {}, final3, false, 0, 0, 0, F2_F1},
      {"Format1WithoutLog", protocols::tcg2, {}, {std::nullopt, true}, std::nullopt, false, 0, 0, 0, F2_F1},
      {"CcOnly", protocols::cc, {full}, {}, final3, true, 2, length_of(full), 300, F2},
      {"CcRefused", protocols::cc, {}, {}, final3, false, 0, 0, 0, F2},
      {"CcWithoutLog", protocols::cc, {std::nullopt, true}, {}, std::nullopt, false, 0, 0, 0, F2},
      {"Tcg2PreferredOverCc", protocols::both, {full}, {}, final3, true, 2, length_of(full), 300, F2},
      {"NoProtocol", protocols::none, {}, {}, std::nullopt, false, 0, 0, 0, {}},
  };
}

// The null-location setup and the log setup are separate calls; a setup with neither leaves the
// format unconfigured.
void set_log(fake::event_log_source &source, uint32_t format, const log_setup &setup) {
  if (setup.null_location) source.set_event_log(format, {}, std::nullopt);
  if (setup.log) source.set_event_log(format, setup.log->data, setup.log->last_entry);
}

// Installs the protocols and logs a case describes on a fresh fake firmware and remembers which
// built log the copy must match. served points into the case's own data, which outlives the run.
struct publish_run {
  fake::firmware fw;
  std::optional<fake::tcg2_protocol> tcg2;
  std::optional<fake::cc_measurement_protocol> cc;
  const fake::built_log *served = nullptr;

  explicit publish_run(const publish_case &c) {
    if (c.present == protocols::tcg2 || c.present == protocols::both) tcg2.emplace(fw);
    if (c.present == protocols::cc || c.present == protocols::both) cc.emplace(fw);
    if (tcg2) {
      set_log(tcg2->event_logs, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, c.format2);
      set_log(tcg2->event_logs, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, c.format1);
      // The final-events table belongs to the protocol serving the log, which is the TCG2 one
      // whenever it exists.
      if (c.final_events) tcg2->set_final_events(fw, *c.final_events);
    }
    if (cc) {
      // A different log behind the CC protocol: taking it would show.
      if (tcg2) {
        cc->event_logs.set_event_log(EFI_CC_EVENT_LOG_FORMAT_TCG_2, format1_log().data, 0);
      } else {
        set_log(cc->event_logs, EFI_CC_EVENT_LOG_FORMAT_TCG_2, c.format2);
        if (c.final_events) cc->set_final_events(fw, *c.final_events);
      }
    }
    // served is the format-2 log only when the case expects format 2, and otherwise the format-1
    // log; cases that install nothing never read it.
    if (c.format2.log && c.format == 2) {
      served = &*c.format2.log;
    } else if (c.format1.log) {
      served = &*c.format1.log;
    }
  }
};

class PublishMeasurementLog : public testing::TestWithParam<publish_case> {};

TEST_P(PublishMeasurementLog, InstallsTheCopyOrNothingSilently) {
  const publish_case &c = GetParam();
  publish_run run(c);
  efi_publish_measurement_log();

  std::vector<uint32_t> asked;
  for (const auto &call : run.fw.calls_of(service::GetEventLog)) asked.push_back(call.event_log_format);
  EXPECT_EQ(asked, c.formats_asked);
  // No publish case expects console output, whether or not it installs a table.
  EXPECT_EQ(run.fw.console_text(), "");
  // With both protocols present, the CC protocol must not even be looked up.
  if (c.present == protocols::both) {
    for (const auto &call : run.fw.calls_of(service::LocateProtocol)) {
      EXPECT_NE(std::memcmp(&*call.guid, &EFI_CC_MEASUREMENT_PROTOCOL_GUID, sizeof(EFI_GUID)), 0);
    }
  }

  const auto *record =
      static_cast<const event_log_record *>(run.fw.configuration_table(KARVO_MEASUREMENT_LOG_TABLE_GUID));
  if (!c.installed) {
    EXPECT_EQ(record, nullptr);
    // With nothing installed, any pool block that was taken must have been freed again.
    EXPECT_EQ(run.fw.pool_blocks_held(), 0u);
    return;
  }
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(run.fw.tables_installed_by_image(), 1u);
  // The record and its log copy share a single pool block of ACPI reclaim memory, and the table
  // points at the block's start.
  ASSERT_EQ(run.fw.pool_blocks_held(), 1u);
  const fake::pool_block block = run.fw.pool_blocks()[0];
  EXPECT_EQ(block.address, static_cast<const void *>(record));
  EXPECT_EQ(block.type, EfiACPIReclaimMemory);
  EXPECT_EQ(record->log_format, c.format);
  EXPECT_EQ(record->log_length, c.log_length);
  EXPECT_EQ(record->overlap_bytes, c.overlap);
  // The block holds exactly the copied bytes plus EVENT_LOG_RECORD_EXTRA_BYTES.
  ASSERT_EQ(block.size, c.log_length + EVENT_LOG_RECORD_EXTRA_BYTES);
  ASSERT_NE(run.served, nullptr);
  // The copy must be a prefix of the served log, compared byte for byte.
  ASSERT_LE(c.log_length, run.served->data.size());
  EXPECT_EQ(bytes(record->log_data, record->log_data + c.log_length),
            bytes(run.served->data.begin(), run.served->data.begin() + long(c.log_length)));
  // The three bytes right after the copy must be zero.
  EXPECT_EQ(bytes(record->log_data + c.log_length, record->log_data + c.log_length + 3), bytes(3, 0));
  run.fw.allow_held_at_end();  // the installed copy is the kernel's
}

INSTANTIATE_TEST_SUITE_P(Cases, PublishMeasurementLog, testing::ValuesIn(publish_cases()),
                         [](const testing::TestParamInfo<publish_case> &info) { return info.param.name; });

// ---- the copy's upper bound ------------------------------------------------------

// A format-1 log at the start of a host region of exactly EVENT_LOG_MAX_BYTES
// (zero behind the log) with an inaccessible page behind it, so that any
// read past the bound faults. The last entry's EventSize makes it end
// past_bound bytes behind the region's end.
class max_length_log {
 public:
  // MAP_NORESERVE keeps the large, mostly zero region from reserving memory up front, and the page
  // after it becomes the PROT_NONE guard. On mmap failure base_ stays null, which the test asserts
  // on.
  explicit max_length_log(uint64_t past_bound) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *region = mmap(nullptr, EVENT_LOG_MAX_BYTES + page_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return;
    base_ = static_cast<uint8_t *>(region);
    mprotect(base_ + EVENT_LOG_MAX_BYTES, page_, PROT_NONE);
    // Read almost only as zeros: large pages make the whole copy far cheaper.
    madvise(base_, EVENT_LOG_MAX_BYTES, MADV_HUGEPAGE);
    const fake::built_log log = format1_log();
    std::memcpy(base_, log.data.data(), log.data.size());
    last_ = *log.last_entry;
    // Chosen so that the last entry's head plus data ends EVENT_LOG_MAX_BYTES + past_bound bytes
    // from the start: exactly at the bound for 0, and one byte past it for 1.
    const uint64_t event_size = EVENT_LOG_MAX_BYTES + past_bound - last_ - sizeof(TCG_PCR_EVENT);
    const auto size_field = static_cast<uint32_t>(event_size);
    // Only the last entry's EventSize changes; the log's other bytes stay as format1_log built
    // them, and the rest of the region stays zero.
    std::memcpy(base_ + last_ + offsetof(TCG_PCR_EVENT, EventSize), &size_field, sizeof(size_field));
  }
  ~max_length_log() {
    if (base_ != nullptr) munmap(base_, EVENT_LOG_MAX_BYTES + page_);
  }
  // Not copyable, so the mapping is unmapped exactly once.
  max_length_log(const max_length_log &) = delete;
  max_length_log &operator=(const max_length_log &) = delete;

  const uint8_t *data() const { return base_; }
  uint64_t last_entry_offset() const { return last_; }

 private:
  uint8_t *base_ = nullptr;
  size_t page_ = 0;
  uint64_t last_ = 0;
};

// An entry ending exactly at the bound is copied whole, giving a copy of EVENT_LOG_MAX_BYTES; one
// byte further makes the copy end where that entry begins.
TEST(InstallLogCopy, Format1LastEntryEndingAtTheBound_CopiedWholeOneByteMoreEndsWhereItBegins) {
  const struct {
    uint64_t past_bound;
    bool whole;
  } cases[] = {{0, true}, {1, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.past_bound);
    const max_length_log log(c.past_bound);
    ASSERT_NE(log.data(), nullptr);
    fake::firmware fw;
    const auto first = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(log.data());
    // Called directly with the address of the log start and the address of its last entry.
    efi_install_log_copy(EVENT_LOG_FORMAT_TCG_1_2, first, first + log.last_entry_offset(), nullptr);
    const auto *record = static_cast<const event_log_record *>(fw.configuration_table(KARVO_MEASUREMENT_LOG_TABLE_GUID));
    ASSERT_NE(record, nullptr);
    const uint64_t expected = c.whole ? EVENT_LOG_MAX_BYTES : log.last_entry_offset();
    EXPECT_EQ(record->log_length, expected);
    EXPECT_EQ(record->log_format, EVENT_LOG_FORMAT_TCG_1_2);
    // The entries ahead of the last one, and the last one's head when it is copied.
    const uint64_t compared =
        std::min<uint64_t>(record->log_length, log.last_entry_offset() + (c.whole ? sizeof(TCG_PCR_EVENT) : 0));
    EXPECT_EQ(std::memcmp(record->log_data, log.data(), compared), 0);
    // The pool block is sized from the copied length, not from the region.
    EXPECT_EQ(fw.pool_blocks()[0].size, expected + EVENT_LOG_RECORD_EXTRA_BYTES);
    EXPECT_EQ(fw.pool_blocks_held(), 1u);
    EXPECT_EQ(fw.tables_installed_by_image(), 1u);
    fw.allow_held_at_end();  // the installed copy is the kernel's
  }
}

// ---- failures -------------------------------------------------------------------

struct fault_case {
  const char *name;
  const char *service;
  // The 1-based number of the first call of that service to fail.
  uint64_t ordinal;
  uint64_t calls_failing;  // this many calls from ordinal on
  EFI_STATUS injected;
  std::string console;
  bool installed;
  std::vector<uint32_t> formats_asked;
};

class PublishMeasurementLogFault : public testing::TestWithParam<fault_case> {};

// Serves a valid format-2 log and a format-1 log behind TCG2, injects the failures, then checks
// that the run holds either one table and its one block, or none of either.
TEST_P(PublishMeasurementLogFault, ReleasesEverythingItTook) {
  const fault_case &c = GetParam();
  fake::firmware fw;
  fake::tcg2_protocol tcg2(fw);
  const fake::built_log log = two_bank_log({E1});
  tcg2.event_logs.set_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log.data, log.last_entry);
  const fake::built_log f1 = format1_log();
  tcg2.event_logs.set_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, f1.data, f1.last_entry);
  for (uint64_t i = 0; i < c.calls_failing; ++i) fw.fail_call(c.service, c.ordinal + i, c.injected);
  efi_publish_measurement_log();

  EXPECT_EQ(fw.console_text(), c.console);
  std::vector<uint32_t> asked;
  for (const auto &call : fw.calls_of(service::GetEventLog)) asked.push_back(call.event_log_format);
  EXPECT_EQ(asked, c.formats_asked);
  const auto *record = static_cast<const event_log_record *>(fw.configuration_table(KARVO_MEASUREMENT_LOG_TABLE_GUID));
  EXPECT_EQ(record != nullptr, c.installed);
  EXPECT_EQ(fw.pool_blocks_held(), c.installed ? 1u : 0u);
  EXPECT_EQ(fw.tables_installed_by_image(), c.installed ? 1u : 0u);
  if (c.installed) {
    // Format2DeviceError is the only installing case, and it copies the format-1 log.
    EXPECT_EQ(record->log_format, 1);
    fw.allow_held_at_end();  // the installed copy is the kernel's
  }
}

// A failed format-2 GetEventLog falls back to format 1 just as a refusal does, while a failure
// after format 2 is obtained asks for nothing more. Only the allocation failure prints, and a
// failed install frees the block silently.
const fault_case FAULT_CASES[] = {
    // Neither protocol is found then (the CC lookup fails the same way).
    {"LocateProtocolFails", service::LocateProtocol, 1, 2, EFI_DEVICE_ERROR, "", false, {}},
    {"Format2DeviceError", service::GetEventLog, 1, 1, EFI_DEVICE_ERROR, "", true, {2, 1}},
    {"BothFormatsFail", service::GetEventLog, 1, 2, EFI_DEVICE_ERROR, "", false, {2, 1}},
    {"AllocatePoolFails", service::AllocatePool, 1, 1, EFI_OUT_OF_RESOURCES, ALLOCATION_FAILED, false, {2}},
    {"InstallFailsBlockFreedSilently", service::InstallConfigurationTable, 1, 1, EFI_OUT_OF_RESOURCES, "", false, {2}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PublishMeasurementLogFault, testing::ValuesIn(FAULT_CASES),
                         [](const testing::TestParamInfo<fault_case> &info) { return info.param.name; });

}  // namespace
