// The fake firmware's leaving of boot services and the rules around it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware_test_helpers.h"

namespace service = fake::service;

namespace {

using namespace fake_test;

// Tests the leaving of boot services. A stale key is refused and a fresh one ends boot services,
// and boot calls after that are refused as violations while SetVirtualAddressMap works once.
// Between a failed and a successful exit, only the memory map, exit and runtime services may be
// called. Exit notifications run but may not allocate, and a violation left untaken fails the test
// when the firmware is destroyed.
TEST(ExitBootServices, StaleKeyRefused_FreshKeyEndsBootServices) {
  fake::firmware fw(BACKED);
  EFI_BOOT_SERVICES *boot = bs(fw);
  const uint64_t stale = fw.map_key();
  // A new firmware allocation changes the memory map, so the key read before it is stale.
  fw.add_firmware_allocation(1, EfiBootServicesData);
  EXPECT_EQ(boot->ExitBootServices(fw.image_handle(), stale), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(fw.boot_services_exited());
  EXPECT_EQ(boot->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  EXPECT_EQ(fw.system_table()->BootServices, nullptr);
  EXPECT_EQ(fw.system_table()->ConOut, nullptr);
  EXPECT_FALSE(efi_boot_services_available());
  EXPECT_TRUE(fw.violations().empty());
  // The failed call is recorded too, together with the arguments it was made with.
  const auto exits = fw.calls_of(service::ExitBootServices);
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_EQ(exits[0].map_key, stale);
  EXPECT_EQ(exits[1].handle, fw.image_handle());

  // The boot table pointer saved before exit is still reachable; the call through it is refused
  // and recorded as a violation.
  void *p = nullptr;
  EXPECT_EQ(boot->AllocatePool(EfiLoaderData, 8, &p), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
  // Taking the violation clears the list, which the check at the end relies on.
  EXPECT_EQ(fw.take_violations(), std::vector<std::string>{"AllocatePool called after ExitBootServices succeeded"});

  // Maps one runtime page from physical 0x40000000 to virtual 0x20000000.
  EFI_MEMORY_DESCRIPTOR runtime{EfiRuntimeServicesData, 0, 0x40000000, 0x20000000, 1, EFI_MEMORY_RUNTIME};
  EXPECT_EQ(rt(fw)->SetVirtualAddressMap(sizeof runtime, sizeof runtime, 1, &runtime), EFI_SUCCESS);
  ASSERT_TRUE(fw.virtual_address_map().has_value());
  EXPECT_EQ(fw.virtual_address_map()->at(0).VirtualStart, 0x20000000u);
  // A second map is refused, and the refusal is not a violation.
  EXPECT_EQ(rt(fw)->SetVirtualAddressMap(sizeof runtime, sizeof runtime, 1, &runtime), EFI_UNSUPPORTED);
  EXPECT_TRUE(fw.violations().empty());
}

// What may be called between a failed first ExitBootServices and a
// successful one: GetMemoryMap, ExitBootServices and runtime services only.
struct window_case {
  const char *name;
  bool fault_injected;  // the first call fails by injection, not by a stale key
  EFI_STATUS (*call)(fake::firmware &fw);
  // Status the call is expected to return inside the window.
  EFI_STATUS status;
  const char *violation;  // null: allowed
};

class FailedExitWindow : public testing::TestWithParam<window_case> {};

TEST_P(FailedExitWindow, OnlyTheMapAndExitMayBeCalledUntilExitSucceeds) {
  const window_case &c = GetParam();
  fake::firmware fw(BACKED);
  // There are two ways into the window: an injected failure of the first call, or a key that is
  // off by one.
  if (c.fault_injected) {
    fw.fail_call(service::ExitBootServices, 1, EFI_DEVICE_ERROR);
    ASSERT_EQ(bs(fw)->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_DEVICE_ERROR);
  } else {
    ASSERT_EQ(bs(fw)->ExitBootServices(fw.image_handle(), fw.map_key() + 1), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(c.call(fw), c.status);
  if (c.violation == nullptr) {
    EXPECT_TRUE(fw.violations().empty());
  } else {
    EXPECT_EQ(fw.take_violations(), std::vector<std::string>{c.violation});
  }
  // A successful exit closes the window and adds no violation.
  EXPECT_EQ(bs(fw)->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
  EXPECT_TRUE(fw.violations().empty());
}

const window_case WINDOW_CASES[] = {
    {"GetMemoryMap_Allowed", false,
     [](fake::firmware &fw) {
       UINTN size = 0, key = 0, ds = 0;
       UINT32 version = 0;
       // With a size of 0 and no buffer, the call only asks for the needed size.
       return bs(fw)->GetMemoryMap(&size, nullptr, &key, &ds, &version);
     },
     EFI_BUFFER_TOO_SMALL, nullptr},
    {"GetVariable_RuntimeServiceAllowed", false,
     [](fake::firmware &fw) {
       UINT8 value = 0;
       UINTN size = 1;
       // Runtime services stay callable inside the window; this reads SecureBoot into a one-byte
       // buffer.
       return rt(fw)->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &size, &value);
     },
     EFI_SUCCESS, nullptr},
    {"AllocatePool_Violation", false,
     [](fake::firmware &fw) {
       void *p = nullptr;
       return bs(fw)->AllocatePool(EfiLoaderData, 8, &p);
     },
     EFI_UNSUPPORTED, "AllocatePool called between a failed ExitBootServices and a successful one"},
    {"FreePages_AfterInjectedFailure_Violation", true,
     [](fake::firmware &fw) { return bs(fw)->FreePages(fw.backed_start(), 1); }, EFI_UNSUPPORTED,
     "FreePages called between a failed ExitBootServices and a successful one"},
    {"UnsimulatedBootService_Violation", false,
     [](fake::firmware &fw) { return bs(fw)->ConnectController(fw.image_handle(), nullptr, nullptr, 0); },
     EFI_UNSUPPORTED, "ConnectController called between a failed ExitBootServices and a successful one"},
    {"UnsimulatedRuntimeService_Allowed", false,
     [](fake::firmware &fw) { return rt(fw)->GetTime(nullptr, nullptr); }, EFI_UNSUPPORTED, nullptr},
    {"OutputString_Violation", false,
     [](fake::firmware &fw) {
       EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = fw.system_table()->ConOut;
       return out->OutputString(out, u"retrying\r\n");
     },
     EFI_UNSUPPORTED, "OutputString called between a failed ExitBootServices and a successful one"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FailedExitWindow, testing::ValuesIn(WINDOW_CASES),
                         [](const testing::TestParamInfo<window_case> &info) { return info.param.name; });

TEST(ExitBootServices, NotificationsRunButMayNotAllocate) {
  fake::firmware fw(BACKED);
  // Statics let the capture-free lambda act as a plain notify function; notified is reset because
  // statics outlive each run.
  static EFI_STATUS allocated;
  static int notified;
  notified = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs(fw)->CreateEvent(
                EVT_SIGNAL_EXIT_BOOT_SERVICES, 8,
                [](EFI_EVENT, void *) {
                  ++notified;
                  void *p = nullptr;
                  // The notification reaches the firmware through current(), because BootServices
                  // is only cleared after the notifications have run.
                  allocated = fake::firmware::current().system_table()->BootServices->AllocatePool(EfiLoaderData, 8, &p);
                },
                nullptr, &event),
            EFI_SUCCESS);
  ASSERT_EQ(bs(fw)->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(allocated, EFI_UNSUPPORTED);
  EXPECT_EQ(fw.take_violations(),
            std::vector<std::string>{"AllocatePool called from an ExitBootServices notification"});
}

TEST(ExitBootServices, ViolationLeftAtDestruction_FailsTheTest) {
  // The violation is deliberately left untaken, so destroying the firmware must add a non-fatal
  // failure that carries this message.
  EXPECT_NONFATAL_FAILURE(
      {
        fake::firmware fw(BACKED);
        EFI_BOOT_SERVICES *boot = bs(fw);
        ASSERT_EQ(boot->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
        UINT64 count = 0;
        EXPECT_EQ(boot->GetNextMonotonicCount(&count), EFI_UNSUPPORTED);
      },
      "GetNextMonotonicCount called after ExitBootServices succeeded");
}

}  // namespace
