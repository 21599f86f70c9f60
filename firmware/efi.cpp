/*
 * Holds the firmware system table pointer, compares GUIDs byte by byte, and keeps a flag that
 * makes efi_boot_services_available answer false once set.
 */
#include "firmware/efi_system_table.h"

constinit EFI_SYSTEM_TABLE *firmware_system_table = nullptr;

namespace {
constinit bool boot_services_ending = false;
}

// Compares raw bytes, so no field order or alignment matters.
bool efi_guid_equal(const EFI_GUID &a, const EFI_GUID &b) {
  const auto *x = reinterpret_cast<const UINT8 *>(&a);
  const auto *y = reinterpret_cast<const UINT8 *>(&b);
  for (unsigned i = 0; i < sizeof(EFI_GUID); ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

bool efi_boot_services_available() {
  return firmware_system_table != nullptr && firmware_system_table->BootServices != nullptr && !boot_services_ending;
}

void efi_set_boot_services_ending(bool ending) { boot_services_ending = ending; }
