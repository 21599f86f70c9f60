// The fake firmware itself: the behaviour every other test relies on.
#include "tests/fake_firmware/fake_firmware.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr uint64_t PAGE = EFI_PAGE_SIZE;
constexpr uint64_t BACKED = 16ull << 20;
constexpr uint64_t SECOND = 10'000'000;  // 100 ns units

EFI_BOOT_SERVICES *bs(fake::firmware &fw) { return fw.system_table()->BootServices; }
EFI_RUNTIME_SERVICES *rt(fake::firmware &fw) { return fw.system_table()->RuntimeServices; }

uint64_t count_type(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, uint32_t type) {
  uint64_t n = 0;
  for (const auto &d : map) n += d.Type == type ? 1 : 0;
  return n;
}

bool same_map(const std::vector<EFI_MEMORY_DESCRIPTOR> &a, const std::vector<EFI_MEMORY_DESCRIPTOR> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(EFI_MEMORY_DESCRIPTOR)) == 0;
}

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

TEST(FakeFirmwareMap, DefaultMap_OneConventionalRegionAmongFirmwareRegions) {
  fake::firmware fw(BACKED);
  const auto map = fw.memory_map();
  ASSERT_EQ(count_type(map, EfiConventionalMemory), 1u);
  uint64_t runtime = 0;
  for (size_t i = 0; i < map.size(); ++i) {
    if (i > 0) EXPECT_GE(map[i].PhysicalStart, map[i - 1].PhysicalStart + map[i - 1].NumberOfPages * PAGE);
    if (map[i].Type == EfiConventionalMemory) {
      EXPECT_EQ(map[i].PhysicalStart, fw.backed_start());
      EXPECT_EQ(map[i].NumberOfPages * PAGE, fw.backed_bytes());
      EXPECT_NE(i, 0u);
      EXPECT_NE(i, map.size() - 1);
    }
    runtime += (map[i].Attribute & EFI_MEMORY_RUNTIME) != 0 ? 1 : 0;
  }
  EXPECT_GE(runtime, 3u);
  EXPECT_EQ(fw.backed_start() % 0x200000, 0u);
  // The backed region is real, writable memory.
  std::memset(reinterpret_cast<void *>(fw.backed_start()), 0x5a, fw.backed_bytes());
}

enum class where { none, below_backed, backed_offset, above_all };

struct allocate_case {
  const char *name;
  EFI_ALLOCATE_TYPE type;
  EFI_MEMORY_TYPE memory_type;
  uint64_t pages;  // 0 with where::none means "one more than the region holds" when marked by too_many
  where input;
  uint64_t input_offset;
  EFI_STATUS status;
  uint64_t expected_offset;  // start relative to backed_start on success
};

class AllocatePagesPlacement : public testing::TestWithParam<allocate_case> {};

TEST_P(AllocatePagesPlacement, PlacesLikeFirmwareOrRefuses) {
  const allocate_case &c = GetParam();
  fake::firmware fw(BACKED);
  const uint64_t base = fw.backed_start();
  uint64_t memory = 0;
  switch (c.input) {
    case where::none: break;
    case where::below_backed: memory = base - c.input_offset; break;
    case where::backed_offset: memory = base + c.input_offset; break;
    case where::above_all: memory = UINT64_MAX; break;
  }
  const uint64_t input = memory;
  const uint64_t key = fw.map_key();
  EXPECT_EQ(bs(fw)->AllocatePages(c.type, c.memory_type, c.pages, &memory), c.status);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(memory - base, c.expected_offset);
    EXPECT_EQ(fw.pages_held(), c.pages);
    EXPECT_NE(fw.map_key(), key);
    ASSERT_EQ(fw.page_blocks().size(), 1u);
    EXPECT_EQ(fw.page_blocks()[0].type, c.memory_type);
  } else {
    EXPECT_EQ(memory, input);
    EXPECT_EQ(fw.pages_held(), 0u);
    EXPECT_EQ(fw.map_key(), key);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllocatePagesPlacement,
    testing::Values(
        allocate_case{"AnyPages_TopOfConventional", AllocateAnyPages, EfiLoaderData, 16, where::none, 0, EFI_SUCCESS,
                      BACKED - 16 * PAGE},
        allocate_case{"MaxAddress_NoLimit_TopOfConventional", AllocateMaxAddress, EfiLoaderCode, 31, where::above_all,
                      0, EFI_SUCCESS, BACKED - 31 * PAGE},
        allocate_case{"MaxAddress_UnalignedLimit_HighestFittingPages", AllocateMaxAddress, EfiLoaderData, 16,
                      where::backed_offset, 0x100064, EFI_SUCCESS, 0xf0000},
        allocate_case{"MaxAddress_LimitOnLastByteOfPage_EndsThere", AllocateMaxAddress, EfiLoaderData, 1,
                      where::backed_offset, 0x1fff, EFI_SUCCESS, 0x1000},
        allocate_case{"MaxAddress_BelowConventional_OutOfResources", AllocateMaxAddress, EfiLoaderData, 1,
                      where::below_backed, 1, EFI_OUT_OF_RESOURCES, 0},
        allocate_case{"MaxAddress_TooLittleBelowLimit_OutOfResources", AllocateMaxAddress, EfiLoaderData, 3,
                      where::backed_offset, 0x1fff, EFI_OUT_OF_RESOURCES, 0},
        allocate_case{"Address_InsideConventional_Exact", AllocateAddress, EfiACPIReclaimMemory, 8,
                      where::backed_offset, 0x200000, EFI_SUCCESS, 0x200000},
        allocate_case{"Address_Unaligned_NotFound", AllocateAddress, EfiLoaderData, 1, where::backed_offset, 0x800,
                      EFI_NOT_FOUND, 0},
        allocate_case{"Address_FirmwareMemory_NotFound", AllocateAddress, EfiLoaderData, 1, where::below_backed,
                      0x10000, EFI_NOT_FOUND, 0},
        allocate_case{"Address_RunsPastConventional_NotFound", AllocateAddress, EfiLoaderData, 2,
                      where::backed_offset, BACKED - PAGE, EFI_NOT_FOUND, 0},
        allocate_case{"AnyPages_MoreThanFree_OutOfResources", AllocateAnyPages, EfiLoaderData, BACKED / PAGE + 1,
                      where::none, 0, EFI_OUT_OF_RESOURCES, 0},
        allocate_case{"ZeroPages_InvalidParameter", AllocateAnyPages, EfiLoaderData, 0, where::none, 0,
                      EFI_INVALID_PARAMETER, 0},
        allocate_case{"ConventionalType_InvalidParameter", AllocateAnyPages, EfiConventionalMemory, 1, where::none, 0,
                      EFI_INVALID_PARAMETER, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AllocatePagesTopDown, SecondAllocationLiesRightBelowTheFirst) {
  fake::firmware fw(BACKED);
  uint64_t first = 0, second = 0;
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateAnyPages, EfiLoaderData, 4, &first), EFI_SUCCESS);
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &second), EFI_SUCCESS);
  EXPECT_EQ(second + 2 * PAGE, first);
  uint64_t again = first;
  EXPECT_EQ(bs(fw)->AllocatePages(AllocateAddress, EfiLoaderData, 1, &again), EFI_NOT_FOUND);
  EXPECT_EQ(fw.page_blocks().size(), 2u);
}

TEST(MemoryMapSplitting, AllocationSplitsConventional_FreeRestoresTheMap) {
  fake::firmware fw(BACKED);
  const auto before = fw.memory_map();
  uint64_t a = fw.backed_start() + 0x100000;
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateAddress, EfiLoaderData, 16, &a), EFI_SUCCESS);
  auto map = fw.memory_map();
  EXPECT_EQ(map.size(), before.size() + 2);
  EXPECT_EQ(count_type(map, EfiConventionalMemory), 2u);

  // An adjacent block of the same type shows as one descriptor, two blocks held.
  uint64_t b = a + 16 * PAGE;
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateAddress, EfiLoaderData, 16, &b), EFI_SUCCESS);
  map = fw.memory_map();
  EXPECT_EQ(map.size(), before.size() + 2);
  for (const auto &d : map) {
    if (d.Type == EfiLoaderData) {
      EXPECT_EQ(d.PhysicalStart, a);
      EXPECT_EQ(d.NumberOfPages, 32u);
    }
  }
  EXPECT_EQ(fw.page_blocks().size(), 2u);

  ASSERT_EQ(bs(fw)->FreePages(a, 32), EFI_SUCCESS);
  EXPECT_TRUE(same_map(fw.memory_map(), before));
  EXPECT_EQ(fw.pages_held(), 0u);
}

struct free_case {
  const char *name;
  uint64_t offset;  // from the held block's start
  uint64_t pages;
  EFI_STATUS status;
  uint64_t held_after;
};

class FreePagesChecks : public testing::TestWithParam<free_case> {};

TEST_P(FreePagesChecks, FreesOnlyWhatTheImageHolds) {
  const free_case &c = GetParam();
  fake::firmware fw(BACKED);
  uint64_t block = fw.backed_start() + 0x400000;
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateAddress, EfiLoaderData, 16, &block), EFI_SUCCESS);
  EXPECT_EQ(bs(fw)->FreePages(block + c.offset, c.pages), c.status);
  EXPECT_EQ(fw.pages_held(), c.held_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreePagesChecks,
    testing::Values(free_case{"WholeBlock_Freed", 0, 16, EFI_SUCCESS, 0},
                    free_case{"Head_PartFreed", 0, 15, EFI_SUCCESS, 1},
                    free_case{"Tail_PartFreed", 15 * PAGE, 1, EFI_SUCCESS, 15},
                    free_case{"PastTheBlock_NotFound_NothingFreed", 8 * PAGE, 9, EFI_NOT_FOUND, 16},
                    free_case{"NeverAllocated_NotFound", 32 * PAGE, 1, EFI_NOT_FOUND, 16},
                    free_case{"Unaligned_InvalidParameter", 0x800, 1, EFI_INVALID_PARAMETER, 16}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(GetMemoryMap, ProbeReportsSize_FillWritesDescriptorsAtTheirStride) {
  fake::firmware fw(BACKED);
  for (uint64_t stride : {48u, 64u}) {
    fw.set_descriptor_size(stride);
    const auto map = fw.memory_map();
    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    ASSERT_EQ(bs(fw)->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, map.size() * stride);
    EXPECT_EQ(descriptor_size, stride);
    EXPECT_EQ(version, 1u);

    std::vector<uint8_t> buffer(size + stride, 0xcc);
    UINTN room = buffer.size();
    ASSERT_EQ(bs(fw)->GetMemoryMap(&room, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key,
                                   &descriptor_size, &version),
              EFI_SUCCESS);
    EXPECT_EQ(room, size);
    EXPECT_EQ(key, fw.map_key());
    for (size_t i = 0; i < map.size(); ++i) {
      EXPECT_EQ(std::memcmp(buffer.data() + i * stride, &map[i], sizeof(EFI_MEMORY_DESCRIPTOR)), 0);
      for (uint64_t j = sizeof(EFI_MEMORY_DESCRIPTOR); j < stride; ++j) EXPECT_EQ(buffer[i * stride + j], 0);
    }
    EXPECT_EQ(buffer[size], 0xcc);
  }
}

TEST(SetMemoryMap, GivenDescriptorsAreReturnedSortedAndAllocatable) {
  fake::firmware fw(BACKED);
  fw.set_memory_map({{EfiConventionalMemory, 0, 0x80000000, 0, 256, EFI_MEMORY_WB},
                     {EfiRuntimeServicesData, 0, 0x40000000, 0x1234000, 16, EFI_MEMORY_RUNTIME}});
  const auto map = fw.memory_map();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].PhysicalStart, 0x40000000u);
  EXPECT_EQ(map[0].VirtualStart, 0x1234000u);
  uint64_t top = 0x80000000 + 0x10000 - 1;
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateMaxAddress, EfiLoaderData, 16, &top), EFI_SUCCESS);
  EXPECT_EQ(top, 0x80000000u);
}

TEST(SetMemoryMap, TopDownAcrossRegions_HighestRegionBelowTheLimitWins) {
  fake::firmware fw(BACKED);
  fw.set_memory_map({{EfiConventionalMemory, 0, 0x40000000, 0, 64, EFI_MEMORY_WB},
                     {EfiConventionalMemory, 0, 0x10000000, 0, 64, EFI_MEMORY_WB},
                     {EfiConventionalMemory, 0, 0x80000000, 0, 8, EFI_MEMORY_WB}});
  uint64_t any = 0;
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateAnyPages, EfiLoaderData, 16, &any), EFI_SUCCESS);
  EXPECT_EQ(any, 0x40000000u + 48 * PAGE);
  uint64_t below = 0x40000000 - 1;
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateMaxAddress, EfiLoaderData, 16, &below), EFI_SUCCESS);
  EXPECT_EQ(below, 0x10000000u + 48 * PAGE);
}

using map_action = void (*)(fake::firmware &);

struct key_case {
  const char *name;
  map_action action;
  bool changes_key;
};

class MapKeyChanges : public testing::TestWithParam<key_case> {};

TEST_P(MapKeyChanges, EveryAllocationOrReleaseChangesTheKey) {
  fake::firmware fw(BACKED);
  const uint64_t before = fw.map_key();
  GetParam().action(fw);
  EXPECT_EQ(fw.map_key() != before, GetParam().changes_key);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MapKeyChanges,
    testing::Values(key_case{"AllocatePages",
                             [](fake::firmware &fw) {
                               uint64_t a = 0;
                               ASSERT_EQ(bs(fw)->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &a), EFI_SUCCESS);
                             },
                             true},
                    key_case{"AllocatePool",
                             [](fake::firmware &fw) {
                               void *p = nullptr;
                               ASSERT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
                             },
                             true},
                    key_case{"InstallConfigurationTable",
                             [](fake::firmware &fw) {
                               static int table;
                               ASSERT_EQ(bs(fw)->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &table), EFI_SUCCESS);
                             },
                             true},
                    key_case{"FailedFreePool_KeyKept",
                             [](fake::firmware &fw) {
                               int not_pool = 0;
                               ASSERT_EQ(bs(fw)->FreePool(&not_pool), EFI_INVALID_PARAMETER);
                             },
                             false},
                    key_case{"GetMemoryMap_KeyKept",
                             [](fake::firmware &fw) {
                               UINTN size = 0, key = 0, ds = 0;
                               UINT32 v = 0;
                               ASSERT_EQ(bs(fw)->GetMemoryMap(&size, nullptr, &key, &ds, &v), EFI_BUFFER_TOO_SMALL);
                             },
                             false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MapKeyOnRelease, FreePagesAndFreePoolChangeTheKey) {
  fake::firmware fw(BACKED);
  uint64_t a = 0;
  void *p = nullptr;
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &a), EFI_SUCCESS);
  ASSERT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
  uint64_t key = fw.map_key();
  ASSERT_EQ(bs(fw)->FreePages(a, 1), EFI_SUCCESS);
  EXPECT_NE(fw.map_key(), key);
  key = fw.map_key();
  ASSERT_EQ(bs(fw)->FreePool(p), EFI_SUCCESS);
  EXPECT_NE(fw.map_key(), key);
}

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

TEST(Pool, BlocksAreTrackedWithTypeAndUnknownPointersRefused) {
  fake::firmware fw(BACKED);
  void *p = nullptr;
  ASSERT_EQ(bs(fw)->AllocatePool(EfiACPIReclaimMemory, 24, &p), EFI_SUCCESS);
  ASSERT_EQ(fw.pool_blocks_held(), 1u);
  EXPECT_EQ(fw.pool_blocks()[0].address, p);
  EXPECT_EQ(fw.pool_blocks()[0].size, 24u);
  EXPECT_EQ(fw.pool_blocks()[0].type, EfiACPIReclaimMemory);
  EXPECT_EQ(static_cast<uint8_t *>(p)[23], fake::POOL_FILL_BYTE);
  EXPECT_EQ(bs(fw)->FreePool(static_cast<uint8_t *>(p) + 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs(fw)->FreePool(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs(fw)->FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(bs(fw)->FreePool(p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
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

struct wait_case {
  const char *name;
  std::optional<uint64_t> key_arrival;
  uint64_t timer;
  UINTN index;
  uint64_t now_after;
};

class WaitForKeyOrTimer : public testing::TestWithParam<wait_case> {};

TEST_P(WaitForKeyOrTimer, ClockJumpsToTheFirstEvent) {
  const wait_case &c = GetParam();
  fake::firmware fw(BACKED);
  if (c.key_arrival) fw.push_key({0, u'x'}, *c.key_arrival);
  EFI_EVENT events[2] = {fw.system_table()->ConIn->WaitForKey, nullptr};
  ASSERT_EQ(bs(fw)->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &events[1]), EFI_SUCCESS);
  ASSERT_EQ(bs(fw)->SetTimer(events[1], TimerRelative, c.timer), EFI_SUCCESS);
  UINTN index = 99;
  ASSERT_EQ(bs(fw)->WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, c.index);
  EXPECT_EQ(fw.now_100ns(), c.now_after);
  EFI_INPUT_KEY key{};
  const EFI_STATUS read = fw.system_table()->ConIn->ReadKeyStroke(fw.system_table()->ConIn, &key);
  EXPECT_EQ(read, c.index == 0 ? EFI_SUCCESS : EFI_NOT_READY);
  if (c.index == 0) EXPECT_EQ(key.UnicodeChar, u'x');
  EXPECT_EQ(fw.events_open(), 1u);
  ASSERT_EQ(bs(fw)->CloseEvent(events[1]), EFI_SUCCESS);
  EXPECT_EQ(fw.events_open(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForKeyOrTimer,
    testing::Values(wait_case{"KeyAlreadyWaiting_ReturnsAtOnce", 0, 10 * SECOND, 0, 0},
                    wait_case{"KeyDuringWait_ClockAtArrival", 5 * SECOND, 10 * SECOND, 0, 5 * SECOND},
                    wait_case{"NoKey_TimerFires", std::nullopt, 10 * SECOND, 1, 10 * SECOND},
                    wait_case{"KeyAfterTimeout_TimerFirst", 20 * SECOND, 10 * SECOND, 1, 10 * SECOND}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Events, StallAdvancesClockAndFiresTimers_ZeroEventsRefused) {
  fake::firmware fw(BACKED);
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs(fw)->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs(fw)->SetTimer(timer, TimerRelative, 1000), EFI_SUCCESS);
  EXPECT_EQ(bs(fw)->CheckEvent(timer), EFI_NOT_READY);
  ASSERT_EQ(bs(fw)->Stall(100), EFI_SUCCESS);
  EXPECT_EQ(fw.now_100ns(), 1000u);
  EXPECT_EQ(bs(fw)->CheckEvent(timer), EFI_SUCCESS);
  EXPECT_EQ(bs(fw)->CheckEvent(timer), EFI_NOT_READY);
  UINTN index = 0;
  EXPECT_EQ(bs(fw)->WaitForEvent(0, &timer, &index), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs(fw)->CloseEvent(timer), EFI_SUCCESS);
  EXPECT_EQ(bs(fw)->CloseEvent(timer), EFI_INVALID_PARAMETER);
}

struct get_variable_case {
  const char *name;
  const char16_t *variable;
  UINTN room;
  EFI_STATUS status;
  UINTN size_after;
};

class GetVariableSizing : public testing::TestWithParam<get_variable_case> {};

TEST_P(GetVariableSizing, ReportsSizeOrCopies) {
  const get_variable_case &c = GetParam();
  fake::firmware fw(BACKED);
  fw.set_variable(u"Seed", EFI_GLOBAL_VARIABLE, 0x7, {1, 2, 3, 4, 5});
  std::vector<uint8_t> data(16, 0xee);
  UINTN size = c.room;
  UINT32 attributes = 0;
  EXPECT_EQ(rt(fw)->GetVariable(c.variable, &EFI_GLOBAL_VARIABLE, &attributes, &size, data.data()), c.status);
  EXPECT_EQ(size, c.size_after);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(attributes, 0x7u);
    EXPECT_EQ(data[4], 5);
    EXPECT_EQ(data[5], 0xee);
  } else {
    EXPECT_EQ(data[0], 0xee);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetVariableSizing,
    testing::Values(get_variable_case{"RoomToSpare_Copied", u"Seed", 16, EFI_SUCCESS, 5},
                    get_variable_case{"ExactRoom_Copied", u"Seed", 5, EFI_SUCCESS, 5},
                    get_variable_case{"OneByteShort_TooSmallWithSize", u"Seed", 4, EFI_BUFFER_TOO_SMALL, 5},
                    get_variable_case{"SizeProbe_TooSmallWithSize", u"Seed", 0, EFI_BUFFER_TOO_SMALL, 5},
                    get_variable_case{"OtherName_NotFoundSizeKept", u"Seeds", 16, EFI_NOT_FOUND, 16},
                    get_variable_case{"EmptyName_NotFound", u"", 16, EFI_NOT_FOUND, 16}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Variables, SeededLikeQemu_DeleteWithZeroSize) {
  fake::firmware fw(BACKED);
  EXPECT_EQ(fw.variable(u"SecureBoot", EFI_GLOBAL_VARIABLE), std::vector<uint8_t>{0});
  EXPECT_EQ(fw.variable(u"SetupMode", EFI_GLOBAL_VARIABLE), std::vector<uint8_t>{1});
  const uint8_t byte = 9;
  EXPECT_EQ(rt(fw)->SetVariable(u"Mine", &EFI_GLOBAL_VARIABLE, 0x7, 1, &byte), EFI_SUCCESS);
  EXPECT_EQ(fw.variable(u"Mine", EFI_GLOBAL_VARIABLE), std::vector<uint8_t>{9});
  EXPECT_EQ(rt(fw)->SetVariable(u"Mine", &EFI_GLOBAL_VARIABLE, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(fw.variable(u"Mine", EFI_GLOBAL_VARIABLE).has_value());
  EXPECT_EQ(rt(fw)->SetVariable(u"Mine", &EFI_GLOBAL_VARIABLE, 0, 0, nullptr), EFI_NOT_FOUND);
}

TEST(ConfigurationTables, AddReplaceRemove_ArrayFollows) {
  fake::firmware fw(BACKED);
  int firmware_tree = 0, mine = 0, replacement = 0;
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, &firmware_tree);
  EXPECT_EQ(fw.tables_installed_by_image(), 0u);
  EXPECT_EQ(bs(fw)->InstallConfigurationTable(&EFI_RNG_PROTOCOL_GUID, &mine), EFI_SUCCESS);
  EXPECT_EQ(bs(fw)->InstallConfigurationTable(&EFI_RNG_PROTOCOL_GUID, &replacement), EFI_SUCCESS);
  EXPECT_EQ(fw.tables_installed_by_image(), 1u);
  const EFI_SYSTEM_TABLE *st = fw.system_table();
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_EQ(st->ConfigurationTable[1].VendorTable, &replacement);
  EXPECT_EQ(fw.configuration_table(EFI_RNG_PROTOCOL_GUID), &replacement);
  EXPECT_EQ(bs(fw)->InstallConfigurationTable(&EFI_RNG_PROTOCOL_GUID, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs(fw)->InstallConfigurationTable(&EFI_RNG_PROTOCOL_GUID, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(fw.tables_installed_by_image(), 0u);
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &firmware_tree);
}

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

TEST(Console, ChunksRecordedAsWritten_TextConvertedToUtf8) {
  fake::firmware fw(BACKED);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = fw.system_table()->ConOut;
  const char16_t first[] = {u'a', 0x00e9, u'\r', u'\n', 0};
  const char16_t second[] = {0xd83d, 0xde00, 0xdc00, u'z', 0};
  ASSERT_EQ(out->OutputString(out, first), EFI_SUCCESS);
  ASSERT_EQ(out->OutputString(out, second), EFI_SUCCESS);
  ASSERT_EQ(fw.output_chunks().size(), 2u);
  EXPECT_EQ(fw.output_chunks()[0], std::u16string(first));
  EXPECT_EQ(fw.console_text(), "a\xc3\xa9\r\n\xf0\x9f\x98\x80\xef\xbf\xbdz");
  fw.remove_console_input();
  EXPECT_EQ(fw.system_table()->ConIn, nullptr);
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
