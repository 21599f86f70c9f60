#include "platform/event_log.h"

#include "console/log.h"
#include "firmware/efi_system_table.h"
#include "lib/pool.h"
#include "lib/string.h"
#include "memory/vendor_table.h"

namespace {

// The firmware's log is packed: entries and their fields start at any byte.
UINT16 load_u16(const UINT8 *at) { return static_cast<UINT16>(at[0] | at[1] << 8); }
UINT32 load_u32(const UINT8 *at) {
  return static_cast<UINT32>(at[0]) | static_cast<UINT32>(at[1]) << 8 | static_cast<UINT32>(at[2]) << 16 |
         static_cast<UINT32>(at[3]) << 24;
}
UINT64 load_u64(const UINT8 *at) { return load_u32(at) | static_cast<UINT64>(load_u32(at + 4)) << 32; }

constexpr UINT64 EVENT2_HEAD_BYTES = sizeof(TCG_PCR_EVENT2_HEAD);
constexpr UINT64 EVENT_SIZE_BYTES = sizeof(UINT32);
constexpr UINT64 SPEC_ID_TABLE_OFFSET = offsetof(TCG_EfiSpecIDEventStruct, digestSizes);
constexpr UINT64 SPEC_ID_COUNT_OFFSET = offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms);
// The largest digest a TPM 2.0 produces (SHA-512, SHA3-512). A table that
// claims more would step the sizing far beyond the entry it sizes.
constexpr UINT16 TPM_MAX_DIGEST_BYTES = 64;
// More PCR banks than any TPM has: a count above it marks a corrupt table.
constexpr UINT32 SPEC_ID_MAX_ALGORITHMS = 16;

// The digest sizes of a format-2 log, from its header event.
struct digest_sizes {
  const UINT8 *table = nullptr;  // numberOfAlgorithms {algorithmId, digestSize} entries
  UINT32 algorithms = 0;         // 0: no valid header event
};

// The header event at log, valid only when it ends within room
// bytes, its algorithm table lies inside its own event data and no digest is
// longer than a TPM makes, so that no count or size it holds leads a read
// far out of the entry being sized.
digest_sizes read_spec_id(const UINT8 *log, UINT64 room) {
  digest_sizes sizes;
  if (room < sizeof(TCG_PCR_EVENT)) return sizes;
  if (load_u32(log + offsetof(TCG_PCR_EVENT, PCRIndex)) != 0) return sizes;
  if (load_u32(log + offsetof(TCG_PCR_EVENT, EventType)) != EV_NO_ACTION) return sizes;
  for (UINT32 i = 0; i < TCG_SHA1_DIGEST_BYTES; ++i) {
    if (log[offsetof(TCG_PCR_EVENT, Digest) + i] != 0) return sizes;
  }
  const UINT64 event_size = load_u32(log + offsetof(TCG_PCR_EVENT, EventSize));
  if (event_size < SPEC_ID_TABLE_OFFSET || event_size > room - sizeof(TCG_PCR_EVENT)) return sizes;
  const UINT8 *data = log + sizeof(TCG_PCR_EVENT);
  if (mem_compare(data, TCG_EFI_SPEC_ID_EVENT_SIGNATURE_03, sizeof(TCG_EFI_SPEC_ID_EVENT_SIGNATURE_03)) != 0) {
    return sizes;
  }
  const UINT32 algorithms = load_u32(data + SPEC_ID_COUNT_OFFSET);
  // Real TPMs have a handful of banks; a larger count is a corrupt table
  // whose per-digest search would make sizing one entry quadratic.
  if (algorithms == 0 || algorithms > SPEC_ID_MAX_ALGORITHMS ||
      algorithms > (event_size - SPEC_ID_TABLE_OFFSET) / sizeof(TCG_EfiSpecIdEventAlgorithmSize)) {
    return sizes;
  }
  const UINT8 *table = data + SPEC_ID_TABLE_OFFSET;
  for (UINT32 j = 0; j < algorithms; ++j) {
    if (load_u16(table + j * sizeof(TCG_EfiSpecIdEventAlgorithmSize) + sizeof(UINT16)) > TPM_MAX_DIGEST_BYTES) {
      return sizes;
    }
  }
  sizes.table = table;
  sizes.algorithms = algorithms;
  return sizes;
}

// The digest size of the first table entry for algorithm, or -1.
int32_t digest_size_of(const digest_sizes &sizes, UINT16 algorithm) {
  for (UINT32 j = 0; j < sizes.algorithms; ++j) {
    const UINT8 *entry = sizes.table + j * sizeof(TCG_EfiSpecIdEventAlgorithmSize);
    if (load_u16(entry) == algorithm) return load_u16(entry + sizeof(UINT16));
  }
  return -1;
}

// Size of the TCG_PCR_EVENT2 at event, reading only its first limit bytes
// (limit <= EVENT_LOG_MAX_BYTES); 0 when it cannot be sized within them.
UINT32 event2_size(const UINT8 *event, const digest_sizes &sizes, UINT64 limit) {
  if (sizes.algorithms == 0 || limit < EVENT2_HEAD_BYTES) return 0;
  if (load_u32(event + offsetof(TCG_PCR_EVENT2_HEAD, count)) != sizes.algorithms) return 0;
  UINT64 offset = EVENT2_HEAD_BYTES;
  for (UINT32 i = 0; i < sizes.algorithms; ++i) {
    if (limit - offset < sizeof(TPMT_HA)) return 0;
    const int32_t digest_bytes = digest_size_of(sizes, load_u16(event + offset));
    if (digest_bytes < 0) return 0;
    offset += sizeof(TPMT_HA) + static_cast<UINT64>(digest_bytes);
    if (offset > limit) return 0;
  }
  if (limit - offset < EVENT_SIZE_BYTES) return 0;
  const UINT64 event_size = load_u32(event + offset);
  if (event_size == 0 && load_u32(event + offsetof(TCG_PCR_EVENT2_HEAD, EventType)) == 0) return 0;
  offset += EVENT_SIZE_BYTES + event_size;
  if (offset > limit) return 0;
  return static_cast<UINT32>(offset);
}

// Bytes from the first entry to the end of the last; 0 without entries.
// Whatever the entries say, the result never reaches behind
// EVENT_LOG_MAX_BYTES and never counts bytes before the first entry.
UINT64 log_length_of(UINT8 log_format, EFI_PHYSICAL_ADDRESS first_entry, EFI_PHYSICAL_ADDRESS last_entry) {
  if (last_entry == 0 || last_entry < first_entry) return 0;
  const UINT64 distance = last_entry - first_entry;
  if (distance > EVENT_LOG_MAX_BYTES) return 0;
  const UINT64 room = EVENT_LOG_MAX_BYTES - distance;
  const auto *last = reinterpret_cast<const UINT8 *>(last_entry);
  if (log_format == EVENT_LOG_FORMAT_TCG_2) {
    // The header event lies ahead of the last entry, or the log
    // holds nothing else and there is no last entry to size.
    const digest_sizes sizes = read_spec_id(reinterpret_cast<const UINT8 *>(first_entry), distance);
    return distance + event2_size(last, sizes, room);
  }
  const UINT64 last_bytes = sizeof(TCG_PCR_EVENT) + UINT64{load_u32(last + offsetof(TCG_PCR_EVENT, EventSize))};
  return distance + (last_bytes <= room ? last_bytes : 0);
}

// Bytes of the events that the final-events table held, counted only while
// they can still lie in the log_length bytes of the copy.
UINT32 overlap_of(const EFI_TCG2_FINAL_EVENTS_TABLE *final_events, const UINT8 *log, UINT64 log_length) {
  if (final_events == nullptr) return 0;
  const auto *table = reinterpret_cast<const UINT8 *>(final_events);
  int32_t remaining = static_cast<int32_t>(load_u64(table + offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents)));
  const digest_sizes sizes = read_spec_id(log, log_length);
  const UINT8 *event = table + offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, Event);
  UINT64 overlap = 0;
  while (remaining > 0) {
    const UINT32 size = event2_size(event, sizes, log_length - overlap);
    if (size == 0) break;
    overlap += size;
    event += size;
    --remaining;
  }
  return static_cast<UINT32>(overlap);
}

// Found when LocateProtocol succeeds with an instance.
void *locate_protocol(const EFI_GUID &guid) {
  void *interface = nullptr;
  if (firmware_system_table->BootServices->LocateProtocol(&guid, nullptr, &interface) != EFI_SUCCESS) return nullptr;
  return interface;
}

}  // namespace

UINT32 tcg2_event_size(const void *event, const void *log_start) {
  const digest_sizes sizes = read_spec_id(static_cast<const UINT8 *>(log_start), EVENT_LOG_MAX_BYTES);
  return event2_size(static_cast<const UINT8 *>(event), sizes, EVENT_LOG_MAX_BYTES);
}

void efi_install_log_copy(UINT8 log_format, EFI_PHYSICAL_ADDRESS first_entry, EFI_PHYSICAL_ADDRESS last_entry,
                          const EFI_TCG2_FINAL_EVENTS_TABLE *final_events) {
  const UINT64 log_length = log_length_of(log_format, first_entry, last_entry);
  const UINT64 block_bytes = log_length + EVENT_LOG_RECORD_EXTRA_BYTES;
  void *block = nullptr;
  if (efi_allocate_pool(EfiACPIReclaimMemory, block_bytes, &block) != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  const auto *log = reinterpret_cast<const UINT8 *>(first_entry);
  const UINT32 overlap = overlap_of(final_events, log, log_length);

  mem_fill(block, 0, block_bytes);
  auto *record = static_cast<event_log_record *>(block);
  record->log_length = static_cast<UINT32>(log_length);
  record->overlap_bytes = overlap;
  record->log_format = log_format;
  mem_copy(record->log_data, log, log_length);

  if (firmware_system_table->BootServices->InstallConfigurationTable(&KARVO_MEASUREMENT_LOG_TABLE_GUID, block) !=
      EFI_SUCCESS) {
    (void)firmware_system_table->BootServices->FreePool(block);
  }
}

void efi_publish_measurement_log() {
  EFI_PHYSICAL_ADDRESS first_entry = 0;
  EFI_PHYSICAL_ADDRESS last_entry = 0;
  BOOLEAN truncated = 0;  // received and not acted on
  UINT8 log_format = EVENT_LOG_FORMAT_TCG_2;
  const EFI_TCG2_FINAL_EVENTS_TABLE *final_events = nullptr;

  if (auto *tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(locate_protocol(EFI_TCG2_PROTOCOL_GUID))) {
    const EFI_STATUS status =
        tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &first_entry, &last_entry, &truncated);
    if (status == EFI_SUCCESS && first_entry != 0) {
      final_events =
          static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(efi_lookup_vendor_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    } else {
      // Whatever the refused call left there is not a log.
      first_entry = 0;
      last_entry = 0;
      log_format = EVENT_LOG_FORMAT_TCG_1_2;
      if (tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &first_entry, &last_entry, &truncated) !=
          EFI_SUCCESS) {
        return;
      }
    }
  } else {
    auto *cc = static_cast<EFI_CC_MEASUREMENT_PROTOCOL *>(locate_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID));
    if (cc == nullptr) return;
    if (cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &first_entry, &last_entry, &truncated) != EFI_SUCCESS) {
      return;
    }
    final_events =
        static_cast<const EFI_CC_FINAL_EVENTS_TABLE *>(efi_lookup_vendor_table(EFI_CC_FINAL_EVENTS_TABLE_GUID));
  }
  if (first_entry == 0) return;
  efi_install_log_copy(log_format, first_entry, last_entry, final_events);
}
