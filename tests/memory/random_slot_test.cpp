/*
 * Tests efi_claim_random_slot against a fake firmware. The function picks one aligned slot for a
 * block, using a 32-bit random value, from the usable conventional memory in the firmware's memory
 * map, then claims it with AllocatePages at that address. Each test builds its own fake::firmware
 * and sets the map, and sometimes injected faults or memory-type bins. It then inspects the
 * returned status and address, the recorded service calls, and the page and pool blocks still
 * held. Grouped cases cover where the block lands, what happens when no slot fits, failures of
 * each service, and slots the firmware refuses.
 */
#include "memory/random_slot.h"

#include <gtest/gtest.h>

#include <vector>

#include "cmdline/options.h"
#include "memory/pages.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace service = fake::service;

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;
// Sentinel stored in the output address before a call. Finding it afterwards shows the function
// never wrote the address on that path.
constexpr uint64_t UNTOUCHED = 0xdeadbeefdeadbeefULL;
// Selects the last slot. With 97 slots, (0xffffffff * 97) >> 32 is 96, the last index.
constexpr uint32_t RANDOM_MAX = 0xffffffff;

// The byte length is divided by the page size and truncated, so every caller passes whole pages.
// Padding and virtual start are zero.
EFI_MEMORY_DESCRIPTOR region(uint64_t start, uint64_t bytes, uint32_t type = EfiConventionalMemory,
                             uint64_t attribute = EFI_MEMORY_WB) {
  return {type, 0, start, 0, bytes / EFI_PAGE_SIZE, attribute};
}

// The smallest random value that selects slot k of n: ceil(k * 2^32 / n).
uint32_t random_for_slot(uint64_t k, uint64_t n) { return static_cast<uint32_t>(((k << 32) + n - 1) / n); }

// lowest and highest are inclusive bounds, passed straight through. In the CutAtHighest case the
// block's last byte is highest itself. nosoftreserve sets the global boot option before the call.
struct placement_case {
  const char *name;
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  uint64_t size;
  uint64_t alignment;
  uint64_t lowest;
  uint64_t highest;
  bool nosoftreserve;
  uint32_t random;
  uint64_t expected_address;
};

class ClaimRandomSlot : public testing::TestWithParam<placement_case> {};

// A successful claim must make exactly one AllocatePages call, of type AllocateAddress, for the
// chosen block. Afterwards only that block stays held, and no pool block is left.
TEST_P(ClaimRandomSlot, AllocatesExactlyTheChosenSlot) {
  const placement_case &c = GetParam();
  fake::firmware fw;
  fw.allow_pages_held_at_end();  // the claimed slot is the result
  fw.set_memory_map(c.map);
  // The option is a global that outlives each test, so every case sets it, including to 0.
  boot_option_flags.nosoftreserve = c.nosoftreserve ? 1 : 0;
  // Marks the calls recorded so far, so only AllocatePages calls made during the claim are
  // counted.
  const uint64_t since = fw.calls().size();

  uint64_t address = UNTOUCHED;
  ASSERT_EQ(efi_claim_random_slot(c.size, c.alignment, &address, c.random, EfiLoaderCode, c.lowest, c.highest),
            EFI_SUCCESS);
  EXPECT_EQ(address, c.expected_address);

  // The page count follows round_up_to_granule rather than the page size, so the one-byte case
  // still expects a whole granule of pages.
  const uint64_t block_pages = round_up_to_granule(c.size) / EFI_PAGE_SIZE;
  const std::vector<fake::call_record> allocations = fw.calls_of(service::AllocatePages, since);
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].allocate_type, AllocateAddress);
  EXPECT_EQ(allocations[0].memory_type, EfiLoaderCode);
  EXPECT_EQ(allocations[0].pages, block_pages);
  const std::vector<fake::page_block> blocks = fw.page_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].address, c.expected_address);
  EXPECT_EQ(blocks[0].pages, block_pages);
  EXPECT_EQ(blocks[0].type, EfiLoaderCode);
  // The private map is gone.
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

// With 64 MiB blocks at 2 MiB alignment, slots start at 1 GiB plus 0, 2, ..., 192 MiB, which is
// (256 - 64) / 2 + 1 = 97 slots.
const EFI_MEMORY_DESCRIPTOR AT_1G = region(1 * GiB, 256 * MiB);
// When a more-reliable descriptor is present, the cases expect slots from it alone. Random 0 then
// lands at 4 GiB, not at 1 GiB.
const EFI_MEMORY_DESCRIPTOR RELIABLE_AT_4G =
    region(4 * GiB, 256 * MiB, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE);

// Slot k starts k alignments above the first aligned start. For example, 2^31 with 97 slots gives
// (2^31 * 97) >> 32 = 48, which is 1 GiB + 96 MiB. random_for_slot(97, 194) selects the first slot
// of the second descriptor. A lowest of 1 GiB + 1 rounds up to 1 GiB + 2 MiB. Several kinds of
// descriptor are skipped: those too small, of other types, hot-pluggable, or soft-reserved without
// nosoftreserve.
const placement_case PLACEMENT_CASES[] = {
    // 256 MiB at 1 GiB, 64 MiB blocks at 2 MiB: 97 slots.
    {"NinetySevenSlots_RandomZero_First", {AT_1G}, 64 * MiB, 2 * MiB, 0, ALLOCATION_CEILING, false, 0, 1 * GiB},
    {"NinetySevenSlots_RandomMax_LastEndsAtDescriptorEnd", {AT_1G}, 64 * MiB, 2 * MiB, 0, ALLOCATION_CEILING,
     false, RANDOM_MAX, 1 * GiB + 192 * MiB},
    {"NinetySevenSlots_RandomHalf_Slot48", {AT_1G}, 64 * MiB, 2 * MiB, 0, ALLOCATION_CEILING, false, 1u << 31,
     1 * GiB + 96 * MiB},
    {"NinetySevenSlots_SmallestValueForLastSlot", {AT_1G}, 64 * MiB, 2 * MiB, 0, ALLOCATION_CEILING, false,
     random_for_slot(96, 97), 1 * GiB + 192 * MiB},
    {"NinetySevenSlots_OneBelowThatValue_SlotBefore", {AT_1G}, 64 * MiB, 2 * MiB, 0, ALLOCATION_CEILING, false,
     random_for_slot(96, 97) - 1, 1 * GiB + 190 * MiB},
    {"MoreReliablePreferred_RandomZero_ReliableStart", {AT_1G, RELIABLE_AT_4G}, 64 * MiB, 2 * MiB, 0,
     ALLOCATION_CEILING, false, 0, 4 * GiB},
    {"MoreReliablePreferred_RandomMax_ReliableLast", {AT_1G, RELIABLE_AT_4G}, 64 * MiB, 2 * MiB, 0,
     ALLOCATION_CEILING, false, RANDOM_MAX, 4 * GiB + 192 * MiB},
    // Without a reliable descriptor both count, in map order: 2 x 97 slots.
    {"TwoDescriptors_SlotsContinueInMapOrder", {AT_1G, region(4 * GiB, 256 * MiB)}, 64 * MiB, 2 * MiB, 0,
     ALLOCATION_CEILING, false, random_for_slot(97, 194), 4 * GiB},
    {"TwoDescriptors_LastOfFirst", {AT_1G, region(4 * GiB, 256 * MiB)}, 64 * MiB, 2 * MiB, 0, ALLOCATION_CEILING,
     false, random_for_slot(97, 194) - 1, 1 * GiB + 192 * MiB},
    // A descriptor at 0: the block never starts at 0, so 255 slots, not 256.
    {"DescriptorAtZero_FirstSlotAt64KiB", {region(0, 16 * MiB)}, 64 * KiB, 64 * KiB, 0, ALLOCATION_CEILING, false,
     0, 64 * KiB},
    {"DescriptorAtZero_255Slots_Last", {region(0, 16 * MiB)}, 64 * KiB, 64 * KiB, 0, ALLOCATION_CEILING, false,
     random_for_slot(254, 255), 16 * MiB - 64 * KiB},
    {"DescriptorAtZero_255Slots_OneBelow", {region(0, 16 * MiB)}, 64 * KiB, 64 * KiB, 0, ALLOCATION_CEILING, false,
     random_for_slot(254, 255) - 1, 16 * MiB - 128 * KiB},
    {"LowestGiven_FirstSlotAlignedAboveIt", {AT_1G}, 64 * MiB, 2 * MiB, 1 * GiB + 1, ALLOCATION_CEILING, false, 0,
     1 * GiB + 2 * MiB},
    {"CutAtHighest_LastBlockEndsAtHighest", {AT_1G}, 64 * MiB, 2 * MiB, 0, 1 * GiB + 128 * MiB - 1, false,
     RANDOM_MAX, 1 * GiB + 64 * MiB},
    {"HighestAboveCeiling_LoweredToCeiling", {region(ALLOCATION_CEILING + 1 - 64 * MiB, 128 * MiB)}, 64 * KiB,
     64 * KiB, 0, ~0ULL, false, RANDOM_MAX, ALLOCATION_CEILING + 1 - 64 * KiB},
    {"SmallAlignment_Raisedto64KiB_OneByteTakes64KiB", {region(1 * GiB + 4 * KiB, 1 * MiB)}, 1, 4 * KiB, 0,
     ALLOCATION_CEILING, false, 0, 1 * GiB + 64 * KiB},
    {"SpecificPurposeWithNosoftreserve_Used", {region(1 * GiB, 256 * MiB, EfiConventionalMemory,
                                                      EFI_MEMORY_WB | EFI_MEMORY_SP)},
     64 * MiB, 2 * MiB, 0, ALLOCATION_CEILING, true, 0, 1 * GiB},
    {"SpecificPurposeWithoutNosoftreserve_Skipped",
     {region(1 * GiB, 256 * MiB, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_SP), region(4 * GiB, 256 * MiB)},
     64 * MiB, 2 * MiB, 0, ALLOCATION_CEILING, false, 0, 4 * GiB},
    {"HotPluggable_Skipped",
     {region(1 * GiB, 256 * MiB, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE),
      region(4 * GiB, 256 * MiB)},
     64 * MiB, 2 * MiB, 0, ALLOCATION_CEILING, true, 0, 4 * GiB},
    {"OtherTypes_Skipped",
     {region(1 * GiB, 256 * MiB, EfiBootServicesData), region(2 * GiB, 256 * MiB, EfiLoaderData),
      region(3 * GiB, 256 * MiB, EfiPersistentMemory), region(4 * GiB, 256 * MiB)},
     64 * MiB, 2 * MiB, 0, ALLOCATION_CEILING, false, 0, 4 * GiB},
    {"TooSmallDescriptors_Skipped",
     {region(1 * GiB, 32 * MiB), region(2 * GiB + 1 * MiB, 3 * MiB + 512 * KiB), region(4 * GiB, 256 * MiB)},
     64 * MiB, 2 * MiB, 0, ALLOCATION_CEILING, false, 0, 4 * GiB},
};

// Each case runs under its own name.
INSTANTIATE_TEST_SUITE_P(Cases, ClaimRandomSlot, testing::ValuesIn(PLACEMENT_CASES),
                         [](const testing::TestParamInfo<placement_case> &info) { return info.param.name; });

// 2^60 pages of 4 KiB is 2^72 bytes, so this descriptor's end cannot fit in 64 bits. With
// RANDOM_MAX, the first request must still be the last 64 KiB block, ending exactly at
// ALLOCATION_CEILING.
TEST(ClaimRandomSlot, DescriptorBeyondAddressSpace_LastSlotAskedBelowCeiling) {
  fake::firmware fw;
  fw.set_memory_map({{EfiConventionalMemory, 0, 1 * GiB, 0, 1ULL << 60, EFI_MEMORY_WB}});
  const uint64_t since = fw.calls().size();
  uint64_t address = 0;
  // Whether the fake can honour such a map is its own matter; the request
  // must stay below the ceiling.
  (void)efi_claim_random_slot(64 * KiB, 64 * KiB, &address, RANDOM_MAX, EfiLoaderCode, 0, ~0ULL);
  const std::vector<fake::call_record> allocations = fw.calls_of(service::AllocatePages, since);
  ASSERT_GE(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].address, ALLOCATION_CEILING + 1 - 64 * KiB);
  // Any further attempt, should the fake refuse the first, must also end at or below the ceiling.
  for (const auto &call : allocations) EXPECT_LE(call.address + 64 * KiB - 1, ALLOCATION_CEILING);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

// The firmware reports 64-byte descriptors, so entries must be stepped by that reported size. The
// boot-services entry comes first and is skipped. The conventional region follows one 64-byte
// stride later, and RANDOM_MAX picks its last slot.
TEST(ClaimRandomSlot, WiderDescriptorStride_WalksByTheReportedStride) {
  fake::firmware fw;
  fw.allow_pages_held_at_end();  // the claimed slot is the result
  fw.set_memory_map({region(1 * GiB, 2 * MiB, EfiBootServicesData), AT_1G});
  fw.set_descriptor_size(64);
  uint64_t address = 0;
  ASSERT_EQ(efi_claim_random_slot(64 * MiB, 2 * MiB, &address, RANDOM_MAX, EfiLoaderCode, 0, ALLOCATION_CEILING),
            EFI_SUCCESS);
  EXPECT_EQ(address, 1 * GiB + 192 * MiB);
}

// The alignment (2 MiB) and the random value are the same for every case; the map, size and
// highest vary.
struct no_slot_case {
  const char *name;
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  uint64_t size;
  uint64_t highest;
};

class ClaimRandomSlotNoSlot : public testing::TestWithParam<no_slot_case> {};

// When no slot fits, the function returns EFI_OUT_OF_RESOURCES before any AllocatePages call and
// leaves the address unwritten. Its copy of the map is released by exactly one FreePool.
TEST_P(ClaimRandomSlotNoSlot, OutOfResourcesNothingHeldMapFreed) {
  const no_slot_case &c = GetParam();
  fake::firmware fw;
  fw.set_memory_map(c.map);
  uint64_t address = UNTOUCHED;
  EXPECT_EQ(efi_claim_random_slot(c.size, 2 * MiB, &address, 0x12345678, EfiLoaderCode, 0, c.highest),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, UNTOUCHED);
  EXPECT_EQ(fw.call_count(service::AllocatePages), 0u);
  EXPECT_EQ(fw.pages_held(), 0u);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
  EXPECT_EQ(fw.call_count(service::FreePool), 1u);
}

// In NoAlignedRoom, the region runs from 1 GiB + 1 MiB to 1 GiB + 3.5 MiB. Its only 2 MiB-aligned
// start, 1 GiB + 2 MiB, would end at 1 GiB + 4 MiB. In CutByHighestBelowBlock, highest is one byte
// short of the block's last byte. The wrapping descriptor starts at 2^63 and spans 2^52 pages,
// which is 2^64 bytes.
const no_slot_case NO_SLOT_CASES[] = {
    {"OnlyBootServicesData", {region(1 * GiB, 256 * MiB, EfiBootServicesData)}, 64 * MiB, ALLOCATION_CEILING},
    {"DescriptorSmallerThanBlock", {region(1 * GiB, 32 * MiB)}, 64 * MiB, ALLOCATION_CEILING},
    {"NoAlignedRoom", {region(1 * GiB + 1 * MiB, 2 * MiB + 512 * KiB)}, 2 * MiB, ALLOCATION_CEILING},
    {"OnlySpecificPurpose", {region(1 * GiB, 256 * MiB, EfiConventionalMemory, EFI_MEMORY_SP)}, 64 * MiB,
     ALLOCATION_CEILING},
    {"OnlyHotPluggable", {region(1 * GiB, 256 * MiB, EfiConventionalMemory, EFI_MEMORY_HOT_PLUGGABLE)}, 64 * MiB,
     ALLOCATION_CEILING},
    {"AllAboveHighest", {region(4 * GiB, 256 * MiB)}, 64 * MiB, 4 * GiB - 1},
    {"CutByHighestBelowBlock", {region(1 * GiB, 256 * MiB)}, 64 * MiB, 1 * GiB + 64 * MiB - 2},
    {"SizeBeyondAddressSpace", {region(1 * GiB, 256 * MiB)}, ~0ULL, ~0ULL},
    {"EmptyDescriptor", {region(1 * GiB, 0)}, 64 * KiB, ALLOCATION_CEILING},
    {"DescriptorWrappingTheAddressSpace",
     {{EfiConventionalMemory, 0, 1ULL << 63, 0, 1ULL << 52, EFI_MEMORY_WB}}, 64 * KiB, ALLOCATION_CEILING},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClaimRandomSlotNoSlot, testing::ValuesIn(NO_SLOT_CASES),
                         [](const testing::TestParamInfo<no_slot_case> &info) { return info.param.name; });

// ordinal counts the named service's calls from 1. expected is the status the claim must return.
struct fault_case {
  const char *name;
  const char *service;
  uint64_t ordinal;
  EFI_STATUS injected;
  EFI_STATUS expected;
};

class ClaimRandomSlotFault : public testing::TestWithParam<fault_case> {};

// Whatever fails, the address stays unwritten and no pages or pool blocks are held. AllocatePages
// is asked at most once.
TEST_P(ClaimRandomSlotFault, StatusReturnedNothingLeftBehind) {
  const fault_case &c = GetParam();
  fake::firmware fw;
  fw.set_memory_map({AT_1G});
  fw.fail_call(c.service, c.ordinal, c.injected);
  uint64_t address = UNTOUCHED;
  EXPECT_EQ(efi_claim_random_slot(64 * MiB, 2 * MiB, &address, 0, EfiLoaderCode, 0, ALLOCATION_CEILING),
            c.expected);
  EXPECT_EQ(address, UNTOUCHED);
  EXPECT_EQ(fw.pages_held(), 0u);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
  EXPECT_LE(fw.call_count(service::AllocatePages), 1u);
}

// A failure of the first GetMemoryMap call becomes EFI_LOAD_ERROR, while a failure of the second
// passes through unchanged. EFI_OUT_OF_RESOURCES at the chosen slot ends the claim. EFI_NOT_FOUND,
// in the refusal cases below, instead moves the search to other slots.
const fault_case FAULT_CASES[] = {
    {"ProbeFails_LoadError", service::GetMemoryMap, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
    {"PoolRefused_ItsStatus", service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
    {"ReadFails_ItsStatus", service::GetMemoryMap, 2, EFI_BUFFER_TOO_SMALL, EFI_BUFFER_TOO_SMALL},
    {"AllocationAtSlotFails_NoSecondAttempt", service::AllocatePages, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
    // A warning is no grant: passed up for the caller to judge.
    {"PoolWarns_ItsStatus", service::AllocatePool, 1, EFI_WARN_STALE_DATA, EFI_WARN_STALE_DATA},
    {"AllocationAtSlotWarns_ItsStatusNoSecondAttempt", service::AllocatePages, 1, EFI_WARN_STALE_DATA, EFI_WARN_STALE_DATA},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClaimRandomSlotFault, testing::ValuesIn(FAULT_CASES),
                         [](const testing::TestParamInfo<fault_case> &info) { return info.param.name; });

// The top of a 1 GiB machine under QEMU's firmware: the free tail of the
// 600-page runtime-data bin (0x7fd90000 to 0x7ffe7fff) merges with the free
// pages above the bin into one conventional descriptor at 0x7ffe0000.
const std::vector<EFI_MEMORY_DESCRIPTOR> QEMU_TOP_OF_MEMORY = {
    region(0x7f624000, 0x1e6 * EFI_PAGE_SIZE),
    region(0x7f80a000, 0x3f6 * EFI_PAGE_SIZE, EfiBootServicesCode),
    region(0x7fc00000, 0x190 * EFI_PAGE_SIZE, EfiRuntimeServicesCode, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME),
    region(0x7fd90000, 0x250 * EFI_PAGE_SIZE, EfiRuntimeServicesData, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME),
    region(0x7ffe0000, 0x1f * EFI_PAGE_SIZE),
    region(0x7ffff000, EFI_PAGE_SIZE, EfiBootServicesData),
};
// 600 pages of 4 KiB from 0x7fd90000 end at 0x7ffe7fff. The runtime-data descriptor's 0x250 pages
// stop at 0x7ffe0000, so the bin's last 8 pages are listed as conventional memory.
constexpr uint64_t QEMU_RUNTIME_DATA_BIN = 0x7fd90000;
constexpr uint64_t QEMU_RUNTIME_DATA_BIN_BYTES = 600 * EFI_PAGE_SIZE;

// expected_refusals is how many allocations the fake turned away inside the bin.
struct refusal_case {
  const char *name;
  uint32_t random;
  uint64_t expected_address;
  uint64_t expected_refusals;
};

class ClaimRandomSlotRefused : public testing::TestWithParam<refusal_case> {};

// A slot that the map lists as free but the firmware refuses with
// EFI_NOT_FOUND: the slots below it are tried, then those above it.
TEST_P(ClaimRandomSlotRefused, NextSlotBelowIsTaken) {
  const refusal_case &c = GetParam();
  fake::firmware fw;
  fw.allow_pages_held_at_end();  // the claimed slot is the result
  fw.set_memory_map(QEMU_TOP_OF_MEMORY);
  // The one slot at 0x7ffe0000 ends at 0x7ffeffff, so it overlaps the bin's tail that the map
  // lists as free.
  fw.add_memory_type_bin(QEMU_RUNTIME_DATA_BIN, QEMU_RUNTIME_DATA_BIN_BYTES, EfiRuntimeServicesData);
  uint64_t address = UNTOUCHED;
  ASSERT_EQ(efi_claim_random_slot(64 * KiB, 64 * KiB, &address, c.random, EfiLoaderCode, 0, ALLOCATION_CEILING),
            EFI_SUCCESS);
  EXPECT_EQ(address, c.expected_address);
  EXPECT_EQ(fw.memory_type_bin_refusals(), c.expected_refusals);
  const std::vector<fake::page_block> blocks = fw.page_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].address, c.expected_address);
  // 16 pages of 4 KiB make one 64 KiB slot.
  EXPECT_EQ(blocks[0].pages, 16u);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

// The lower descriptor holds 29 slots (0x7f630000 to 0x7f7f0000), the one at
// 0x7ffe0000 one slot: 30 in all, the last inside the bin.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClaimRandomSlotRefused,
    testing::Values(refusal_case{"FixedPlacement_LastSlotInBin_SlotBelowTaken", RANDOM_MAX, 0x7f7f0000, 1},
                    refusal_case{"RandomSlotOutsideBin_TakenAtOnce", 0, 0x7f630000, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Slot 0 overlaps the 2 MiB bin at 1 GiB and is refused. With no slot below it, the search wraps
// round to slot 96 at 1 GiB + 192 MiB, after just one refusal.
TEST(ClaimRandomSlot, FirstSlotRefused_WrapsRoundToTheLast) {
  fake::firmware fw;
  fw.allow_pages_held_at_end();  // the claimed slot is the result
  fw.set_memory_map({region(1 * GiB, 256 * MiB)});
  fw.add_memory_type_bin(1 * GiB, 2 * MiB, EfiRuntimeServicesData);
  uint64_t address = UNTOUCHED;
  ASSERT_EQ(efi_claim_random_slot(64 * MiB, 2 * MiB, &address, 0, EfiLoaderCode, 0, ALLOCATION_CEILING),
            EFI_SUCCESS);
  EXPECT_EQ(address, 1 * GiB + 192 * MiB);
  EXPECT_EQ(fw.memory_type_bin_refusals(), 1u);
}

// expected_attempts is both how many refusals occur and how many slots are tried.
struct refuse_all_case {
  const char *name;
  uint64_t region_bytes;
  uint64_t expected_attempts;
};

class ClaimRandomSlotAllRefused : public testing::TestWithParam<refuse_all_case> {};

// Every slot lies in the bin, so every attempt is refused, the result is EFI_NOT_FOUND, and
// nothing stays held. 1 MiB holds 16 slots of 64 KiB, and each is tried once. 256 MiB holds 4096
// slots, and there the attempts stop at MAX_PLACEMENT_ATTEMPTS.
TEST_P(ClaimRandomSlotAllRefused, NotFoundAfterBoundedAttemptsNothingHeld) {
  const refuse_all_case &c = GetParam();
  fake::firmware fw;
  fw.set_memory_map({region(1 * GiB, c.region_bytes)});
  fw.add_memory_type_bin(1 * GiB, c.region_bytes, EfiRuntimeServicesData);
  uint64_t address = UNTOUCHED;
  EXPECT_EQ(efi_claim_random_slot(64 * KiB, 64 * KiB, &address, 1u << 31, EfiLoaderCode, 0, ALLOCATION_CEILING),
            EFI_NOT_FOUND);
  EXPECT_EQ(address, UNTOUCHED);
  EXPECT_EQ(fw.memory_type_bin_refusals(), c.expected_attempts);
  EXPECT_EQ(fw.pages_held(), 0u);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClaimRandomSlotAllRefused,
    testing::Values(refuse_all_case{"FewSlots_EachTriedOnce", 1 * MiB, 16},
                    refuse_all_case{"ManySlots_BoundedAttempts", 256 * MiB, MAX_PLACEMENT_ATTEMPTS}),
    [](const auto &info) { return std::string(info.param.name); });

// Uses the fake's default map. The block must be 2 MiB-aligned and fit wholly inside the backed
// region. Releasing it returns all 768 pages, so no allow_pages_held_at_end is needed.
TEST(ClaimRandomSlot, DefaultMap_BlockInsideBackedRegion) {
  fake::firmware fw;
  uint64_t address = 0;
  ASSERT_EQ(efi_claim_random_slot(3 * MiB, 2 * MiB, &address, 0x9e3779b9, EfiLoaderCode, 0, ALLOCATION_CEILING),
            EFI_SUCCESS);
  EXPECT_EQ(address % (2 * MiB), 0u);
  EXPECT_GE(address, fw.backed_start());
  EXPECT_LE(address + 3 * MiB, fw.backed_start() + fw.backed_bytes());
  EXPECT_EQ(fw.pages_held(), 3 * MiB / EFI_PAGE_SIZE);
  efi_release_pages(3 * MiB, address);
  EXPECT_EQ(fw.pages_held(), 0u);
}

}  // namespace
