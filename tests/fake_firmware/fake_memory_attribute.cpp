#include "tests/fake_firmware/fake_memory_attribute.h"

namespace fake {
namespace {

memory_attribute_protocol &self(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This) {
  return *reinterpret_cast<memory_attribute_protocol *>(This);
}

EFI_STATUS record(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, const char *service, uint64_t base, uint64_t length,
                  uint64_t attributes) {
  EFI_STATUS status = EFI_SUCCESS;
  if (firmware::current().enter_call(service, &status)) return status;
  self(This).calls.push_back({service, base, length, attributes});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 *attributes) {
  EFI_STATUS status = record(This, "GetMemoryAttributes", base, length, 0);
  if (status == EFI_SUCCESS) *attributes = self(This).reported_attributes;
  return status;
}

EFI_STATUS EFIAPI set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 attributes) {
  return record(This, "SetMemoryAttributes", base, length, attributes);
}

EFI_STATUS EFIAPI clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                   UINT64 attributes) {
  return record(This, "ClearMemoryAttributes", base, length, attributes);
}

}  // namespace

memory_attribute_protocol::memory_attribute_protocol(firmware &fw, uint64_t reported)
    : protocol{get_attributes, set_attributes, clear_attributes}, reported_attributes(reported) {
  fw.add_protocol(fw.add_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &protocol);
}

}  // namespace fake
