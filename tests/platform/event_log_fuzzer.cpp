// Fuzzes the copy of the measured-boot event log with hostile format-1 and
// format-2 logs and final-events tables served by the fake firmware, against
// a sizing model written here from the rules of the copy.
//
// Input (bytes past the end read as 0):
//   byte 0  setup: TCG2 present, CC present, a format-2 log kept, a format-1
//           log kept (TCG2), a final-events table, the table published under
//           the other protocol's GUID, refused GetEventLog calls scribble on
//           their outputs, EventLogTruncated set
//   byte 1  faults: the first and the second GetEventLog (none, two errors, a
//           warning), AllocatePool fails, InstallConfigurationTable fails,
//           the format-2 log at location 0, the format-1 log at location 0
//   then    the format-2 log, the format-1 log and the final-events table,
//           each built from the builder's pieces with hostile counts, digest
//           sizes, EventSizes, last-entry positions and stray bytes (see
//           read_log and read_final_events)
//
// Properties: the GetEventLog formats asked; with a copy, one AllocatePool of
// EfiACPIReclaimMemory of log_length + 12 bytes, and the installed record's
// log_length, overlap_bytes, log_format, log bytes and zero tail as the model
// says; the allocation message and nothing else on the console; afterwards
// the record is the only pool block held, and none when it was not
// installed; no pages held. Each log and table lies in a host block of
// exactly its bytes, grown with zeros only as far as the model itself reads,
// so AddressSanitizer catches any read of the copy outside what the rules
// let it read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "tests/fake_firmware/event_log_builder.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_services.h"
#include "tests/fake_firmware/fake_tcg.h"
#include "tests/support/fuzz_input.h"

namespace {

namespace service = fake::service;

using fake::bytes;

const std::string ALLOCATION_FAILED = "EFI stub: ERROR: Unable to allocate memory for event log\r\n";
// A warning status (EFI_WARN_BUFFER_TOO_SMALL): not success either.
constexpr EFI_STATUS WARNING_STATUS = 4;
constexpr EFI_STATUS FAULTS[] = {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_UNSUPPORTED, WARNING_STATUS};
// Logs whose copy would need a bigger block than this are left out: the
// rules hold the same for them, and building them would only slow the run.
constexpr uint64_t LARGEST_BUILT_LOG = 1u << 20;

// ---- The model ------------------------------------------------------------------

// The rules of the copy: the longest log it takes (EVENT_LOG_MAX_BYTES),
// the header event it needs for format 2 and what bounds every event it sizes.
constexpr uint64_t LONGEST_COPY = EVENT_LOG_MAX_BYTES;
constexpr uint64_t PCR_EVENT_BYTES = 32;        // TCG_PCR_EVENT up to its event data
constexpr uint64_t SPEC_ID_FIXED_BYTES = 28;    // signature to numberOfAlgorithms
constexpr uint32_t MOST_ALGORITHMS = 16;
constexpr uint16_t LONGEST_DIGEST = 64;
constexpr uint32_t NO_ACTION = 3;
constexpr char SPEC_ID_SIGNATURE[16] = "Spec ID Event03";

// A block of firmware memory as the model reads it: zeros past its bytes,
// and the farthest byte read remembered, so that the block the fake serves
// can hold exactly what the model needed.
struct tracked_block {
  const bytes &data;
  uint64_t extent = 0;

  uint8_t at(uint64_t offset) {
    if (offset + 1 > extent) extent = offset + 1;
    return offset < data.size() ? data[offset] : 0;
  }
  uint16_t u16(uint64_t offset) { return static_cast<uint16_t>(at(offset) | at(offset + 1) << 8); }
  uint32_t u32(uint64_t offset) { return u16(offset) | static_cast<uint32_t>(u16(offset + 2)) << 16; }
  uint64_t u64(uint64_t offset) { return u32(offset) | static_cast<uint64_t>(u32(offset + 4)) << 32; }
};

struct algorithm_entry {
  uint16_t id;
  uint16_t digest_bytes;
};

// The digest table of the header event that opens a format-2 log; empty
// when the header is not valid.
std::vector<algorithm_entry> header_table(tracked_block &log, uint64_t room) {
  // The whole header event must lie in the room given.
  if (room < PCR_EVENT_BYTES) return {};
  if (log.u32(0) != 0 || log.u32(4) != NO_ACTION) return {};
  for (uint64_t i = 8; i < 28; ++i) {
    if (log.at(i) != 0) return {};
  }
  const uint64_t data_bytes = log.u32(28);
  if (PCR_EVENT_BYTES + data_bytes > room || data_bytes < SPEC_ID_FIXED_BYTES) return {};
  for (uint64_t i = 0; i < sizeof(SPEC_ID_SIGNATURE); ++i) {
    if (log.at(PCR_EVENT_BYTES + i) != static_cast<uint8_t>(SPEC_ID_SIGNATURE[i])) return {};
  }
  const uint64_t count = log.u32(PCR_EVENT_BYTES + 24);
  // The table lies inside the header's own data, with no more banks and no
  // longer digests than a TPM has.
  if (count == 0 || count > MOST_ALGORITHMS || SPEC_ID_FIXED_BYTES + 4 * count > data_bytes) return {};
  std::vector<algorithm_entry> table;
  for (uint64_t j = 0; j < count; ++j) {
    const uint64_t entry = PCR_EVENT_BYTES + SPEC_ID_FIXED_BYTES + 4 * j;
    table.push_back({log.u16(entry), log.u16(entry + 2)});
    if (table.back().digest_bytes > LONGEST_DIGEST) return {};
  }
  return table;
}

// Bytes of the TCG_PCR_EVENT2 at offset of block when it ends within room
// bytes of its start; 0 when it cannot be sized.
uint64_t event2_bytes(tracked_block &block, uint64_t offset, const std::vector<algorithm_entry> &table,
                      uint64_t room) {
  if (table.empty() || room < 12) return 0;
  if (block.u32(offset + 8) != table.size()) return 0;
  uint64_t end = 12;
  for (size_t i = 0; i < table.size(); ++i) {
    if (end + 2 > room) return 0;
    const uint16_t algorithm = block.u16(offset + end);
    std::optional<uint16_t> digest_bytes;
    for (const algorithm_entry &entry : table) {
      if (entry.id == algorithm) {
        digest_bytes = entry.digest_bytes;
        break;
      }
    }
    if (!digest_bytes) return 0;
    end += 2 + *digest_bytes;
    if (end > room) return 0;
  }
  if (end + 4 > room) return 0;
  const uint64_t data_bytes = block.u32(offset + end);
  if (data_bytes == 0 && block.u32(offset + 4) == 0) return 0;
  end += 4 + data_bytes;
  return end <= room ? end : 0;
}

// Bytes copied from a log whose last entry lies last_offset bytes from its
// first (none: no entries); the offset wraps below the first entry as an
// address does.
uint64_t model_log_length(tracked_block &log, uint8_t format, std::optional<uint64_t> last_offset) {
  if (!last_offset) return 0;
  const uint64_t distance = *last_offset;
  // A last entry before the first, or beyond the longest copy, holds nothing.
  if (distance > LONGEST_COPY) return 0;
  if (format == 1) {
    const uint64_t last_bytes = PCR_EVENT_BYTES + log.u32(distance + 28);
    return distance + last_bytes <= LONGEST_COPY ? distance + last_bytes : distance;
  }
  const std::vector<algorithm_entry> table = header_table(log, distance);
  return distance + event2_bytes(log, distance, table, LONGEST_COPY - distance);
}

// Bytes of the events the final-events table held that lie in the copy.
uint64_t model_overlap(tracked_block &log, uint64_t log_length, tracked_block *final_events) {
  if (final_events == nullptr) return 0;
  int32_t count = static_cast<int32_t>(static_cast<uint32_t>(final_events->u64(8)));
  const std::vector<algorithm_entry> table = header_table(log, log_length);
  uint64_t overlap = 0;
  uint64_t offset = 16;
  for (; count > 0; --count) {
    const uint64_t size = event2_bytes(*final_events, offset, table, log_length - overlap);
    if (size == 0) break;
    overlap += size;
    offset += size;
  }
  return overlap;
}

// ---- Building hostile logs -------------------------------------------------------

struct hostile_log {
  bytes data;
  std::optional<size_t> last_entry;          // as the fake hands it out (may wrap)
  std::vector<fake::algorithm_size> banks;   // of the header event as built
};

uint16_t algorithm_of(fuzz::input_reader &in, uint8_t pick) {
  static constexpr uint16_t KNOWN[] = {TPM_ALG_SHA1, TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512,
                                       TPM_ALG_SM3_256, 0x0000, 0xffff};
  return pick < 7 ? KNOWN[pick] : static_cast<uint16_t>(in.u32());
}

uint16_t digest_size_of(fuzz::input_reader &in, uint8_t pick) {
  static constexpr uint16_t SIZES[] = {20, 32, 48, 64, 65, 0, 1};
  return pick < 7 ? SIZES[pick] : static_cast<uint16_t>(in.u32());
}

bytes read_spec_id(fuzz::input_reader &in, std::vector<fake::algorithm_size> &banks) {
  const uint8_t entries = in.byte() % 20;
  for (uint8_t i = 0; i < entries; ++i) {
    const uint8_t pick = in.byte();
    const uint16_t id = algorithm_of(in, pick & 7);
    banks.push_back({id, digest_size_of(in, (pick >> 3) & 7)});
  }
  const uint8_t overrides = in.byte();
  std::optional<uint32_t> count;
  switch (overrides & 3) {
    case 1: count = in.byte(); break;
    case 2: count = in.u32(); break;
    case 3: count = static_cast<uint32_t>(banks.size() + 1); break;
    default: break;
  }
  std::optional<uint32_t> event_size;
  const uint32_t natural = static_cast<uint32_t>(SPEC_ID_FIXED_BYTES + 4 * banks.size() + 1);
  switch ((overrides >> 2) & 3) {
    case 1: event_size = natural - static_cast<uint32_t>(in.byte() % 8); break;
    case 2: event_size = natural + static_cast<uint32_t>(in.byte()); break;
    case 3: event_size = in.u32(); break;
    default: break;
  }
  return fake::spec_id_event(banks, count, event_size);
}

// A format-2 event over banks: digests as the table lists them, in another
// order, of other algorithms or lengths, with counts and EventSizes that lie.
bytes read_event2(fuzz::input_reader &in, const std::vector<fake::algorithm_size> &banks) {
  const uint8_t shape = in.byte();
  const uint8_t pcr = in.byte();
  const uint32_t type = (shape & 8) != 0 ? 0 : in.byte();
  std::vector<fake::digest> digests;
  std::optional<uint32_t> count;
  switch (shape & 3) {
    case 0: digests = fake::digests_of(banks); break;
    case 1:
      for (size_t i = 0; i < banks.size(); ++i) {
        const uint8_t pick = in.byte();
        if (pick < 0xf0) {
          const fake::algorithm_size &bank = banks[pick % banks.size()];
          digests.push_back({bank.id, bank.digest_size});
        } else {
          digests.push_back({algorithm_of(in, pick & 7), banks[i].digest_size});
        }
      }
      break;
    case 2:
      count = in.byte();
      for (uint32_t i = 0; i < *count && i < 20 && !banks.empty(); ++i) {
        digests.push_back({banks[i % banks.size()].id, banks[i % banks.size()].digest_size});
      }
      break;
    default:
      count = in.u32();
      digests = fake::digests_of(banks);
      break;
  }
  if ((shape & 4) != 0) {
    for (fake::digest &d : digests) d.length = static_cast<uint16_t>(in.byte() % 80);
  }
  // The table may claim digests of any length; the bytes written stay short.
  for (fake::digest &d : digests) d.length = std::min<uint16_t>(d.length, 96);
  const bytes data(in.byte() % 64, 0x5a);
  std::optional<uint32_t> event_size;
  switch ((shape >> 4) & 3) {
    case 1: event_size = static_cast<uint32_t>(static_cast<int64_t>(data.size()) + static_cast<int8_t>(in.byte()));
      break;
    case 2: event_size = in.u32(); break;
    case 3: event_size = 0; break;
    default: break;
  }
  return fake::pcr_event2(pcr, type, digests, data, count, event_size);
}

bytes read_event1(fuzz::input_reader &in) {
  const uint8_t shape = in.byte();
  const uint8_t pcr = in.byte();
  const uint8_t type = in.byte();
  bytes event = fake::pcr_event(pcr, type, bytes(in.byte() % 64, 0x11));
  uint32_t event_size = static_cast<uint32_t>(event.size() - PCR_EVENT_BYTES);
  switch (shape & 3) {
    case 1: event_size = static_cast<uint32_t>(static_cast<int64_t>(event_size) + static_cast<int8_t>(in.byte()));
      break;
    case 2: event_size = in.u32(); break;
    case 3: event_size = 0; break;
    default: break;
  }
  std::memcpy(event.data() + 28, &event_size, sizeof(event_size));
  return event;
}

// Stray bytes anywhere in block.
void scribble(fuzz::input_reader &in, bytes &block) {
  const uint8_t count = in.byte() % 4;
  for (uint8_t i = 0; i < count; ++i) {
    const uint32_t offset = in.u32();
    const uint8_t value = in.byte();
    if (!block.empty()) block[offset % block.size()] = value;
  }
}

hostile_log read_log(fuzz::input_reader &in, uint8_t format) {
  hostile_log log;
  std::vector<size_t> starts;
  if (format == 2) {
    starts.push_back(0);
    fake::append(log.data, read_spec_id(in, log.banks));
  }
  const uint8_t entries = in.byte() % 8;
  for (uint8_t i = 0; i < entries; ++i) {
    starts.push_back(log.data.size());
    fake::append(log.data, format == 2 ? read_event2(in, log.banks) : read_event1(in));
  }
  const uint8_t where = in.byte();
  const size_t size = log.data.size();
  switch (where & 7) {
    case 0: if (!starts.empty()) log.last_entry = starts.back(); break;
    case 1: if (!starts.empty()) log.last_entry = starts[in.byte() % starts.size()]; break;
    case 2: log.last_entry = size - std::min<size_t>(size, 1 + in.byte() % 48); break;  // near the end
    case 3: log.last_entry = size + in.byte() % 64; break;                             // at or past the end
    case 4: break;                                                                      // no entries
    case 5: log.last_entry = SIZE_MAX - in.byte(); break;                               // before the first
    case 6: log.last_entry = LONGEST_COPY + 1 + in.byte(); break;                       // past the longest copy
    default: log.last_entry = static_cast<uint16_t>(in.u32()); break;
  }
  scribble(in, log.data);
  return log;
}

bytes read_final_events(fuzz::input_reader &in, const std::vector<fake::algorithm_size> &banks) {
  std::vector<bytes> events(in.byte() % 6);
  for (bytes &event : events) event = read_event2(in, banks);
  const uint8_t shape = in.byte();
  std::optional<uint64_t> count;
  switch (shape & 3) {
    case 1: count = events.size() + 1 + in.byte() % 3; break;
    case 2: count = in.u64(); break;
    case 3: count = 0x7fffffff; break;
    default: break;
  }
  bytes table = fake::final_events_table(events, count, in.byte() % 64);
  if ((shape & 4) != 0) table.resize(1 + in.byte() % table.size());
  scribble(in, table);
  return table;
}

// ---- Refused calls that leave garbage behind ------------------------------------

decltype(EFI_TCG2_PROTOCOL::GetEventLog) real_tcg2_get_event_log = nullptr;
decltype(EFI_CC_MEASUREMENT_PROTOCOL::GetEventLog) real_cc_get_event_log = nullptr;
constexpr EFI_PHYSICAL_ADDRESS GARBAGE_ADDRESS = 0xdead0000f00du;

void leave_garbage(EFI_STATUS status, EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry) {
  if (status == EFI_SUCCESS) return;
  if (location != nullptr) *location = GARBAGE_ADDRESS;
  if (last_entry != nullptr) *last_entry = GARBAGE_ADDRESS + 64;
}

EFI_STATUS EFIAPI scribbling_tcg2_get_event_log(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT format,
                                                EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                                                BOOLEAN *truncated) {
  const EFI_STATUS status = real_tcg2_get_event_log(This, format, location, last_entry, truncated);
  leave_garbage(status, location, last_entry);
  return status;
}

EFI_STATUS EFIAPI scribbling_cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *This, EFI_CC_EVENT_LOG_FORMAT format,
                                              EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                                              BOOLEAN *truncated) {
  const EFI_STATUS status = real_cc_get_event_log(This, format, location, last_entry, truncated);
  leave_garbage(status, location, last_entry);
  return status;
}

// Grows block with zeros to at least size bytes.
void grow(bytes &block, uint64_t size) {
  if (block.size() < size) block.resize(size, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input_reader in{data, size};
  const uint8_t setup = in.byte();
  const bool tcg2_present = (setup & 1) != 0;
  const bool cc_present = (setup & 2) != 0;
  const bool format2_kept = (setup & 4) != 0;
  const bool format1_kept = (setup & 8) != 0;
  const bool final_present = (setup & 16) != 0;
  const bool final_elsewhere = (setup & 32) != 0;
  const bool refusals_scribble = (setup & 64) != 0;
  const bool truncated = (setup & 128) != 0;
  const uint8_t faults = in.byte();
  const EFI_STATUS first_fault = FAULTS[faults & 3];
  const EFI_STATUS second_fault = FAULTS[(faults >> 2) & 3];
  const bool allocation_fails = (faults & 16) != 0;
  const bool install_fails = (faults & 32) != 0;
  const bool format2_at_zero = (faults & 64) != 0;
  const bool format1_at_zero = (faults & 128) != 0;

  hostile_log format2 = read_log(in, 2);
  hostile_log format1 = read_log(in, 1);
  bytes final_events = read_final_events(in, format2.banks);

  // ---- The flow the rules give ------------------------------------------------------
  // A log is served at a non-zero location when it is kept and not empty.
  const bool format2_served = format2_kept && !format2_at_zero && !format2.data.empty();
  const bool format1_served = format1_kept && !format1_at_zero && !format1.data.empty();
  std::vector<uint32_t> formats_asked;
  hostile_log *copied = nullptr;
  uint8_t copied_format = 0;
  bool final_used = false;
  if (tcg2_present) {
    formats_asked.push_back(2);
    if (first_fault == EFI_SUCCESS && format2_served) {
      copied = &format2;
      copied_format = 2;
      final_used = final_present && !final_elsewhere;
    } else {
      formats_asked.push_back(1);
      if (second_fault == EFI_SUCCESS && format1_served) {
        copied = &format1;
        copied_format = 1;
      }
    }
  } else if (cc_present) {
    formats_asked.push_back(2);
    if (first_fault == EFI_SUCCESS && format2_served) {
      copied = &format2;
      copied_format = 2;
      final_used = final_present && !final_elsewhere;
    }
  }

  uint64_t log_length = 0;
  uint64_t overlap = 0;
  bytes copied_bytes;
  if (copied != nullptr) {
    tracked_block log{copied->data};
    std::optional<uint64_t> last_offset;
    if (copied->last_entry) last_offset = static_cast<uint64_t>(*copied->last_entry);
    log_length = model_log_length(log, copied_format, last_offset);
    tracked_block table{final_events};
    overlap = model_overlap(log, log_length, final_used ? &table : nullptr);
    if (log.extent < log_length) log.extent = log_length;
    if (log.extent > LARGEST_BUILT_LOG || table.extent > LARGEST_BUILT_LOG) return -1;
    grow(copied->data, log.extent);
    if (final_used) grow(final_events, table.extent);
    copied_bytes = bytes(copied->data.begin(), copied->data.begin() + static_cast<ptrdiff_t>(log_length));
  }

  // ---- The firmware ---------------------------------------------------------------
  fake::firmware fw(1u << 20);
  std::optional<fake::tcg2_protocol> tcg2;
  std::optional<fake::cc_measurement_protocol> cc;
  if (tcg2_present) tcg2.emplace(fw);
  if (cc_present) cc.emplace(fw);
  fake::event_log_source unclaimed;  // holds a table no protocol serves
  auto serve = [&](fake::event_log_source &source, uint32_t format, const hostile_log &log, bool kept,
                   bool at_zero) {
    if (!kept) return;
    if (at_zero) {
      source.set_event_log(format, {}, log.last_entry, truncated);
    } else {
      source.set_event_log(format, log.data, log.last_entry, truncated);
    }
  };
  if (tcg2) {
    serve(tcg2->event_logs, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, format2, format2_kept, format2_at_zero);
    serve(tcg2->event_logs, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, format1, format1_kept, format1_at_zero);
  }
  if (cc) {
    if (tcg2) {
      // Another log behind the CC protocol: taking it would show.
      const fake::built_log decoy = fake::log_of({fake::pcr_event(9, 6, fake::text_bytes("decoy"))});
      cc->event_logs.set_event_log(EFI_CC_EVENT_LOG_FORMAT_TCG_2, decoy.data, decoy.last_entry);
    } else {
      serve(cc->event_logs, EFI_CC_EVENT_LOG_FORMAT_TCG_2, format2, format2_kept, format2_at_zero);
    }
  }
  if (final_present) {
    // The table of the protocol that serves the log, or only the other one's.
    const bool as_tcg2 = tcg2_present != final_elsewhere;
    fake::event_log_source &holder = tcg2 ? tcg2->event_logs : cc ? cc->event_logs : unclaimed;
    holder.set_final_events(fw, as_tcg2 ? EFI_TCG2_FINAL_EVENTS_TABLE_GUID : EFI_CC_FINAL_EVENTS_TABLE_GUID,
                            final_events);
  }
  if (refusals_scribble) {
    if (tcg2) {
      real_tcg2_get_event_log = tcg2->protocol.GetEventLog;
      tcg2->protocol.GetEventLog = scribbling_tcg2_get_event_log;
    }
    if (cc) {
      real_cc_get_event_log = cc->protocol.GetEventLog;
      cc->protocol.GetEventLog = scribbling_cc_get_event_log;
    }
  }

  // Faults only where the flow makes the call.
  const uint64_t first_call = fw.call_count(service::GetEventLog) + 1;
  if (!formats_asked.empty() && first_fault != EFI_SUCCESS) fw.fail_call(service::GetEventLog, first_call, first_fault);
  if (formats_asked.size() == 2 && second_fault != EFI_SUCCESS) {
    fw.fail_call(service::GetEventLog, first_call + 1, second_fault);
  }
  if (copied != nullptr && allocation_fails) {
    fw.fail_call(service::AllocatePool, fw.call_count(service::AllocatePool) + 1, EFI_OUT_OF_RESOURCES);
  }
  const bool install_tried = copied != nullptr && !allocation_fails;
  if (install_tried && install_fails) {
    fw.fail_call(service::InstallConfigurationTable, fw.call_count(service::InstallConfigurationTable) + 1, EFI_OUT_OF_RESOURCES);
  }
  const uint64_t since = fw.calls().size();

  efi_publish_measurement_log();

  // ---- What the firmware shows ----------------------------------------------------
  std::vector<uint32_t> asked;
  for (const auto &call : fw.calls_of(service::GetEventLog, since)) asked.push_back(call.event_log_format);
  FUZZ_CHECK(asked == formats_asked);
  if (tcg2) {
    for (const auto &call : fw.calls_of(service::LocateProtocol, since)) {
      FUZZ_CHECK(std::memcmp(&*call.guid, &EFI_CC_MEASUREMENT_PROTOCOL_GUID, sizeof(EFI_GUID)) != 0);
    }
  }
  const std::vector<fake::call_record> allocations = fw.calls_of(service::AllocatePool, since);
  FUZZ_CHECK(allocations.size() == (copied != nullptr ? 1u : 0u));
  if (copied != nullptr) {
    FUZZ_CHECK(allocations[0].memory_type == EfiACPIReclaimMemory);
    FUZZ_CHECK(allocations[0].size == log_length + EVENT_LOG_RECORD_EXTRA_BYTES);
  }
  FUZZ_CHECK(fw.console_text() == (copied != nullptr && allocation_fails ? ALLOCATION_FAILED : ""));
  FUZZ_CHECK(fw.pages_held() == 0);

  const bool installed = install_tried && !install_fails;
  const auto *record = static_cast<const event_log_record *>(fw.configuration_table(KARVO_MEASUREMENT_LOG_TABLE_GUID));
  FUZZ_CHECK((record != nullptr) == installed);
  FUZZ_CHECK(fw.tables_installed_by_image() == (installed ? 1u : 0u));
  FUZZ_CHECK(fw.pool_blocks_held() == (installed ? 1u : 0u));
  if (installed) fw.allow_held_at_end();  // the installed copy is the kernel's
  if (!installed) return 0;
  const fake::pool_block block = fw.pool_blocks()[0];
  FUZZ_CHECK(block.address == record && block.type == EfiACPIReclaimMemory);
  FUZZ_CHECK(block.size == log_length + EVENT_LOG_RECORD_EXTRA_BYTES);
  FUZZ_CHECK(record->log_length == log_length);
  FUZZ_CHECK(record->overlap_bytes == overlap);
  FUZZ_CHECK(record->log_format == copied_format);
  FUZZ_CHECK(copied_bytes.empty() || std::memcmp(record->log_data, copied_bytes.data(), copied_bytes.size()) == 0);
  for (uint64_t i = 0; i < 3; ++i) FUZZ_CHECK(record->log_data[log_length + i] == 0);
  return 0;
}
