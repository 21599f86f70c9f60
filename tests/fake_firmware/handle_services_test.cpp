// The fake firmware's handles and protocols.
#include <gtest/gtest.h>

#include "tests/fake_firmware/fake_firmware_test_helpers.h"

namespace {

using namespace fake_test;

// Two handles each carry the RNG protocol. A LocateHandle call with size 0 and a null buffer only
// reports the bytes needed. The filled buffer then lists the handles in the order they were added,
// so LocateProtocol gives the interface on the earliest handle.
TEST(Handles, LocateHandleSizesFirst_LocateProtocolTakesTheFirstHandle) {
  fake::firmware fw(BACKED);
  int first = 0, second = 0;
  EFI_HANDLE a = fw.add_handle(), b = fw.add_handle();
  fw.add_protocol(a, EFI_RNG_PROTOCOL_GUID, &first);
  fw.add_protocol(b, EFI_RNG_PROTOCOL_GUID, &second);
  UINTN size = 0;
  // Probe: a zero size with no buffer asks for the size, which comes back as two handles' worth of
  // bytes.
  EXPECT_EQ(bs(fw)->LocateHandle(ByProtocol, &EFI_RNG_PROTOCOL_GUID, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE found[2] = {};
  ASSERT_EQ(bs(fw)->LocateHandle(ByProtocol, &EFI_RNG_PROTOCOL_GUID, nullptr, &size, found), EFI_SUCCESS);
  EXPECT_EQ(found[0], a);
  EXPECT_EQ(found[1], b);
  void *interface = nullptr;
  ASSERT_EQ(bs(fw)->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &first);
  // The failed probe above rewrote size, so it is reset before probing for a protocol that no
  // handle carries.
  size = 0;
  EXPECT_EQ(bs(fw)->LocateHandle(ByProtocol, &EFI_TCG2_PROTOCOL_GUID, nullptr, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs(fw)->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &interface), EFI_NOT_FOUND);
  // The fake sets up the image handle itself, with the loaded-image protocol pointing at its own
  // loaded_image() record.
  ASSERT_EQ(bs(fw)->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &fw.loaded_image());
}

// Covers the refusals around installing a duplicate, looking up and uninstalling, and shows that a
// failed LocateHandleBuffer leaves no pool block behind.
TEST(Handles, InstallAndUninstallFollowTheRules) {
  fake::firmware fw(BACKED);
  int first = 0, other = 0;
  EFI_HANDLE handle = nullptr;
  // A handle that is null on entry makes the service create a new handle and write it back.
  ASSERT_EQ(bs(fw)->InstallProtocolInterface(&handle, &EFI_RNG_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &first),
            EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  // One interface per protocol on a handle.
  EXPECT_EQ(bs(fw)->InstallProtocolInterface(&handle, &EFI_RNG_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &other),
            EFI_INVALID_PARAMETER);
  // A null handle pointer is refused, since there is nowhere to write the new handle.
  EXPECT_EQ(bs(fw)->InstallProtocolInterface(nullptr, &EFI_RNG_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &other),
            EFI_INVALID_PARAMETER);
  // The interface starts non-null so that the next check shows a failed HandleProtocol clearing it
  // to null.
  void *interface = &other;
  EXPECT_EQ(bs(fw)->HandleProtocol(handle, &EFI_TCG2_PROTOCOL_GUID, &interface), EFI_UNSUPPORTED);
  EXPECT_EQ(interface, nullptr);
  EXPECT_EQ(bs(fw)->HandleProtocol(nullptr, &EFI_RNG_PROTOCOL_GUID, &interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs(fw)->HandleProtocol(handle, &EFI_RNG_PROTOCOL_GUID, nullptr), EFI_INVALID_PARAMETER);
  // Uninstalling needs the interface that was installed.
  EXPECT_EQ(bs(fw)->UninstallProtocolInterface(handle, &EFI_RNG_PROTOCOL_GUID, &other), EFI_NOT_FOUND);
  EXPECT_EQ(bs(fw)->UninstallProtocolInterface(handle, &EFI_RNG_PROTOCOL_GUID, &first), EFI_SUCCESS);
  // Once the only installed interface is removed, no handle offers the protocol.
  EXPECT_EQ(bs(fw)->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface), EFI_NOT_FOUND);
  UINTN count = 0;
  EFI_HANDLE *buffer = nullptr;
  // LocateHandleBuffer finds nothing here, and the pool check below shows it allocated no buffer
  // for the empty result.
  EXPECT_EQ(bs(fw)->LocateHandleBuffer(ByProtocol, &EFI_RNG_PROTOCOL_GUID, nullptr, &count, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

}  // namespace
