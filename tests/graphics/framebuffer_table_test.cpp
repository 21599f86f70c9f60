/*
 * Checks installing and removing the framebuffer table against the fake firmware. Installing gives
 * a zeroed 64-byte record from ACPI reclaim pool, published under KARVO_FRAMEBUFFER_TABLE_GUID;
 * failure of the pool allocation or of the table install yields null and leaves neither pool nor
 * table behind. Removal withdraws the table and frees the record without bringing back a table
 * that stood earlier under the same GUID. With a null record, or once boot services are ending,
 * removal calls no firmware service. Tests that leave the record installed call allow_held_at_end
 * so the held pool is accepted.
 */
#include "graphics/framebuffer_table.h"

#include <gtest/gtest.h>

#include "tests/graphics/graphics_test_support.h"

namespace service = fake::service;

namespace {

using graphics_test::record_bytes;

class FramebufferTable : public graphics_test::firmware_fixture {
 protected:
};

TEST_F(FramebufferTable, Install_GivesZeroedRecordInAcpiReclaimPoolUnderItsGuid) {
  framebuffer_info_record *record = efi_install_framebuffer_table();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(fw.configuration_table(KARVO_FRAMEBUFFER_TABLE_GUID), record);
  const std::array<uint8_t, 64> zero{};
  EXPECT_EQ(record_bytes(*record), zero);
  ASSERT_EQ(fw.pool_blocks().size(), 1u);
  EXPECT_EQ(fw.pool_blocks()[0].type, EfiACPIReclaimMemory);
  EXPECT_EQ(fw.pool_blocks()[0].size, 64u);
  fw.allow_held_at_end();  // the installed record is the kernel's
}

TEST_F(FramebufferTable, InstallFailures_GiveNullAndLeaveNothing) {
  // The shared firmware is ended so that each iteration runs against its own fresh local firmware.
  end_shared_firmware();
  for (const char *name : {service::AllocatePool, service::InstallConfigurationTable}) {
    SCOPED_TRACE(name);
    fake::firmware local{16ull << 20};
    // The named service fails with EFI_OUT_OF_RESOURCES; when it is InstallConfigurationTable, no
    // pool may stay held afterwards.
    local.fail_call(name, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_install_framebuffer_table(), nullptr);
    EXPECT_EQ(local.pool_blocks_held(), 0u);
    EXPECT_EQ(local.configuration_table(KARVO_FRAMEBUFFER_TABLE_GUID), nullptr);
  }
}

TEST_F(FramebufferTable, Remove_WithdrawsTableAndFreesRecord_EarlierTableNotRestored) {
  uint8_t earlier[64] = {};
  // The earlier table is replaced by the install, and after removal nothing stands under the GUID.
  fw.add_configuration_table(KARVO_FRAMEBUFFER_TABLE_GUID, earlier);
  framebuffer_info_record *record = efi_install_framebuffer_table();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(fw.configuration_table(KARVO_FRAMEBUFFER_TABLE_GUID), record);
  efi_remove_framebuffer_table(record);
  EXPECT_EQ(fw.configuration_table(KARVO_FRAMEBUFFER_TABLE_GUID), nullptr);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

TEST_F(FramebufferTable, RemoveNull_CallsNoFirmware) {
  const size_t before = fw.calls().size();
  efi_remove_framebuffer_table(nullptr);
  EXPECT_EQ(fw.calls().size(), before);
}

TEST_F(FramebufferTable, RemoveAfterBootServicesEnd_LeavesTableInPlace) {
  framebuffer_info_record *record = efi_install_framebuffer_table();
  ASSERT_NE(record, nullptr);
  // Once boot services are ending, removal must touch no service, so the table and its pool stay.
  efi_set_boot_services_ending(true);
  const size_t before = fw.calls().size();
  efi_remove_framebuffer_table(record);
  EXPECT_EQ(fw.calls().size(), before);
  EXPECT_EQ(fw.configuration_table(KARVO_FRAMEBUFFER_TABLE_GUID), record);
  EXPECT_EQ(fw.pool_blocks_held(), 1u);
  fw.allow_held_at_end();  // left installed for the kernel
}

}  // namespace
