// The fake firmware's leaving of boot services.
#include <gtest/gtest.h>

#include "tests/fake_firmware/fake_firmware_test_helpers.h"

namespace {

using namespace fake_test;

TEST(ExitBootServices, StaleKeyRefused_FreshKeyEndsBootServices) {
  fake::firmware fw(BACKED);
  EFI_BOOT_SERVICES *boot = bs(fw);
  const uint64_t stale = fw.map_key();
  fw.add_firmware_allocation(1, EfiBootServicesData);
  EXPECT_EQ(boot->ExitBootServices(fw.image_handle(), stale), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(fw.boot_services_exited());
  EXPECT_EQ(boot->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  EXPECT_EQ(fw.system_table()->BootServices, nullptr);
  EXPECT_EQ(fw.system_table()->ConOut, nullptr);
  EXPECT_FALSE(efi_boot_services_available());
  void *p = nullptr;
  EXPECT_EQ(boot->AllocatePool(EfiLoaderData, 8, &p), EFI_UNSUPPORTED);

  EFI_MEMORY_DESCRIPTOR runtime{EfiRuntimeServicesData, 0, 0x40000000, 0x20000000, 1, EFI_MEMORY_RUNTIME};
  EXPECT_EQ(rt(fw)->SetVirtualAddressMap(sizeof runtime, sizeof runtime, 1, &runtime), EFI_SUCCESS);
  ASSERT_TRUE(fw.virtual_address_map().has_value());
  EXPECT_EQ(fw.virtual_address_map()->at(0).VirtualStart, 0x20000000u);
  EXPECT_EQ(rt(fw)->SetVirtualAddressMap(sizeof runtime, sizeof runtime, 1, &runtime), EFI_UNSUPPORTED);
}

}  // namespace
