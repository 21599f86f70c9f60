#include "lib/pool.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/granted_with_warning.h"

namespace {

namespace service = fake::service;

struct pool_case {
  const char *name;
  EFI_STATUS injected;  // EFI_SUCCESS: nothing injected
  bool granted;         // the block is handed out all the same, with EFI_WARN_STALE_DATA
  EFI_STATUS expected;
  uint64_t frees;       // FreePool calls made by the allocation
};

// Only EFI_SUCCESS grants a block; a warning, with or without a block, is a
// failure that leaves nothing held.
const pool_case POOL_CASES[] = {
    {"Success_BlockOfTypeAndSize", EFI_SUCCESS, false, EFI_SUCCESS, 0},
    {"Refused_NullAndStatus", EFI_OUT_OF_RESOURCES, false, EFI_OUT_OF_RESOURCES, 0},
    {"WarnsWithoutBlock_NullAndWarning", EFI_WARN_STALE_DATA, false, EFI_WARN_STALE_DATA, 0},
    {"WarnsWithBlock_GivenBackNullAndWarning", EFI_WARN_STALE_DATA, true, EFI_WARN_STALE_DATA, 1},
};

class AllocatePool : public testing::TestWithParam<pool_case> {};

TEST_P(AllocatePool, GrantsOnlyOnSuccess) {
  const pool_case &c = GetParam();
  fake::firmware fw;
  if (c.granted || c.injected != EFI_SUCCESS) fake::refuse_call(fw, service::AllocatePool, 1, c.injected, c.granted);
  void *block = reinterpret_cast<void *>(uintptr_t{0x5a5a5a5a});
  EXPECT_EQ(efi_allocate_pool(EfiACPIReclaimMemory, 100, &block), c.expected);
  EXPECT_EQ(fw.call_count(service::FreePool), c.frees);
  if (c.expected == EFI_SUCCESS) {
    ASSERT_EQ(fw.pool_blocks().size(), 1u);
    EXPECT_EQ(block, fw.pool_blocks()[0].address);
    EXPECT_EQ(fw.pool_blocks()[0].size, 100u);
    EXPECT_EQ(fw.pool_blocks()[0].type, EfiACPIReclaimMemory);
    EXPECT_EQ(fw.system_table()->BootServices->FreePool(block), EFI_SUCCESS);
  } else {
    EXPECT_EQ(block, nullptr);
  }
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocatePool, testing::ValuesIn(POOL_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
