// The fake firmware's configuration tables.
#include <gtest/gtest.h>

#include "memory/vendor_table.h"
#include "tests/fake_firmware/fake_firmware_test_helpers.h"

namespace {

using namespace fake_test;

// GUID of a second table added from the firmware side, so the lookups below have more than one
// entry to search.
constexpr EFI_GUID ACPI_20_TABLE_GUID = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};

// Tables added through add_configuration_table are not counted as installed by the image; two
// image installs under one GUID replace the entry in place, so the count stays at 1.
TEST(ConfigurationTables, AddReplaceRemove_ArrayFollows) {
  fake::firmware fw(BACKED);
  int firmware_tree = 0, mine = 0, replacement = 0;
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, &firmware_tree);
  EXPECT_EQ(fw.tables_installed_by_image(), 0u);
  EXPECT_EQ(bs(fw)->InstallConfigurationTable(&EFI_RNG_PROTOCOL_GUID, &mine), EFI_SUCCESS);
  EXPECT_EQ(bs(fw)->InstallConfigurationTable(&EFI_RNG_PROTOCOL_GUID, &replacement), EFI_SUCCESS);
  EXPECT_EQ(fw.tables_installed_by_image(), 1u);
  const EFI_SYSTEM_TABLE *st = fw.system_table();
  // The firmware's tree stays at index 0 and the image's entry at index 1, since a replacement
  // keeps its position in the entry list.
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_EQ(st->ConfigurationTable[1].VendorTable, &replacement);
  EXPECT_EQ(fw.configuration_table(EFI_RNG_PROTOCOL_GUID), &replacement);
  EXPECT_EQ(bs(fw)->InstallConfigurationTable(&EFI_RNG_PROTOCOL_GUID, nullptr), EFI_SUCCESS);
  // The first null install removed the entry, so a second one finds nothing to remove.
  EXPECT_EQ(bs(fw)->InstallConfigurationTable(&EFI_RNG_PROTOCOL_GUID, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(fw.tables_installed_by_image(), 0u);
  // st is the same system table read before the removal, so the count and array seen here come
  // from the rebuild.
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &firmware_tree);
}

// efi_lookup_vendor_table reads the system's own table; the image install at the later step
// rebuilds the array, so a lookup that kept a pointer into the old array would read freed memory
// under AddressSanitizer.
TEST(ConfigurationTables, DeviceTreeFromTheFirmware_FoundByTheSystemsLookup) {
  fake::firmware fw(BACKED);
  // A device tree header as firmware passes it (magic 0xd00dfeed, big-endian).
  alignas(8) static uint8_t tree[40] = {0xd0, 0x0d, 0xfe, 0xed, 0, 0, 0, 40};
  static int acpi;
  fw.add_configuration_table(ACPI_20_TABLE_GUID, &acpi);
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, tree);
  EXPECT_EQ(efi_lookup_vendor_table(EFI_DTB_TABLE_GUID), tree);
  // Still found after the image's own installation has moved the array.
  static int mine;
  ASSERT_EQ(bs(fw)->InstallConfigurationTable(&EFI_RNG_PROTOCOL_GUID, &mine), EFI_SUCCESS);
  EXPECT_EQ(efi_lookup_vendor_table(EFI_DTB_TABLE_GUID), tree);
  EXPECT_EQ(efi_lookup_vendor_table(ACPI_20_TABLE_GUID), &acpi);
  EXPECT_EQ(fw.tables_installed_by_image(), 1u);
}

}  // namespace
