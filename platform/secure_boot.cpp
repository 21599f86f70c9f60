#include "platform/secure_boot.h"

#include "console/log.h"
#include "firmware/efi_protocols.h"
#include "firmware/efi_system_table.h"

constinit secure_boot_state secure_boot_state_cache = SECURE_BOOT_NOT_YET_READ;

namespace {

constexpr CHAR16 SECURE_BOOT_VARIABLE[] = u"SecureBoot";
constexpr CHAR16 SETUP_MODE_VARIABLE[] = u"SetupMode";
constexpr CHAR16 MOK_SB_STATE_VARIABLE[] = u"MokSBStateRT";

// A first-stage boot loader that was told to skip validation leaves 1 in a
// volatile "MokSBStateRT"; a non-volatile one could have been planted by
// anyone with variable access, so it does not count.
bool validation_disabled_by_first_stage() {
  UINT8 state = 0;
  // Until the firmware says otherwise the variable counts as non-volatile, so
  // an answer without attributes never turns Secure Boot off.
  UINT32 attributes = EFI_VARIABLE_NON_VOLATILE;
  UINT64 size = sizeof(state);
  const EFI_STATUS status =
      efi_read_variable(MOK_SB_STATE_VARIABLE, &MOK_STATE_VENDOR_GUID, &attributes, &size, &state);
  return status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && state == 1;
}

secure_boot_state read_secure_boot_state() {
  UINT8 secure_boot = 0;
  UINT64 size = sizeof(secure_boot);
  EFI_STATUS status = efi_read_variable(SECURE_BOOT_VARIABLE, &EFI_GLOBAL_VARIABLE, nullptr, &size, &secure_boot);
  if (status == EFI_NOT_FOUND) return SECURE_BOOT_OFF;
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return SECURE_BOOT_UNDETERMINED;
  }

  // An unreadable "SetupMode" leaves the byte 0: not in setup mode.
  UINT8 setup_mode = 0;
  size = sizeof(setup_mode);
  (void)efi_read_variable(SETUP_MODE_VARIABLE, &EFI_GLOBAL_VARIABLE, nullptr, &size, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return SECURE_BOOT_OFF;

  if (validation_disabled_by_first_stage()) return SECURE_BOOT_OFF;

  log_printf(LOG_INFO "UEFI Secure Boot is enabled.\n");
  return SECURE_BOOT_ON;
}

}  // namespace

EFI_STATUS efi_read_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINT64 *data_size,
                             void *data) {
  return firmware_system_table->RuntimeServices->GetVariable(name, vendor, attributes, data_size, data);
}

secure_boot_state efi_query_secure_boot_state() {
  if (secure_boot_state_cache != SECURE_BOOT_NOT_YET_READ) return secure_boot_state_cache;
  secure_boot_state_cache = read_secure_boot_state();
  return secure_boot_state_cache;
}
