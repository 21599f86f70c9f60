// The fake firmware's handles and protocols.
#include <gtest/gtest.h>

#include "tests/fake_firmware/fake_firmware_test_helpers.h"

namespace {

using namespace fake_test;

TEST(Handles, LocateHandleSizesFirst_LocateProtocolTakesTheFirstHandle) {
  fake::firmware fw(BACKED);
  int first = 0, second = 0;
  EFI_HANDLE a = fw.add_handle(), b = fw.add_handle();
  fw.add_protocol(a, EFI_RNG_PROTOCOL_GUID, &first);
  fw.add_protocol(b, EFI_RNG_PROTOCOL_GUID, &second);
  UINTN size = 0;
  EXPECT_EQ(bs(fw)->LocateHandle(ByProtocol, &EFI_RNG_PROTOCOL_GUID, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE found[2] = {};
  ASSERT_EQ(bs(fw)->LocateHandle(ByProtocol, &EFI_RNG_PROTOCOL_GUID, nullptr, &size, found), EFI_SUCCESS);
  EXPECT_EQ(found[0], a);
  EXPECT_EQ(found[1], b);
  void *interface = nullptr;
  ASSERT_EQ(bs(fw)->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &first);
  size = 0;
  EXPECT_EQ(bs(fw)->LocateHandle(ByProtocol, &EFI_TCG2_PROTOCOL_GUID, nullptr, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs(fw)->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &interface), EFI_NOT_FOUND);
  ASSERT_EQ(bs(fw)->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &fw.loaded_image());
}

}  // namespace
