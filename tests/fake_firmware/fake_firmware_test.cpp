// The fake firmware's core: lifetime, the loaded image, the call log and fault injection.
#include <gtest/gtest.h>

#include "console/log.h"
#include "decompress/heap.h"
#include "tests/fake_firmware/fake_firmware_test_helpers.h"

namespace {

using namespace fake_test;

TEST(FakeFirmwareLifetime, ConstructorPublishesTable_DestructorResetsGlobals) {
  {
    fake::firmware fw(BACKED);
    EXPECT_EQ(firmware_system_table, fw.system_table());
    EXPECT_EQ(&fake::firmware::current(), &fw);
    EXPECT_TRUE(efi_boot_services_available());
    efi_set_boot_services_ending(true);
  }
  EXPECT_EQ(firmware_system_table, nullptr);
  fake::firmware again(BACKED);
  EXPECT_TRUE(efi_boot_services_available());
}


TEST(FakeFirmwareLifetime, GlobalsOfTheSystemResetByTheLinkedRegistry) {
  severity_threshold = SEVERITY_THRESHOLD_DEFAULT + 1;
  bump_live_blocks = 3;
  {
    fake::firmware fw(BACKED);
    EXPECT_EQ(severity_threshold, SEVERITY_THRESHOLD_DEFAULT);
    EXPECT_EQ(bump_live_blocks, 0);
    bump_live_blocks = 2;
  }
  EXPECT_EQ(bump_live_blocks, 0);
}

TEST(FaultInjection, OnlyTheArmedOrdinalFails_WithoutSideEffects) {
  fake::firmware fw(BACKED);
  fw.fail_call("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  const EFI_STATUS expected[] = {EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS};
  for (uint64_t i = 0; i < 3; ++i) {
    void *p = &fw;
    const uint64_t key = fw.map_key();
    EXPECT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 16, &p), expected[i]) << "call " << i + 1;
    if (expected[i] != EFI_SUCCESS) {
      EXPECT_EQ(p, static_cast<void *>(&fw));
      EXPECT_EQ(fw.map_key(), key);
    }
  }
  EXPECT_EQ(fw.pool_blocks_held(), 2u);
  EXPECT_EQ(fw.call_count("AllocatePool"), 3u);
  ASSERT_EQ(fw.calls().size(), 3u);
  EXPECT_EQ(fw.calls()[1].service, "AllocatePool");
  EXPECT_EQ(fw.calls()[1].ordinal, 2u);
}

TEST(OnCall, HookRunsAfterSuccessfulCallsOnly) {
  fake::firmware fw(BACKED);
  std::vector<uint64_t> seen;
  fw.on_call("GetMemoryMap", [&](uint64_t ordinal) { seen.push_back(ordinal); });
  fw.fail_call("GetMemoryMap", 2, EFI_DEVICE_ERROR);
  std::vector<uint8_t> buffer(8192);
  for (int i = 0; i < 3; ++i) {
    UINTN size = buffer.size(), key = 0, ds = 0;
    UINT32 v = 0;
    (void)bs(fw)->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key, &ds, &v);
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 3}));
}


TEST(LoadOptions, TextWithAndWithoutTerminator) {
  fake::firmware fw(BACKED);
  EXPECT_EQ(fw.loaded_image().LoadOptions, nullptr);
  fw.set_load_options(u"ab");
  EXPECT_EQ(fw.loaded_image().LoadOptionsSize, 6u);
  EXPECT_EQ(static_cast<const char16_t *>(fw.loaded_image().LoadOptions)[2], 0);
  fw.set_load_options(u"ab", false);
  EXPECT_EQ(fw.loaded_image().LoadOptionsSize, 4u);
  fw.set_load_options_bytes({0x61});
  EXPECT_EQ(fw.loaded_image().LoadOptionsSize, 1u);
}

}  // namespace
