/*
 * Tests efi_lookup_vendor_table against a fake firmware's system table. A lookup compares all 16
 * GUID bytes, searches only the first NumberOfTableEntries entries, returns the first match, and
 * reads the table again on every call. Some tests swap in their own entry arrays to build layouts,
 * such as duplicates, that installing through the firmware cannot make.
 */
#include "memory/vendor_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

namespace {

constexpr EFI_GUID WANTED = {0x01234567, 0x89ab, 0xcdef, {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe}};
constexpr EFI_GUID OTHER = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Only the addresses of these matter, as two distinct table pointers to compare against.
int first_table;
int second_table;

// Points the system table at entries of the test's own for the lookup, so that
// layouts the firmware-side API cannot build (duplicates) are reachable.
class entries_override {
 public:
  // Saves the count and array pointer before overwriting them; an empty vector becomes a null
  // array with count 0. The vector is owned here, so its data outlives every lookup. The
  // destructor restores the firmware's own entries, and since the override is declared after fw,
  // it is destroyed first.
  entries_override(fake::firmware &fw, std::vector<EFI_CONFIGURATION_TABLE> entries)
      : table_(fw.system_table()), entries_(std::move(entries)), saved_count_(table_->NumberOfTableEntries),
        saved_entries_(table_->ConfigurationTable) {
    table_->NumberOfTableEntries = entries_.size();
    table_->ConfigurationTable = entries_.empty() ? nullptr : entries_.data();
  }
  ~entries_override() {
    table_->NumberOfTableEntries = saved_count_;
    table_->ConfigurationTable = saved_entries_;
  }

 private:
  EFI_SYSTEM_TABLE *table_;
  std::vector<EFI_CONFIGURATION_TABLE> entries_;
  UINTN saved_count_;
  EFI_CONFIGURATION_TABLE *saved_entries_;
};

TEST(LookupVendorTable, NoEntries_Null) {
  fake::firmware fw;
  entries_override entries(fw, {});
  EXPECT_EQ(efi_lookup_vendor_table(WANTED), nullptr);
}

// Done by hand rather than with entries_override, so the count can change between lookups over the
// same array. The saved fields are put back at the end.
TEST(LookupVendorTable, CountLimitsTheSearch_EntryPastTheCountIgnored) {
  fake::firmware fw;
  std::vector<EFI_CONFIGURATION_TABLE> storage = {{OTHER, &second_table}, {WANTED, &first_table}};
  EFI_SYSTEM_TABLE *table = fw.system_table();
  const UINTN saved_count = table->NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *saved_entries = table->ConfigurationTable;
  table->ConfigurationTable = storage.data();
  table->NumberOfTableEntries = 1;
  EXPECT_EQ(efi_lookup_vendor_table(WANTED), nullptr);
  table->NumberOfTableEntries = 2;
  EXPECT_EQ(efi_lookup_vendor_table(WANTED), &first_table);
  table->NumberOfTableEntries = saved_count;
  table->ConfigurationTable = saved_entries;
}

TEST(LookupVendorTable, DuplicateGuid_FirstEntryWins) {
  fake::firmware fw;
  entries_override entries(fw, {{OTHER, &second_table}, {WANTED, &first_table}, {WANTED, &second_table}});
  EXPECT_EQ(efi_lookup_vendor_table(WANTED), &first_table);
}

// Flips the low bit of each byte in turn, across every field of the GUID, so a match must depend
// on all 16 bytes.
TEST(LookupVendorTable, OneByteDifferent_NoMatchAtAnyOfTheSixteen) {
  for (unsigned byte = 0; byte < sizeof(EFI_GUID); ++byte) {
    fake::firmware fw;
    EFI_GUID near = WANTED;
    reinterpret_cast<uint8_t *>(&near)[byte] ^= 0x01;
    entries_override entries(fw, {{near, &first_table}});
    EXPECT_EQ(efi_lookup_vendor_table(WANTED), nullptr) << "byte " << byte;
    EXPECT_EQ(efi_lookup_vendor_table(near), &first_table) << "byte " << byte;
  }
}

TEST(LookupVendorTable, TableInstalledByFirmware_Found) {
  fake::firmware fw;
  fw.add_configuration_table(WANTED, &first_table);
  EXPECT_EQ(efi_lookup_vendor_table(WANTED), &first_table);
  EXPECT_EQ(efi_lookup_vendor_table(OTHER), nullptr);
}

// Installing the same GUID again replaces its pointer, and installing null removes it. Each lookup
// must see the current state.
TEST(LookupVendorTable, TableInstalledThenRemoved_SeenAtEachCall) {
  fake::firmware fw;
  EFI_BOOT_SERVICES *services = fw.system_table()->BootServices;
  ASSERT_EQ(services->InstallConfigurationTable(&WANTED, &first_table), EFI_SUCCESS);
  EXPECT_EQ(efi_lookup_vendor_table(WANTED), &first_table);
  ASSERT_EQ(services->InstallConfigurationTable(&WANTED, &second_table), EFI_SUCCESS);
  EXPECT_EQ(efi_lookup_vendor_table(WANTED), &second_table);
  ASSERT_EQ(services->InstallConfigurationTable(&WANTED, nullptr), EFI_SUCCESS);
  EXPECT_EQ(efi_lookup_vendor_table(WANTED), nullptr);
}

}  // namespace
