/*
 * Scans the system table's configuration entries in order and returns the vendor table of the
 * first GUID match, or null.
 */
#include "memory/vendor_table.h"

#include "firmware/efi_system_table.h"

void *efi_lookup_vendor_table(EFI_GUID guid) {
  const UINTN entries = firmware_system_table->NumberOfTableEntries;
  const EFI_CONFIGURATION_TABLE *table = firmware_system_table->ConfigurationTable;
  for (UINTN i = 0; i < entries; ++i) {
    // Stops at the first match, so a duplicate GUID yields the earlier entry.
    if (efi_guid_equal(table[i].VendorGuid, guid)) return table[i].VendorTable;
  }
  return nullptr;
}
