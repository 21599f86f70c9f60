// The graphics stage of the boot sequence and the framebuffer clean-up.
#include <gtest/gtest.h>

#include <vector>

#include "boot/continue_boot.h"
#include "boot/entry.h"
#include "boot/exit_boot.h"
#include "graphics/framebuffer_table.h"
#include "tests/boot/continue_boot_fixture.h"
#include "tests/boot/handoff_checks.h"
#include "tests/fake_firmware/fake_graphics.h"

namespace service = fake::service;

namespace {

class ContinueBootGraphics : public continue_boot_fixture {
 protected:
  // Configuration-table calls for the framebuffer GUID: the table passed.
  std::vector<uint64_t> framebuffer_table_calls() const {
    std::vector<uint64_t> tables;
    // Picks out the recorded table installations for the framebuffer GUID. An address of 0 is a
    // removal.
    for (const auto &call : fw.calls_of(service::InstallConfigurationTable))
      if (call.guid && efi_guid_equal(*call.guid, KARVO_FRAMEBUFFER_TABLE_GUID)) tables.push_back(call.address);
    return tables;
  }

  const framebuffer_info_record *framebuffer() const {
    return static_cast<const framebuffer_info_record *>(fw.configuration_table(KARVO_FRAMEBUFFER_TABLE_GUID));
  }
};

// With a ramfb, the framebuffer table must be the first table installed, describe 800x600 and be
// in place at hand-over, with nothing written to the console.
TEST_F(ContinueBootGraphics, Ramfb_TableInstalledFirstFilledAndHandedOver) {
  fake::ramfb_with_splitter devices = fake::add_ramfb_with_splitter(fw);
  EXPECT_EQ(run(), KERNEL_ENTRY_RETURNED);
  handoff::expect_handed_over(fw, KERNEL_BASE);
  const framebuffer_info_record *record = framebuffer();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->display_kind, DISPLAY_KIND_EFI_FRAMEBUFFER);
  EXPECT_EQ(+record->pixels_across, 800);
  EXPECT_EQ(+record->pixels_down, 600);
  const auto first = fw.calls_of(service::InstallConfigurationTable);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(efi_guid_equal(*first[0].guid, KARVO_FRAMEBUFFER_TABLE_GUID));
  EXPECT_EQ(fw.console_text(), "");
}

// With no graphics handle, only the single LocateHandle call happens and no table is installed.
TEST_F(ContinueBootGraphics, NoGraphicsHandle_NoTableNoPoolNoMessage) {
  EXPECT_EQ(run(), KERNEL_ENTRY_RETURNED);
  EXPECT_TRUE(framebuffer_table_calls().empty());
  EXPECT_EQ(fw.call_count(service::LocateHandle), 1u);
  EXPECT_EQ(fw.console_text(), "");
}

// The probe records pool blocks held at the first LocateProtocol call. So the withdrawn table's
// block must already be freed by then.
TEST_F(ContinueBootGraphics, BltOnlyDevice_TableInstalledThenWithdrawnBeforeNextStage) {
  fake::graphics_device gpu(fw, fake::virtio_gpu_setup());
  uint64_t pool_when_seed_looks = ~0ull;
  fw.before_call(service::LocateProtocol, [&](const fake::call_record &) {
    if (pool_when_seed_looks == ~0ull) pool_when_seed_looks = fw.pool_blocks_held();
  });
  EXPECT_EQ(run(), KERNEL_ENTRY_RETURNED);
  const std::vector<uint64_t> tables = framebuffer_table_calls();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_NE(tables[0], 0u);
  EXPECT_EQ(tables[1], 0u);
  EXPECT_EQ(pool_when_seed_looks, 0u);
  EXPECT_EQ(framebuffer(), nullptr);
  EXPECT_EQ(fw.console_text(), "");
}

// When the tree's page allocation fails, the framebuffer table is installed and then removed. The
// one block left is the reservation list head.
TEST_F(ContinueBootGraphics, HandOffFailsBeforeExit_TableWithdrawnAndFreed) {
  fake::graphics_device ramfb(fw, fake::ramfb_setup());
  fw.fail_call(service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);  // the tree's block
  EXPECT_EQ(run(), EFI_LOAD_ERROR);
  EXPECT_EQ(framebuffer(), nullptr);
  EXPECT_EQ(framebuffer_table_calls().size(), 2u);
  EXPECT_EQ(fw.pool_blocks_held(), 1u);  // the reservation list head stays with the firmware
  fw.allow_held_at_end();
}

// After two failed ExitBootServices calls, the table stays as installed once. The fake records no
// boot-service call made after exit began.
TEST_F(ContinueBootGraphics, HandOffFailsAfterExitBegan_TableStaysWithoutBootServiceCalls) {
  fake::graphics_device ramfb(fw, fake::ramfb_setup());
  fw.fail_call(service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
  fw.fail_call(service::ExitBootServices, 2, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(EFI_ERROR(run()));
  EXPECT_NE(framebuffer(), nullptr);
  EXPECT_EQ(framebuffer_table_calls().size(), 1u);
  EXPECT_TRUE(fw.violations().empty());
}

}  // namespace
