// The fake firmware's configuration tables.
#include <gtest/gtest.h>

#include "tests/fake_firmware/fake_firmware_test_helpers.h"

namespace {

using namespace fake_test;

TEST(ConfigurationTables, AddReplaceRemove_ArrayFollows) {
  fake::firmware fw(BACKED);
  int firmware_tree = 0, mine = 0, replacement = 0;
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, &firmware_tree);
  EXPECT_EQ(fw.tables_installed_by_image(), 0u);
  EXPECT_EQ(bs(fw)->InstallConfigurationTable(&EFI_RNG_PROTOCOL_GUID, &mine), EFI_SUCCESS);
  EXPECT_EQ(bs(fw)->InstallConfigurationTable(&EFI_RNG_PROTOCOL_GUID, &replacement), EFI_SUCCESS);
  EXPECT_EQ(fw.tables_installed_by_image(), 1u);
  const EFI_SYSTEM_TABLE *st = fw.system_table();
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_EQ(st->ConfigurationTable[1].VendorTable, &replacement);
  EXPECT_EQ(fw.configuration_table(EFI_RNG_PROTOCOL_GUID), &replacement);
  EXPECT_EQ(bs(fw)->InstallConfigurationTable(&EFI_RNG_PROTOCOL_GUID, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs(fw)->InstallConfigurationTable(&EFI_RNG_PROTOCOL_GUID, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(fw.tables_installed_by_image(), 0u);
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &firmware_tree);
}

}  // namespace
