// The Secure Boot state reported to the kernel, worked out once per boot from
// UEFI variables.
#pragma once

#include "firmware/efi_types.h"

enum secure_boot_state : UINT32 {
  SECURE_BOOT_NOT_YET_READ = 0,
  SECURE_BOOT_UNDETERMINED = 1,
  SECURE_BOOT_OFF = 2,
  SECURE_BOOT_ON = 3,
};

// The answer of the first query, SECURE_BOOT_NOT_YET_READ until then. Written
// only by efi_query_secure_boot_state.
extern secure_boot_state secure_boot_state_cache;

// Calls the runtime service GetVariable with the same arguments through
// firmware_system_table and returns its status unchanged.
[[nodiscard]] EFI_STATUS efi_read_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
                                           UINT64 *data_size, void *data);

// The state from "SecureBoot", "SetupMode" and "MokSBStateRT"; never
// SECURE_BOOT_NOT_YET_READ. The first answer is cached for the rest of the boot.
secure_boot_state efi_query_secure_boot_state();
