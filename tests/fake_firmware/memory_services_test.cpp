// The fake firmware's memory: pages, pool and the memory map.
#include <gtest/gtest.h>

#include "tests/fake_firmware/fake_firmware_test_helpers.h"

namespace {

using namespace fake_test;

// The default map has one conventional region, neither first nor last, sorted without overlap,
// with at least three runtime descriptors. The memset proves the region is writable host memory.
TEST(FakeFirmwareMap, DefaultMap_OneConventionalRegionAmongFirmwareRegions) {
  fake::firmware fw(BACKED);
  const auto map = fw.memory_map();
  ASSERT_EQ(count_type(map, EfiConventionalMemory), 1u);
  uint64_t runtime = 0;
  for (size_t i = 0; i < map.size(); ++i) {
    // Each descriptor starts at or after the previous one's end.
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

// How the test builds the input address: none leaves 0, below_backed subtracts the offset from
// backed_start, backed_offset adds it, and above_all uses UINT64_MAX.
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

// On success it checks the offset from backed_start, the held count, a new key and one block of
// the asked type. On failure *memory, the held count and the key stay unchanged.
TEST_P(AllocatePagesPlacement, PlacesLikeFirmwareOrRefuses) {
  const allocate_case &c = GetParam();
  fake::firmware fw(BACKED);
  fw.allow_held_at_end();  // the allocation under test is the point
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

// Worked numbers: a limit of base+0x1fff with 1 page gives last byte 0x1fff, so the page starts at
// 0x1000. With 3 pages, only 0x2000 bytes lie below that limit, hence out of resources. Running
// from the last page for 2 pages leaves conventional memory.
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
                      EFI_INVALID_PARAMETER, 0},
        allocate_case{"PersistentType_InvalidParameter", AllocateAnyPages, EfiPersistentMemory, 1, where::none, 0,
                      EFI_INVALID_PARAMETER, 0},
        allocate_case{"FirstReservedType_InvalidParameter", AllocateAnyPages, EfiMaxMemoryType, 1, where::none, 0,
                      EFI_INVALID_PARAMETER, 0},
        allocate_case{"LastReservedType_InvalidParameter", AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(0x6fffffff),
                      1, where::none, 0, EFI_INVALID_PARAMETER, 0},
        allocate_case{"OemType_Allocated", AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(0x70000000), 1,
                      where::none, 0, EFI_SUCCESS, BACKED - PAGE},
        allocate_case{"UnknownAllocateType_InvalidParameter", static_cast<EFI_ALLOCATE_TYPE>(3), EfiLoaderData, 1,
                      where::none, 0, EFI_INVALID_PARAMETER, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Top-down placement puts the second block right below the first. The first's pages are no longer
// conventional, so an exact claim on them is NOT_FOUND.
TEST(AllocatePagesTopDown, SecondAllocationLiesRightBelowTheFirst) {
  fake::firmware fw(BACKED);
  fw.allow_held_at_end();  // the allocation under test is the point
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
  // Allocating in the middle splits the one conventional descriptor into head, allocation and
  // tail: two more descriptors.
  EXPECT_EQ(map.size(), before.size() + 2);
  EXPECT_EQ(count_type(map, EfiConventionalMemory), 2u);

  // An adjacent block of the same type shows as one descriptor, two blocks held.
  uint64_t b = a + 16 * PAGE;
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateAddress, EfiLoaderData, 16, &b), EFI_SUCCESS);
  map = fw.memory_map();
  // The adjacent same-type block merges into the first descriptor, so the count is unchanged while
  // two blocks are held.
  EXPECT_EQ(map.size(), before.size() + 2);
  for (const auto &d : map) {
    if (d.Type == EfiLoaderData) {
      EXPECT_EQ(d.PhysicalStart, a);
      EXPECT_EQ(d.NumberOfPages, 32u);
    }
  }
  EXPECT_EQ(fw.page_blocks().size(), 2u);

  // One FreePages spans both held blocks, and merging on release restores the original map
  // exactly.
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
  fw.allow_held_at_end();  // the allocation under test is the point
  // Each case frees relative to 16 held pages at backed_start+0x400000; a refusal leaves all 16
  // held.
  uint64_t block = fw.backed_start() + 0x400000;
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateAddress, EfiLoaderData, 16, &block), EFI_SUCCESS);
  EXPECT_EQ(bs(fw)->FreePages(block + c.offset, c.pages), c.status);
  EXPECT_EQ(fw.pages_held(), c.held_after);
}

// PastTheBlock starts 8 pages in and asks for 9, so the ninth page is not held and nothing is
// freed. Tail frees the last page and leaves 15.
INSTANTIATE_TEST_SUITE_P(
    Cases, FreePagesChecks,
    testing::Values(free_case{"WholeBlock_Freed", 0, 16, EFI_SUCCESS, 0},
                    free_case{"Head_PartFreed", 0, 15, EFI_SUCCESS, 1},
                    free_case{"Tail_PartFreed", 15 * PAGE, 1, EFI_SUCCESS, 15},
                    free_case{"PastTheBlock_NotFound_NothingFreed", 8 * PAGE, 9, EFI_NOT_FOUND, 16},
                    free_case{"NeverAllocated_NotFound", 32 * PAGE, 1, EFI_NOT_FOUND, 16},
                    free_case{"Unaligned_InvalidParameter", 0x800, 1, EFI_INVALID_PARAMETER, 16}),
    [](const auto &info) { return std::string(info.param.name); });

// For each stride, a probe reports the size, and a fill into a buffer one stride larger writes
// descriptors at that stride with zero padding.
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

    // The extra stride of 0xcc bytes shows that nothing is written past the reported size.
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
  fw.allow_held_at_end();  // the allocation under test is the point
  // Descriptors are given out of order; the runtime one keeps its virtual start after sorting.
  fw.set_memory_map({{EfiConventionalMemory, 0, 0x80000000, 0, 256, EFI_MEMORY_WB},
                     {EfiRuntimeServicesData, 0, 0x40000000, 0x1234000, 16, EFI_MEMORY_RUNTIME}});
  const auto map = fw.memory_map();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].PhysicalStart, 0x40000000u);
  EXPECT_EQ(map[0].VirtualStart, 0x1234000u);
  // The limit is the last byte of 16 pages from 0x80000000, so top-down placement lands exactly on
  // the region start.
  uint64_t top = 0x80000000 + 0x10000 - 1;
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateMaxAddress, EfiLoaderData, 16, &top), EFI_SUCCESS);
  EXPECT_EQ(top, 0x80000000u);
}

// Listed as conventional, yet only the bin's own type may be placed at an
// address inside it.
TEST(MemoryTypeBin, ExactClaimInsideBinRefusedUnlessOfTheBinsType) {
  fake::firmware fw(BACKED);
  fw.allow_held_at_end();  // the allocation under test is the point
  fw.set_memory_map({{EfiConventionalMemory, 0, 0x80000000, 0, 64, EFI_MEMORY_WB}});
  // The bin covers 0x80000000 through 0x80007fff, the first 8 pages.
  fw.add_memory_type_bin(0x80000000, 0x8000, EfiRuntimeServicesData);
  uint64_t address = 0x80000000;
  EXPECT_EQ(bs(fw)->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &address), EFI_NOT_FOUND);
  address = 0x80008000;
  // 0x80008000 is the first address past the inclusive end, so any type may go there.
  EXPECT_EQ(bs(fw)->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &address), EFI_SUCCESS);
  address = 0x80001000;
  // The bin's own type is allowed inside it; only the first claim was counted as a refusal.
  EXPECT_EQ(bs(fw)->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &address), EFI_SUCCESS);
  EXPECT_EQ(fw.memory_type_bin_refusals(), 1u);
}

TEST(SetMemoryMap, TopDownAcrossRegions_HighestRegionBelowTheLimitWins) {
  fake::firmware fw(BACKED);
  fw.allow_held_at_end();  // the allocation under test is the point
  // Regions are given out of order to show the choice does not depend on listing order.
  fw.set_memory_map({{EfiConventionalMemory, 0, 0x40000000, 0, 64, EFI_MEMORY_WB},
                     {EfiConventionalMemory, 0, 0x10000000, 0, 64, EFI_MEMORY_WB},
                     {EfiConventionalMemory, 0, 0x80000000, 0, 8, EFI_MEMORY_WB}});
  uint64_t any = 0;
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateAnyPages, EfiLoaderData, 16, &any), EFI_SUCCESS);
  // The 8-page region at 0x80000000 is too small for 16, so the top of the 64-page region wins:
  // 64-16 = 48 pages in.
  EXPECT_EQ(any, 0x40000000u + 48 * PAGE);
  uint64_t below = 0x40000000 - 1;
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateMaxAddress, EfiLoaderData, 16, &below), EFI_SUCCESS);
  // A limit just below 0x40000000 excludes that region, so the next region down is used from its
  // top.
  EXPECT_EQ(below, 0x10000000u + 48 * PAGE);
}

using map_action = void (*)(fake::firmware &);

struct key_case {
  const char *name;
  map_action action;
  bool changes_key;
};

class MapKeyChanges : public testing::TestWithParam<key_case> {};

// Each case runs one action and checks only whether the key moved.
TEST_P(MapKeyChanges, EveryAllocationOrReleaseChangesTheKey) {
  fake::firmware fw(BACKED);
  fw.allow_held_at_end();  // the allocation under test is the point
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
                               // Static, so the table pointer stays valid after the lambda
                               // returns.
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


TEST(MemoryServices, NullArgumentsOrPagesNotHeld_RefusedMapKept) {
  fake::firmware fw(BACKED);
  const uint64_t key = fw.map_key();
  EXPECT_EQ(bs(fw)->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 8, nullptr), EFI_INVALID_PARAMETER);
  void *p = &fw;
  EXPECT_EQ(bs(fw)->AllocatePool(EfiMaxMemoryType, 8, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p, static_cast<void *>(&fw));
  UINTN size = 0, map_key = 0, ds = 0;
  UINT32 version = 0;
  EXPECT_EQ(bs(fw)->GetMemoryMap(nullptr, nullptr, &map_key, &ds, &version), EFI_INVALID_PARAMETER);
  // A large size with a null buffer passes the size check and is then refused; the map key stays
  // the same.
  size = 1 << 20;
  EXPECT_EQ(bs(fw)->GetMemoryMap(&size, nullptr, &map_key, &ds, &version), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.map_key(), key);

  // Pages the firmware owns, or allocated by the firmware itself, were not
  // allocated by the image: EFI_NOT_FOUND, the map untouched.
  const uint64_t firmware_pages = fw.add_firmware_allocation(2, EfiBootServicesData);
  ASSERT_NE(firmware_pages, 0u);
  const auto before = fw.memory_map();
  EXPECT_EQ(bs(fw)->FreePages(firmware_pages, 2), EFI_NOT_FOUND);
  // The page below backed_start belongs to the firmware. backed_start itself is conventional but
  // never allocated.
  EXPECT_EQ(bs(fw)->FreePages(fw.backed_start() - PAGE, 1), EFI_NOT_FOUND);
  EXPECT_EQ(bs(fw)->FreePages(fw.backed_start(), 1), EFI_NOT_FOUND);
  EXPECT_TRUE(same_map(fw.memory_map(), before));
  EXPECT_EQ(fw.pages_held(), 0u);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

// Tracks type and size, fills the block up to its last byte, and refuses interior, null and
// double-freed pointers.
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

}  // namespace
