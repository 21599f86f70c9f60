/*
 * Tests the page claim and release functions against the fake firmware's page allocator and call
 * log. A claim asks AllocatePages(AllocateMaxAddress) for the size rounded to 64 KiB granules,
 * plus the alignment less one page. It then frees the unaligned head and the tail, so only the
 * aligned block stays held. Further tests cover how the search top is rounded, refused or warning
 * answers, requests refused before any firmware call, and the page count a release frees.
 */
#include "memory/pages.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/granted_with_warning.h"

namespace service = fake::service;

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;
// Sentinel the claim functions never write. Failure paths must leave *start holding it.
constexpr uint64_t UNTOUCHED = 0xdeadbeefdeadbeefULL;

EFI_MEMORY_DESCRIPTOR conventional(uint64_t start, uint64_t pages) {
  return {EfiConventionalMemory, 0, start, 0, pages, EFI_MEMORY_WB};
}

// One logged FreePages call as (address, pages). It compares with ==, so a whole list of frees can
// be checked at once.
struct free_pages_call {
  uint64_t memory;
  uint64_t pages;
  bool operator==(const free_pages_call &) const = default;
};

// The FreePages calls the firmware's log holds from record `since` on.
std::vector<free_pages_call> frees(const fake::firmware &fw, uint64_t since) {
  std::vector<free_pages_call> out;
  for (const fake::call_record &call : fw.calls_of(service::FreePages, since))
    out.push_back({call.address, call.pages});
  return out;
}

// The only free range of the map is exactly the request, so the fake's base
// is known whatever its search order.
struct claim_case {
  const char *name;
  uint64_t base;
  uint64_t size;
  uint64_t alignment;
  // Granules of the size times 16, plus the alignment in pages less one, with the alignment taken
  // as at least one granule. For example, 1 byte gives 16 + 15 = 31 pages, and 64 KiB at 2 MiB
  // alignment gives 16 + 511 = 527.
  uint64_t expected_pages_requested;
  uint64_t expected_start;
  std::vector<free_pages_call> expected_frees;
  uint64_t expected_pages_held;
};

class ClaimAlignedPages : public testing::TestWithParam<claim_case> {};

TEST_P(ClaimAlignedPages, KeepsExactlyTheAlignedBlockAndFreesHeadAndTail) {
  const claim_case &c = GetParam();
  fake::firmware fw;
  fw.allow_pages_held_at_end();  // the claimed block is the result
  fw.set_memory_map({conventional(c.base, c.expected_pages_requested)});
  const uint64_t since = fw.calls().size();

  uint64_t start = UNTOUCHED;
  ASSERT_EQ(efi_claim_aligned_pages(c.size, &start, ~0ULL, c.alignment, EfiLoaderCode), EFI_SUCCESS);

  EXPECT_EQ(start, c.expected_start);
  const std::vector<fake::call_record> allocations = fw.calls_of(service::AllocatePages, since);
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].allocate_type, AllocateMaxAddress);
  EXPECT_EQ(allocations[0].memory_type, EfiLoaderCode);
  EXPECT_EQ(allocations[0].pages, c.expected_pages_requested);
  EXPECT_EQ(frees(fw, since), c.expected_frees);
  // Only the aligned block is left held. For size 0, all 15 pages go back and no block remains.
  EXPECT_EQ(fw.pages_held(), c.expected_pages_held);
  if (c.expected_pages_held != 0) {
    const std::vector<fake::page_block> blocks = fw.page_blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].address, c.expected_start);
    EXPECT_EQ(blocks[0].pages, c.expected_pages_held);
  }
}

// In Base32KiBPast, base + 32 KiB rounds up to base + 64 KiB. So 8 head pages are freed, 16 are
// kept up to base + 128 KiB, and 31 - 8 - 16 = 7 tail pages are freed.
const claim_case CLAIM_CASES[] = {
    {"BaseAligned_TailFreed", 1 * GiB, 1, 0, 31, 1 * GiB, {{1 * GiB + 64 * KiB, 15}}, 16},
    {"Base4KiBPast_HeadFreedOnly", 1 * GiB + 4 * KiB, 64 * KiB, 64 * KiB, 31, 1 * GiB + 64 * KiB,
     {{1 * GiB + 4 * KiB, 15}}, 16},
    {"Base32KiBPast_HeadAndTailFreed", 1 * GiB + 32 * KiB, 1, 4 * KiB, 31, 1 * GiB + 64 * KiB,
     {{1 * GiB + 32 * KiB, 8}, {1 * GiB + 128 * KiB, 7}}, 16},
    {"Base60KiBPast2MiB_OnePageBeforeFourteenBehind", 1 * GiB + 60 * KiB, 2 * MiB, 64 * KiB, 527,
     1 * GiB + 64 * KiB, {{1 * GiB + 60 * KiB, 1}, {1 * GiB + 64 * KiB + 2 * MiB, 14}}, 512},
    {"Alignment2MiB_BaseOnePagePast_511PagesBefore", 512 * MiB + 4 * KiB, 64 * KiB, 2 * MiB, 527,
     512 * MiB + 2 * MiB, {{512 * MiB + 4 * KiB, 511}}, 16},
    {"SizeZero_EverythingGivenBack", 1 * GiB, 0, 0, 15, 1 * GiB, {{1 * GiB, 15}}, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClaimAlignedPages, testing::ValuesIn(CLAIM_CASES),
                         [](const testing::TestParamInfo<claim_case> &info) { return info.param.name; });

struct top_case {
  const char *name;
  uint64_t highest;
  uint64_t alignment;
  uint64_t expected_top;
};

class ClaimAlignedPagesTop : public testing::TestWithParam<top_case> {};

TEST_P(ClaimAlignedPagesTop, SearchTopIsLastByteBelowAnAlignmentBoundary) {
  const top_case &c = GetParam();
  fake::firmware fw;
  fw.allow_pages_held_at_end();  // the claimed block is the result
  fw.set_memory_map({conventional(64 * MiB, 4096)});
  const uint64_t since = fw.calls().size();

  uint64_t start = 0;
  ASSERT_EQ(efi_claim_aligned_pages(64 * KiB, &start, c.highest, c.alignment, EfiLoaderData), EFI_SUCCESS);
  const std::vector<fake::call_record> allocations = fw.calls_of(service::AllocatePages, since);
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].address, c.expected_top);
  EXPECT_LE(start + 64 * KiB - 1, c.expected_top);
}

// The top is highest clamped to ALLOCATION_CEILING, then rounded down so that top + 1 is a
// multiple of the alignment (at least 64 KiB). 1 GiB - 60876 lies in the granule below 1 GiB, so
// it becomes 1 GiB - 65536 - 1.
const top_case TOP_CASES[] = {
    {"AllOnes_Ceiling", ~0ULL, 0, ALLOCATION_CEILING},
    {"Ceiling_Unchanged", ALLOCATION_CEILING, 0, ALLOCATION_CEILING},
    {"OneByteBelowBoundary_Unchanged", 1 * GiB - 1, 0, 1 * GiB - 1},
    {"InsideGranule_RoundedDown", 1 * GiB - 60876, 0, 1 * GiB - 65537},
    {"Alignment2MiB_RoundedToTwoMiB", 1 * GiB + 1 * MiB, 2 * MiB, 1 * GiB - 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClaimAlignedPagesTop, testing::ValuesIn(TOP_CASES),
                         [](const testing::TestParamInfo<top_case> &info) { return info.param.name; });

TEST(ClaimPages, OneByteUnlimited_RequestsThirtyOnePagesBelowCeilingAndHoldsSixteen) {
  fake::firmware fw;
  fw.allow_pages_held_at_end();  // the claimed block is the result
  const uint64_t since = fw.calls().size();
  uint64_t start = 0;
  ASSERT_EQ(efi_claim_pages(1, &start, ~0ULL), EFI_SUCCESS);
  const std::vector<fake::call_record> allocations = fw.calls_of(service::AllocatePages, since);
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].allocate_type, AllocateMaxAddress);
  EXPECT_EQ(allocations[0].memory_type, EfiLoaderData);
  // Without an alignment, the claim uses one granule and EfiLoaderData. 1 byte rounds to 16 pages
  // and 15 more cover placement; those 15 are freed again.
  EXPECT_EQ(allocations[0].pages, 31u);
  EXPECT_EQ(allocations[0].address, ALLOCATION_CEILING);
  EXPECT_EQ(start % ALLOCATION_GRANULE, 0u);
  EXPECT_EQ(fw.pages_held(), 16u);
  uint64_t freed = 0;
  for (const free_pages_call &call : frees(fw, since)) freed += call.pages;
  EXPECT_EQ(freed, 15u);
}

// A warning is no grant: its status is passed up like an error's, and pages
// that came with it are given back whole, in one call; pages never granted
// are not named to FreePages.
class ClaimPagesRefused : public testing::TestWithParam<fake::allocation_refusal> {};

TEST_P(ClaimPagesRefused, StatusReturnedAddressUntouchedNothingHeld) {
  const fake::allocation_refusal &c = GetParam();
  fake::firmware fw;
  std::vector<fake::page_block> granted;
  // On a warning that came with pages, this snapshots the fake's blocks right after AllocatePages.
  // That gives the exact address and count the single FreePages must name.
  if (c.granted) fw.on_call(service::AllocatePages, [&](uint64_t) { granted = fw.page_blocks(); });
  fake::refuse_call(fw, service::AllocatePages, 1, c.injected, c.granted);
  const uint64_t since = fw.calls().size();
  uint64_t start = UNTOUCHED;
  EXPECT_EQ(efi_claim_pages(2 * MiB, &start, ~0ULL), c.injected);
  EXPECT_EQ(start, UNTOUCHED);
  if (c.granted) {
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(frees(fw, since), (std::vector<free_pages_call>{{granted[0].address, granted[0].pages}}));
  } else {
    EXPECT_TRUE(frees(fw, since).empty());
  }
  EXPECT_EQ(fw.pages_held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClaimPagesRefused, testing::ValuesIn(fake::ALLOCATION_REFUSALS),
                         [](const testing::TestParamInfo<fake::allocation_refusal> &info) { return info.param.name; });

TEST(ClaimPages, NoRoomBelowLimit_FailsAndHoldsNothing) {
  fake::firmware fw;
  fw.set_memory_map({conventional(1 * GiB, 4096)});
  uint64_t start = UNTOUCHED;
  // The only free memory starts at 1 GiB, above the 512 MiB - 1 limit, so the firmware refuses.
  EXPECT_TRUE(EFI_ERROR(efi_claim_pages(64 * KiB, &start, 512 * MiB - 1)));
  EXPECT_EQ(start, UNTOUCHED);
  EXPECT_EQ(fw.pages_held(), 0u);
}

struct impossible_case {
  const char *name;
  uint64_t size;
  uint64_t highest;
  uint64_t alignment;
};

class ClaimAlignedPagesImpossible : public testing::TestWithParam<impossible_case> {};

TEST_P(ClaimAlignedPagesImpossible, RefusedWithoutAskingTheFirmware) {
  const impossible_case &c = GetParam();
  fake::firmware fw;
  const uint64_t since = fw.calls().size();
  uint64_t start = UNTOUCHED;
  EXPECT_EQ(efi_claim_aligned_pages(c.size, &start, c.highest, c.alignment, EfiLoaderData), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(start, UNTOUCHED);
  EXPECT_TRUE(fw.calls_of(service::AllocatePages, since).empty());
  EXPECT_EQ(fw.pages_held(), 0u);
}

// ~0 would wrap when rounded up to a granule. 1 MiB rounded down to a 2 MiB boundary leaves no
// aligned block below it.
const impossible_case IMPOSSIBLE_CASES[] = {
    {"SizeAboveCeiling", ALLOCATION_CEILING + 1, ~0ULL, 0},
    {"SizeThatWouldWrapWhenRounded", ~0ULL, ~0ULL, 0},
    {"HighestBelowFirstAlignedBlock", 64 * KiB, 1 * MiB, 2 * MiB},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClaimAlignedPagesImpossible, testing::ValuesIn(IMPOSSIBLE_CASES),
                         [](const testing::TestParamInfo<impossible_case> &info) { return info.param.name; });

struct release_case {
  const char *name;
  uint64_t size;
  uint64_t expected_pages;
};

class ReleasePages : public testing::TestWithParam<release_case> {};

TEST_P(ReleasePages, FreesTheRoundedPageCountAtTheAddress) {
  const release_case &c = GetParam();
  fake::firmware fw;
  uint64_t start = 0;
  // Claiming first means the pages really are held. pages_held then reaches 0 only if the release
  // names the right count.
  ASSERT_EQ(efi_claim_pages(c.size, &start, ~0ULL), EFI_SUCCESS);
  const uint64_t since = fw.calls().size();
  efi_release_pages(c.size, start);
  EXPECT_EQ(frees(fw, since), (std::vector<free_pages_call>{{start, c.expected_pages}}));
  EXPECT_EQ(fw.pages_held(), 0u);
}

// Release frees the size rounded up to whole 16-page granules, so 0x10001 bytes needs two
// granules, 32 pages.
const release_case RELEASE_CASES[] = {
    {"OneByte_SixteenPages", 1, 16},
    {"TwoGranules_ThirtyTwoPages", 0x20000, 32},
    {"OneByteOverAGranule_ThirtyTwoPages", 0x10001, 32},
    {"TwoMiB_FiveHundredTwelvePages", 2 * MiB, 512},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReleasePages, testing::ValuesIn(RELEASE_CASES),
                         [](const testing::TestParamInfo<release_case> &info) { return info.param.name; });

TEST(ReleasePages, SizeZero_NoFirmwareCall) {
  fake::firmware fw;
  const uint64_t since = fw.calls().size();
  // Size 0 rounds to no pages, so no FreePages is issued, even for an address never claimed.
  efi_release_pages(0, 1 * GiB);
  EXPECT_TRUE(frees(fw, since).empty());
}

}  // namespace
