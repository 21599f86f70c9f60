// Lookup of configuration tables that the firmware or an earlier boot stage
// registered in the system table.
#pragma once

#include "firmware/efi_types.h"

// The VendorTable of the first configuration-table entry whose VendorGuid
// equals guid byte for byte, or null. The table itself is not examined.
void *efi_lookup_vendor_table(EFI_GUID guid);
