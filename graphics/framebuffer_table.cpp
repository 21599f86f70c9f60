/*
 * Publishes and withdraws the framebuffer information record. Install allocates and zeroes the
 * 64-byte record and installs it under its GUID, freeing the block if installing fails. Remove
 * uninstalls and frees it, but only while boot services remain.
 */
#include "graphics/framebuffer_table.h"

#include "firmware/efi_system_table.h"
#include "lib/pool.h"
#include "lib/string.h"

framebuffer_info_record *efi_install_framebuffer_table() {
  void *block = nullptr;
  if (efi_allocate_pool(EfiACPIReclaimMemory, sizeof(framebuffer_info_record), &block) != EFI_SUCCESS) {
    return nullptr;
  }
  auto *record = static_cast<framebuffer_info_record *>(block);
  // The zeroing keeps the unnamed bytes 0 and gives fill_record an empty feature_flags to OR into.
  mem_fill(record, 0, sizeof(*record));
  if (firmware_system_table->BootServices->InstallConfigurationTable(&KARVO_FRAMEBUFFER_TABLE_GUID, record) !=
      EFI_SUCCESS) {
    (void)firmware_system_table->BootServices->FreePool(record);
    return nullptr;
  }
  return record;
}

void efi_remove_framebuffer_table(framebuffer_info_record *record) {
  // After ExitBootServices the firmware's pool and table services are gone.
  if (record == nullptr || !efi_boot_services_available()) return;
  (void)firmware_system_table->BootServices->InstallConfigurationTable(&KARVO_FRAMEBUFFER_TABLE_GUID, nullptr);
  (void)firmware_system_table->BootServices->FreePool(record);
}
