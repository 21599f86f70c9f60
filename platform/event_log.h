// The kernel's copy of the firmware's measured-boot event log, published as
// a configuration table.
#pragma once

#include "firmware/efi_event_log.h"

// {b7799cb0-eca2-4943-9667-1fae07b747fa}
inline constexpr EFI_GUID KARVO_MEASUREMENT_LOG_TABLE_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

inline constexpr UINT8 EVENT_LOG_FORMAT_TCG_1_2 = 1;
inline constexpr UINT8 EVENT_LOG_FORMAT_TCG_2 = 2;

// The table the kernel reads: log_length bytes of the firmware's log, from
// its first entry to the end of its last, behind a 9-byte head. The block is
// log_length + EVENT_LOG_RECORD_EXTRA_BYTES long; the 3 bytes behind
// log_data are zero.
#pragma pack(push, 1)
struct event_log_record {
  UINT32 log_length;
  // Bytes of the events the final-events table already held when the log
  // was copied (those events lie at the end of log_data too).
  UINT32 overlap_bytes;
  UINT8 log_format;  // EVENT_LOG_FORMAT_TCG_1_2 or EVENT_LOG_FORMAT_TCG_2
  UINT8 log_data[];
};
#pragma pack(pop)
static_assert(offsetof(event_log_record, overlap_bytes) == 4);
static_assert(offsetof(event_log_record, log_format) == 8);
static_assert(offsetof(event_log_record, log_data) == 9);
static_assert(sizeof(event_log_record) == 9);
inline constexpr UINT32 EVENT_LOG_RECORD_EXTRA_BYTES = 12;

// Longest log that is copied. A last entry that would end farther from the
// first is taken as broken: the copy then ends where the last entry begins,
// or is empty when even that lies beyond.
inline constexpr UINT64 EVENT_LOG_MAX_BYTES = 0x10000000;

// Fetches the event log from EFI_TCG2_PROTOCOL (format 2, else format 1) or
// else from EFI_CC_MEASUREMENT_PROTOCOL and installs its copy under
// KARVO_MEASUREMENT_LOG_TABLE_GUID; the kernel owns the table then. Prints
// only when the record cannot be allocated; silent when there is no log.
void efi_publish_measurement_log();

// Builds and installs the record for a log whose first entry is at
// first_entry (not 0), whose last entry is at last_entry (0: no entries),
// with the final-events table the firmware published for it (or null).
// Reads nothing before the first entry nor behind the end of the last one,
// and of the final-events table only events that can lie in the copy.
void efi_install_log_copy(UINT8 log_format, EFI_PHYSICAL_ADDRESS first_entry, EFI_PHYSICAL_ADDRESS last_entry,
                          const EFI_TCG2_FINAL_EVENTS_TABLE *final_events);

// Byte size of the TCG_PCR_EVENT2 at event, with the digest sizes of the
// header event that opens the log at log_start; 0 when either
// cannot be sized (no valid header event, a digest count other than
// its number of algorithms, an unknown algorithm, EventType and EventSize both
// 0, or a size past EVENT_LOG_MAX_BYTES). A header event whose
// table runs past its own data, lists more than 16 algorithms or gives a
// digest longer than 64 bytes is not valid.
UINT32 tcg2_event_size(const void *event, const void *log_start);
