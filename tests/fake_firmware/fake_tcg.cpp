/*
 * Implements the fake TCG2 and CC measurement protocols as function-pointer tables. Each protocol
 * struct's constructor fills its EFI table and publishes it on a new firmware handle, and each
 * callback casts This back to the owning struct. The HashLogExtendEvent callbacks of both
 * protocols share record_measurement, which appends to the struct's measurements. Both GetEventLog
 * callbacks share get_event_log, which reads the struct's event_log_source. Each callback first
 * asks the current firmware's enter_call whether to answer with an injected status, and tests fill
 * the logs through set_event_log and set_final_events.
 */
#include "tests/fake_firmware/fake_tcg.h"

#include <cstring>

#include "firmware/efi_event_log.h"

namespace fake {
namespace {

// Smallest record a firmware accepts: Size and the 14-byte header.
constexpr uint32_t MINIMUM_EVENT_BYTES = 18;

// Reads the record's leading 32-bit Size with memcpy, so an unaligned event pointer is handled. It
// then copies exactly Size bytes and logs the flags and data range untouched.
EFI_STATUS record_measurement(std::vector<measurement> &log, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                              UINT64 length, const void *event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  uint32_t size = 0;
  std::memcpy(&size, event, sizeof(size));
  // For example, a record declaring 18 bytes is stored as 18 bytes, while one declaring 17 is
  // refused before anything is logged.
  if (size < MINIMUM_EVENT_BYTES) return EFI_INVALID_PARAMETER;
  const auto *bytes = static_cast<const uint8_t *>(event);
  log.push_back({flags, data, length, std::vector<uint8_t>(bytes, bytes + size)});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL *This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                             UINT64 DataToHashLen, EFI_TCG2_EVENT *EfiTcgEvent) {
  EFI_STATUS status = EFI_SUCCESS;
  // A true return means fault injection took this call. status then already holds the injected
  // answer, and nothing is logged.
  if (firmware::current().enter_call(service::HashLogExtendEvent, &status)) return status;
  // This works because protocol is the first member of tcg2_protocol, so the table's address is
  // the struct's address.
  auto &self = *reinterpret_cast<tcg2_protocol *>(This);
  return record_measurement(self.measurements, Flags, DataToHash, DataToHashLen, EfiTcgEvent);
}

EFI_STATUS EFIAPI cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT64 Flags,
                                           EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                           EFI_CC_EVENT *EfiCcEvent) {
  EFI_STATUS status = EFI_SUCCESS;
  if (firmware::current().enter_call(service::HashLogExtendEvent, &status)) return status;
  // This relies on the same first-member layout, here in cc_measurement_protocol.
  auto &self = *reinterpret_cast<cc_measurement_protocol *>(This);
  return record_measurement(self.measurements, Flags, DataToHash, DataToHashLen, EfiCcEvent);
}

EFI_STATUS EFIAPI cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL *This, TCG_PCRINDEX PcrIndex,
                                         EFI_CC_MR_INDEX *MrIndex) {
  EFI_STATUS status = EFI_SUCCESS;
  if (firmware::current().enter_call(service::MapPcrToMrIndex, &status)) return status;
  auto &self = *reinterpret_cast<cc_measurement_protocol *>(This);
  // Each request is appended before any check, so mapped_pcrs also lists calls refused for a null
  // MrIndex or an unmapped PCR.
  self.mapped_pcrs.push_back(PcrIndex);
  if (MrIndex == nullptr) return EFI_INVALID_PARAMETER;
  const auto found = self.mr_index_of_pcr.find(PcrIndex);
  // With the default table, any PCR of 16 or above has no key and is refused here.
  if (found == self.mr_index_of_pcr.end()) return EFI_INVALID_PARAMETER;
  *MrIndex = found->second;
  return EFI_SUCCESS;
}

EFI_STATUS get_event_log(const event_log_source &source, uint32_t format, EFI_PHYSICAL_ADDRESS *location,
                         EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated) {
  // The format travels with the call record, so tests can tell GetEventLog calls apart by what
  // they asked for.
  call_record call;
  call.service = service::GetEventLog;
  call.event_log_format = format;
  EFI_STATUS status = EFI_SUCCESS;
  if (firmware::current().enter_call(call, &status)) return status;
  const auto found = source.logs.find(format);
  // Only the two address outputs are required; a null truncated pointer is accepted and simply not
  // written.
  if (location == nullptr || last_entry == nullptr || found == source.logs.end()) {
    status = EFI_INVALID_PARAMETER;
  } else {
    const event_log_area &area = found->second;
    const auto start = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(area.bytes.get());
    *location = start;
    *last_entry = area.last_entry && start != 0 ? start + *area.last_entry : 0;
    if (truncated != nullptr) *truncated = area.truncated;
  }
  // Both the refusal and the answer reach leave_call with their final status.
  firmware::current().leave_call(call.service, status);
  return status;
}

EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                     EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                     BOOLEAN *EventLogTruncated) {
  auto &self = *reinterpret_cast<tcg2_protocol *>(This);
  return get_event_log(self.event_logs, EventLogFormat, EventLogLocation, EventLogLastEntry, EventLogTruncated);
}

EFI_STATUS EFIAPI cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *This, EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
                                   EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                   BOOLEAN *EventLogTruncated) {
  auto &self = *reinterpret_cast<cc_measurement_protocol *>(This);
  return get_event_log(self.event_logs, EventLogFormat, EventLogLocation, EventLogLastEntry, EventLogTruncated);
}

// An empty vector gives a null block, which get_event_log turns into location 0. Otherwise the
// block is exactly bytes.size() long.
std::unique_ptr<uint8_t[]> exact_copy(const std::vector<uint8_t> &bytes) {
  if (bytes.empty()) return nullptr;
  auto block = std::make_unique<uint8_t[]>(bytes.size());
  std::memcpy(block.get(), bytes.data(), bytes.size());
  return block;
}

}  // namespace

void event_log_source::set_event_log(uint32_t format, const std::vector<uint8_t> &bytes,
                                     std::optional<size_t> last_entry, bool truncated) {
  // Setting the same format again replaces its area and releases the previous block.
  logs[format] = event_log_area{exact_copy(bytes), bytes.size(), last_entry, truncated};
}

void event_log_source::set_final_events(firmware &fw, const EFI_GUID &guid, const std::vector<uint8_t> &table) {
  // The firmware gets only the raw pointer. This struct keeps ownership, so the table lives as
  // long as the source, until set_final_events runs again.
  final_events = exact_copy(table);
  final_events_size = table.size();
  fw.add_configuration_table(guid, final_events.get());
}

void tcg2_protocol::set_final_events(firmware &fw, const std::vector<uint8_t> &table) {
  event_logs.set_final_events(fw, EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table);
}

void cc_measurement_protocol::set_final_events(firmware &fw, const std::vector<uint8_t> &table) {
  event_logs.set_final_events(fw, EFI_CC_FINAL_EVENTS_TABLE_GUID, table);
}

tcg2_protocol::tcg2_protocol(firmware &fw) : protocol{} {
  protocol.HashLogExtendEvent = tcg2_hash_log_extend_event;
  protocol.GetEventLog = tcg2_get_event_log;
  // Only HashLogExtendEvent and GetEventLog are set; the value-initialized table leaves every
  // other member zeroed.
  fw.add_protocol(fw.add_handle(), EFI_TCG2_PROTOCOL_GUID, &protocol);
}

cc_measurement_protocol::cc_measurement_protocol(firmware &fw) : protocol{} {
  protocol.HashLogExtendEvent = cc_hash_log_extend_event;
  protocol.MapPcrToMrIndex = cc_map_pcr_to_mr_index;
  protocol.GetEventLog = cc_get_event_log;
  // Keys outside 0 to 15 stay absent, which is what makes cc_map_pcr_to_mr_index refuse them.
  // Tests may edit the map after construction.
  for (uint32_t pcr : {0u, 1u, 7u}) mr_index_of_pcr[pcr] = 1;
  for (uint32_t pcr = 2; pcr <= 6; ++pcr) mr_index_of_pcr[pcr] = 2;
  for (uint32_t pcr = 8; pcr <= 15; ++pcr) mr_index_of_pcr[pcr] = 3;
  fw.add_protocol(fw.add_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol);
}

}  // namespace fake
