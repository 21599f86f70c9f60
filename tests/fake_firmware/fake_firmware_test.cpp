// The fake firmware's core: lifetime, the loaded image, the call log and fault injection.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "console/log.h"
#include "decompress/heap.h"
#include "tests/fake_firmware/fake_file_system.h"
#include "tests/fake_firmware/fake_firmware_test_helpers.h"

namespace service = fake::service;

namespace {

using namespace fake_test;

// The first firmware sets the boot-services-ending flag and is destroyed; the second must start
// with it cleared, which shows the reset run by the destructor or the constructor
// (reset_system_globals) reaches that flag too.
TEST(FakeFirmwareLifetime, ConstructorPublishesTable_DestructorResetsGlobals) {
  {
    fake::firmware fw(BACKED);
    EXPECT_EQ(firmware_system_table, fw.system_table());
    EXPECT_EQ(&fake::firmware::current(), &fw);
    EXPECT_TRUE(efi_boot_services_available());
    efi_set_boot_services_ending(true);
  }
  // Between firmwares no table is published, so code that reads firmware_system_table outside a
  // test's firmware sees null.
  EXPECT_EQ(firmware_system_table, nullptr);
  fake::firmware again(BACKED);
  EXPECT_TRUE(efi_boot_services_available());
}


// Both globals are dirtied before construction: the constructor must reset them through the
// function registered with set_globals_reset by the linked registry.
TEST(FakeFirmwareLifetime, GlobalsOfTheSystemResetByTheLinkedRegistry) {
  severity_threshold = SEVERITY_THRESHOLD_DEFAULT + 1;
  bump_live_blocks = 3;
  {
    fake::firmware fw(BACKED);
    EXPECT_EQ(severity_threshold, SEVERITY_THRESHOLD_DEFAULT);
    EXPECT_EQ(bump_live_blocks, 0);
    // Dirtied again while the firmware is live, so the check after the block shows the destructor
    // resets as well.
    bump_live_blocks = 2;
  }
  EXPECT_EQ(bump_live_blocks, 0);
}

// Only call 2 of AllocatePool is armed; calls 1 and 3 must go through untouched.
TEST(FaultInjection, OnlyTheArmedOrdinalFails_WithoutSideEffects) {
  fake::firmware fw(BACKED);
  // The two successful allocations are never freed, so the end-of-firmware check on held pool is
  // switched off.
  fw.allow_held_at_end();
  fw.fail_call(service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
  const EFI_STATUS expected[] = {EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS};
  for (uint64_t i = 0; i < 3; ++i) {
    // The output pointer starts as a sentinel (the firmware's own address), so a failed call that
    // wrote through it would show.
    void *p = &fw;
    // Taken before each call: a failed allocation must leave the map key as it was.
    const uint64_t key = fw.map_key();
    EXPECT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 16, &p), expected[i]) << "call " << i + 1;
    if (expected[i] != EFI_SUCCESS) {
      EXPECT_EQ(p, static_cast<void *>(&fw));
      EXPECT_EQ(fw.map_key(), key);
    }
  }
  // Calls 1 and 3 succeeded, so two blocks are held; the failed call added none.
  EXPECT_EQ(fw.pool_blocks_held(), 2u);
  EXPECT_EQ(fw.call_count(service::AllocatePool), 3u);
  // The failed call is still logged, at index 1, with ordinal 2.
  ASSERT_EQ(fw.calls().size(), 3u);
  EXPECT_EQ(fw.calls()[1].service, service::AllocatePool);
  EXPECT_EQ(fw.calls()[1].ordinal, 2u);
}

// Call 2 is failed by a fault, so the hook sees ordinals 1 and 3 only.
TEST(OnCall, HookRunsAfterSuccessfulCallsOnly) {
  fake::firmware fw(BACKED);
  std::vector<uint64_t> seen;
  fw.on_call(service::GetMemoryMap, [&](uint64_t ordinal) { seen.push_back(ordinal); });
  fw.fail_call(service::GetMemoryMap, 2, EFI_DEVICE_ERROR);
  // 8192 bytes is enough for calls 1 and 3 to succeed; otherwise the hook would not run for them.
  std::vector<uint8_t> buffer(8192);
  for (int i = 0; i < 3; ++i) {
    UINTN size = buffer.size(), key = 0, ds = 0;
    UINT32 v = 0;
    (void)bs(fw)->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key, &ds, &v);
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 3}));
}


// Each memory service records its arguments as read on entry, not what it writes back.
TEST(CallLog, MemoryServicesRecordTheirArguments) {
  fake::firmware fw(BACKED);
  // The log length is taken first, so only the calls below are counted.
  const uint64_t since = fw.calls().size();
  // For AllocateMaxAddress this is the highest address allowed (one byte below 1 MiB past the
  // backed start); the call overwrites it with the address it chose.
  uint64_t limit = fw.backed_start() + 0x100000 - 1;
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateMaxAddress, EfiLoaderCode, 3, &limit), EFI_SUCCESS);
  ASSERT_EQ(bs(fw)->FreePages(limit, 3), EFI_SUCCESS);
  void *p = nullptr;
  ASSERT_EQ(bs(fw)->AllocatePool(EfiACPIReclaimMemory, 40, &p), EFI_SUCCESS);
  ASSERT_EQ(bs(fw)->FreePool(p), EFI_SUCCESS);
  // 0x30 is one 48-byte descriptor: with a null buffer the call must answer EFI_BUFFER_TOO_SMALL,
  // and the record keeps 0x30 and address 0.
  UINTN size = 0x30, key = 0, ds = 0;
  UINT32 version = 0;
  ASSERT_EQ(bs(fw)->GetMemoryMap(&size, nullptr, &key, &ds, &version), EFI_BUFFER_TOO_SMALL);

  const auto &log = fw.calls();
  ASSERT_EQ(log.size() - since, 5u);
  const fake::call_record &allocate = log[since];
  EXPECT_EQ(allocate.service, service::AllocatePages);
  EXPECT_EQ(allocate.allocate_type, AllocateMaxAddress);
  EXPECT_EQ(allocate.memory_type, EfiLoaderCode);
  EXPECT_EQ(allocate.pages, 3u);
  // The record keeps the limit passed in, not the address written back.
  EXPECT_EQ(allocate.address, fw.backed_start() + 0x100000 - 1);
  // FreePages is given the address that AllocatePages wrote back into limit.
  EXPECT_EQ(log[since + 1].address, limit);
  EXPECT_EQ(log[since + 1].pages, 3u);
  EXPECT_EQ(log[since + 2].memory_type, EfiACPIReclaimMemory);
  EXPECT_EQ(log[since + 2].size, 40u);
  EXPECT_EQ(log[since + 3].address, reinterpret_cast<uint64_t>(p));
  EXPECT_EQ(log[since + 4].size, 0x30u);
  EXPECT_EQ(log[since + 4].address, 0u);
  // FreePool is log[since + 3], so calls_of finds it from since on and not from since + 4 on.
  EXPECT_EQ(fw.calls_of(service::FreePool, since).size(), 1u);
  EXPECT_TRUE(fw.calls_of(service::FreePool, since + 4).empty());
}

// Non-memory services record a GUID, a handle and a variable name in the matching fields.
TEST(CallLog, GuidHandleAndNameArgumentsRecorded) {
  fake::firmware fw(BACKED);
  static int table;
  ASSERT_EQ(bs(fw)->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &table), EFI_SUCCESS);
  void *interface = nullptr;
  ASSERT_EQ(bs(fw)->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface), EFI_SUCCESS);
  const uint8_t byte = 1;
  // Attributes 0x7 and a one-byte value, checked in the record's attributes and size.
  ASSERT_EQ(rt(fw)->SetVariable(u"Mine", &EFI_GLOBAL_VARIABLE, 0x7, 1, &byte), EFI_SUCCESS);

  const auto install = fw.calls_of(service::InstallConfigurationTable);
  ASSERT_EQ(install.size(), 1u);
  ASSERT_TRUE(install[0].guid.has_value());
  EXPECT_TRUE(efi_guid_equal(*install[0].guid, EFI_DTB_TABLE_GUID));
  EXPECT_EQ(install[0].address, reinterpret_cast<uint64_t>(&table));
  const auto handle = fw.calls_of(service::HandleProtocol);
  ASSERT_EQ(handle.size(), 1u);
  EXPECT_EQ(handle[0].handle, fw.image_handle());
  EXPECT_TRUE(efi_guid_equal(handle[0].guid.value(), EFI_LOADED_IMAGE_PROTOCOL_GUID));
  const auto set = fw.calls_of(service::SetVariable);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].name, u"Mine");
  EXPECT_EQ(set[0].attributes, 0x7u);
  EXPECT_EQ(set[0].size, 1u);
}

// A before_call hook runs even for a call that an injected fault ends.
TEST(BeforeCall, HookSeesTheCallBeforeTheFakeActsEvenWhenItFails) {
  fake::firmware fw(BACKED);
  void *p = nullptr;
  ASSERT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
  std::vector<uint64_t> held_at_entry;
  fw.before_call(service::FreePool, [&](const fake::call_record &call) {
    EXPECT_EQ(call.address, reinterpret_cast<uint64_t>(p));
    held_at_entry.push_back(fw.pool_blocks_held());
  });
  // The first FreePool fails without releasing, so the block is still held for the retry.
  fw.fail_call(service::FreePool, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(bs(fw)->FreePool(p), EFI_DEVICE_ERROR);
  EXPECT_EQ(bs(fw)->FreePool(p), EFI_SUCCESS);
  // Both entries are 1: the failed call released nothing, and the hook runs before the second call
  // releases the block.
  EXPECT_EQ(held_at_entry, (std::vector<uint64_t>{1, 1}));
  // An empty function removes the FreePool hooks; the hook has run, so removing it is no failure.
  fw.before_call(service::FreePool, nullptr);
  ASSERT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
  ASSERT_EQ(bs(fw)->FreePool(p), EFI_SUCCESS);
  // After removal the hook no longer runs: still two entries.
  EXPECT_EQ(held_at_entry.size(), 2u);
}

// ---- Misuse fails the test ------------------------------------------------------------------

TEST(Misuse, FaultNeverFired_FailsWhenTheFirmwareEnds) {
  // Only one AllocatePool call is made, so the fault armed for call 2 is left unfired and the
  // firmware's end reports it.
  EXPECT_NONFATAL_FAILURE(
      {
        fake::firmware fw(BACKED);
        fw.fail_call(service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
        void *p = nullptr;
        ASSERT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
        ASSERT_EQ(bs(fw)->FreePool(p), EFI_SUCCESS);
      },
      "fault armed for call 2 of AllocatePool never fired (1 made");
}

TEST(Misuse, HookNeverRun_FailsWhenTheFirmwareEndsOrTheHookIsRemoved) {
  // A hook is only satisfied by a successful call; the only call here fails, so the end reports
  // the hook.
  EXPECT_NONFATAL_FAILURE(
      {
        fake::firmware fw(BACKED);
        // Runs after successful calls only: a failed one does not count.
        fw.on_call(service::GetMemoryMap, [](uint64_t) {});
        fw.fail_call(service::GetMemoryMap, 1, EFI_DEVICE_ERROR);
        UINTN size = 0;
        UINTN key = 0;
        UINTN stride = 0;
        UINT32 version = 0;
        EXPECT_EQ(bs(fw)->GetMemoryMap(&size, nullptr, &key, &stride, &version), EFI_DEVICE_ERROR);
      },
      "on_call hook for GetMemoryMap never ran (");
  // Removing a hook that never ran fails at removal, not at the end.
  EXPECT_NONFATAL_FAILURE(
      {
        fake::firmware fw(BACKED);
        fw.before_call(service::FreePool, [](const fake::call_record &) {});
        fw.before_call(service::FreePool, nullptr);
      },
      "before_call hook for FreePool never ran before it was removed");
}

// With arming::may_not_fire, a fault and two hooks that never fire pass the end check.
TEST(Misuse, ArmedAsMayNotFire_UnfiredFaultAndHooksAccepted) {
  fake::firmware fw(BACKED);
  fw.fail_call(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, fake::arming::may_not_fire);
  fw.on_call(service::AllocatePages, [](uint64_t) {}, fake::arming::may_not_fire);
  fw.before_call(service::FreePages, [](const fake::call_record &) {}, fake::arming::may_not_fire);
}

// Names are checked against fake::service wherever they are given; each near-miss below fails at
// once.
TEST(Misuse, UnknownServiceName_FailsAtOnceWhereverGiven) {
  fake::firmware fw(BACKED);
  EXPECT_NONFATAL_FAILURE(fw.fail_call("AllocatePage", 1, EFI_OUT_OF_RESOURCES),
                          "unknown service name \"AllocatePage\" given to fail_call");
  EXPECT_NONFATAL_FAILURE(fw.on_call("allocatepool", [](uint64_t) {}), "\"allocatepool\" given to on_call");
  EXPECT_NONFATAL_FAILURE(fw.before_call("Free Pool", [](const fake::call_record &) {}),
                          "\"Free Pool\" given to before_call");
  EXPECT_NONFATAL_FAILURE((void)fw.calls_of("GetMemMap"), "\"GetMemMap\" given to calls_of");
  EXPECT_NONFATAL_FAILURE((void)fw.call_count("Pci.Reed"), "\"Pci.Reed\" given to call_count");
  // A protocol fake recording a name outside the list.
  EFI_STATUS status = EFI_SUCCESS;
  // enter_call, the entry of protocol fakes, checks the name too.
  EXPECT_NONFATAL_FAILURE((void)fw.enter_call("GetRng", &status), "\"GetRng\" given to a call the fake recorded");
  // Every constant is a known name.
#define FAKE_FIRMWARE_SERVICE_KNOWN(identifier, text) EXPECT_TRUE(fake::is_known_service(service::identifier));
  // Expands to one EXPECT per entry of the service list, so every constant is a known name.
  FAKE_FIRMWARE_SERVICES(FAKE_FIRMWARE_SERVICE_KNOWN)
#undef FAKE_FIRMWARE_SERVICE_KNOWN
}

// The second firmware fails while being made, and when it ends the displaced first one is live
// again.
TEST(Misuse, SecondLiveFirmware_FailsAtConstruction) {
  fake::firmware fw(BACKED);
  EXPECT_NONFATAL_FAILURE({ fake::firmware second(BACKED); }, "a second fake::firmware was made while one is live");
  // The first one is live again.
  EXPECT_EQ(&fake::firmware::current(), &fw);
  EXPECT_EQ(firmware_system_table, fw.system_table());
}

// Pages, pool and events the image still holds when the firmware ends each fail the test.
TEST(Misuse, HeldAtTheEnd_PagesPoolEventsAndOpenFilesFailTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        fake::firmware fw(BACKED);
        uint64_t address = 0;
        ASSERT_EQ(bs(fw)->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &address), EFI_SUCCESS);
      },
      "3 pages in 1 blocks still held at the end");
  EXPECT_NONFATAL_FAILURE(
      {
        fake::firmware fw(BACKED);
        void *p = nullptr;
        ASSERT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
      },
      "1 pool blocks still held at the end");
  EXPECT_NONFATAL_FAILURE(
      {
        fake::firmware fw(BACKED);
        EFI_EVENT event = nullptr;
        ASSERT_EQ(bs(fw)->CreateEvent(EVT_TIMER, 8, nullptr, nullptr, &event), EFI_SUCCESS);
      },
      "1 events created and not closed at the end");
  // A fake volume checks its own open file handles when it ends.
  EXPECT_NONFATAL_FAILURE(
      {
        fake::firmware fw(BACKED);
        fake::simple_file_system volume(fw, {});
        EFI_FILE_PROTOCOL *root = nullptr;
        ASSERT_EQ(volume.protocol.OpenVolume(&volume.protocol, &root), EFI_SUCCESS);
      },
      "1 file handles still open when the volume ends");
}

// allow_pages_held_at_end exempts only pages: the pool block still fails the test.
TEST(Misuse, PagesHeldOnPurpose_PoolStillChecked) {
  EXPECT_NONFATAL_FAILURE(
      {
        fake::firmware fw(BACKED);
        fw.allow_pages_held_at_end();
        uint64_t address = 0;
        ASSERT_EQ(bs(fw)->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &address), EFI_SUCCESS);
        void *p = nullptr;
        ASSERT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
      },
      "1 pool blocks still held at the end");
}

// Both allowances together let pages, pool and an open file handle stay without a failure.
TEST(Misuse, HeldAtTheEndOnPurpose_AcceptedWhenAllowed) {
  fake::firmware fw(BACKED);
  fw.allow_held_at_end();
  uint64_t address = 0;
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &address), EFI_SUCCESS);
  void *p = nullptr;
  ASSERT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
  fake::simple_file_system volume(fw, {});
  volume.allow_open_at_end();
  EFI_FILE_PROTOCOL *root = nullptr;
  ASSERT_EQ(volume.protocol.OpenVolume(&volume.protocol, &root), EFI_SUCCESS);
}

TEST(LoadOptions, TextWithAndWithoutTerminator) {
  fake::firmware fw(BACKED);
  EXPECT_EQ(fw.loaded_image().LoadOptions, nullptr);
  fw.set_load_options(u"ab");
  // "ab" plus the NUL is three UTF-16 units, 6 bytes; without the NUL, two units, 4 bytes.
  EXPECT_EQ(fw.loaded_image().LoadOptionsSize, 6u);
  EXPECT_EQ(static_cast<const char16_t *>(fw.loaded_image().LoadOptions)[2], 0);
  fw.set_load_options(u"ab", false);
  EXPECT_EQ(fw.loaded_image().LoadOptionsSize, 4u);
  // Raw bytes give full control of the size: here an odd size of 1.
  fw.set_load_options_bytes({0x61});
  EXPECT_EQ(fw.loaded_image().LoadOptionsSize, 1u);
}

}  // namespace
