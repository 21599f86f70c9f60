/*
 * Wraps AllocatePool so that a block stays with the caller only on EFI_SUCCESS; a block granted
 * along with a warning status is freed here.
 */
#include "lib/pool.h"

#include "firmware/efi_system_table.h"

EFI_STATUS efi_allocate_pool(EFI_MEMORY_TYPE pool_type, UINTN size, void **block) {
  void *granted = nullptr;
  const EFI_STATUS status = firmware_system_table->BootServices->AllocatePool(pool_type, size, &granted);
  if (status != EFI_SUCCESS) {
    if (!EFI_ERROR(status) && granted != nullptr) (void)firmware_system_table->BootServices->FreePool(granted);
    granted = nullptr;
  }
  *block = granted;
  return status;
}
