#include "tests/fake_firmware/fake_tcg.h"

#include <cstring>

namespace fake {
namespace {

// Smallest record a firmware accepts: Size and the 14-byte header.
constexpr uint32_t MINIMUM_EVENT_BYTES = 18;

EFI_STATUS record_measurement(std::vector<measurement> &log, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                              UINT64 length, const void *event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  uint32_t size = 0;
  std::memcpy(&size, event, sizeof(size));
  if (size < MINIMUM_EVENT_BYTES) return EFI_INVALID_PARAMETER;
  const auto *bytes = static_cast<const uint8_t *>(event);
  log.push_back({flags, data, length, std::vector<uint8_t>(bytes, bytes + size)});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL *This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                             UINT64 DataToHashLen, EFI_TCG2_EVENT *EfiTcgEvent) {
  EFI_STATUS status = EFI_SUCCESS;
  if (firmware::current().enter_call("HashLogExtendEvent", &status)) return status;
  auto &self = *reinterpret_cast<tcg2_protocol *>(This);
  return record_measurement(self.measurements, Flags, DataToHash, DataToHashLen, EfiTcgEvent);
}

EFI_STATUS EFIAPI cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT64 Flags,
                                           EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                           EFI_CC_EVENT *EfiCcEvent) {
  EFI_STATUS status = EFI_SUCCESS;
  if (firmware::current().enter_call("HashLogExtendEvent", &status)) return status;
  auto &self = *reinterpret_cast<cc_measurement_protocol *>(This);
  return record_measurement(self.measurements, Flags, DataToHash, DataToHashLen, EfiCcEvent);
}

EFI_STATUS EFIAPI cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL *This, TCG_PCRINDEX PcrIndex,
                                         EFI_CC_MR_INDEX *MrIndex) {
  EFI_STATUS status = EFI_SUCCESS;
  if (firmware::current().enter_call("MapPcrToMrIndex", &status)) return status;
  auto &self = *reinterpret_cast<cc_measurement_protocol *>(This);
  self.mapped_pcrs.push_back(PcrIndex);
  if (MrIndex == nullptr) return EFI_INVALID_PARAMETER;
  const auto found = self.mr_index_of_pcr.find(PcrIndex);
  if (found == self.mr_index_of_pcr.end()) return EFI_INVALID_PARAMETER;
  *MrIndex = found->second;
  return EFI_SUCCESS;
}

}  // namespace

tcg2_protocol::tcg2_protocol(firmware &fw) : protocol{} {
  protocol.HashLogExtendEvent = tcg2_hash_log_extend_event;
  fw.add_protocol(fw.add_handle(), EFI_TCG2_PROTOCOL_GUID, &protocol);
}

cc_measurement_protocol::cc_measurement_protocol(firmware &fw) : protocol{} {
  protocol.HashLogExtendEvent = cc_hash_log_extend_event;
  protocol.MapPcrToMrIndex = cc_map_pcr_to_mr_index;
  for (uint32_t pcr : {0u, 1u, 7u}) mr_index_of_pcr[pcr] = 1;
  for (uint32_t pcr = 2; pcr <= 6; ++pcr) mr_index_of_pcr[pcr] = 2;
  for (uint32_t pcr = 8; pcr <= 15; ++pcr) mr_index_of_pcr[pcr] = 3;
  fw.add_protocol(fw.add_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol);
}

}  // namespace fake
