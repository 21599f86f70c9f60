#include "platform/secure_boot.h"

// Placeholder until the variable reads land.
EFI_STATUS efi_read_variable(const CHAR16 *, const EFI_GUID *, UINT32 *, UINT64 *, void *) { return EFI_UNSUPPORTED; }

secure_boot_state efi_query_secure_boot_state() { return SECURE_BOOT_UNDETERMINED; }
