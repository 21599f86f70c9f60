// Fake measurement protocols: EFI_TCG2_PROTOCOL and EFI_CC_MEASUREMENT_PROTOCOL.
// HashLogExtendEvent records the event record byte for byte and the data
// range it names (nothing is hashed); MapPcrToMrIndex answers from a table.
// GetEventLog hands out the logs a test set, by format; a format without a
// log is refused with EFI_INVALID_PARAMETER, as firmware refuses a format it
// does not keep. Every call goes through the firmware's fault injection under
// its UEFI name ("HashLogExtendEvent", "MapPcrToMrIndex", "GetEventLog", the
// last recorded with its event_log_format), shared by both protocols.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

namespace fake {

// One accepted HashLogExtendEvent call.
struct measurement {
  uint64_t flags;
  uint64_t data_address;
  uint64_t data_length;
  std::vector<uint8_t> event;  // the whole record, Size bytes as the caller gave it
};

// What GetEventLog answers for one format. The bytes lie in a host block of
// exactly their size (reads past them are caught by AddressSanitizer).
struct event_log_area {
  std::unique_ptr<uint8_t[]> bytes;  // null: the location handed out is 0
  size_t size = 0;
  std::optional<size_t> last_entry;  // offset of the last entry; none: EventLogLastEntry 0
  bool truncated = false;
};

// The logs of one measurement protocol and its final-events table.
struct event_log_source {
  std::map<uint32_t, event_log_area> logs;  // by EventLogFormat
  std::unique_ptr<uint8_t[]> final_events;
  size_t final_events_size = 0;

  // The log GetEventLog gives for format: bytes (empty: location 0) with
  // its last entry at last_entry.
  void set_event_log(uint32_t format, const std::vector<uint8_t> &bytes, std::optional<size_t> last_entry,
                     bool truncated = false);
  // Installs table (exact bytes) as the firmware's configuration table guid.
  void set_final_events(firmware &fw, const EFI_GUID &guid, const std::vector<uint8_t> &table);
};

struct tcg2_protocol {
  EFI_TCG2_PROTOCOL protocol;  // first, so This leads back here
  std::vector<measurement> measurements;
  event_log_source event_logs;
  // Installs table as EFI_TCG2_FINAL_EVENTS_TABLE_GUID.
  void set_final_events(firmware &fw, const std::vector<uint8_t> &table);

  // Publishes the protocol on a new handle of fw.
  explicit tcg2_protocol(firmware &fw);
};

struct cc_measurement_protocol {
  EFI_CC_MEASUREMENT_PROTOCOL protocol;  // first, so This leads back here
  // PCR -> measurement register; a PCR missing here gives EFI_INVALID_PARAMETER.
  // Default: a TDX guest's mapping (PCR 0, 1, 7 -> 1; 2-6 -> 2; 8-15 -> 3).
  std::map<uint32_t, uint32_t> mr_index_of_pcr;
  std::vector<uint32_t> mapped_pcrs;  // every MapPcrToMrIndex request, in order
  std::vector<measurement> measurements;
  event_log_source event_logs;  // GetEventLog keeps only format 2 for a CC firmware
  // Installs table as EFI_CC_FINAL_EVENTS_TABLE_GUID.
  void set_final_events(firmware &fw, const std::vector<uint8_t> &table);

  explicit cc_measurement_protocol(firmware &fw);
};

}  // namespace fake
