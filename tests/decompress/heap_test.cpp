/*
 * Tests the decompressor's bump allocator over its static heap. It checks the bounds from
 * decompressor_heap_set_bounds and eight-byte alignment of blocks. It also checks refusal of any
 * block that would reach bump_limit and the reset of bump_next when the live-block count falls to
 * zero. Each parameterized case is a list of alloc and release steps with the offset and count
 * expected after each, run right after bounds are set. The HeapBounds tests check the bounds
 * themselves, a refusal before bounds exist, and that granted blocks can be written to their last
 * byte.
 */
#include "decompress/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

namespace {

// Heap size as int32_t so steps can ask for sizes at, above and below it alongside negative ones.
constexpr int32_t HEAP = static_cast<int32_t>(DECOMPRESSOR_HEAP_BYTES);
// Marks an alloc step whose result must be null.
constexpr int64_t REFUSED = -1;

// One heap operation and the state expected right after it. Offsets are
// relative to bump_start.
struct heap_step {
  enum { ALLOC, RELEASE } op;
  int32_t size;               // ALLOC only
  int64_t block_offset;       // ALLOC only: REFUSED for null
  uint64_t next_offset;       // bump_next - bump_start afterwards
  int32_t live_blocks;
};

struct heap_case {
  const char *name;
  std::vector<heap_step> steps;
};

heap_step alloc(int32_t size, int64_t block, uint64_t next, int32_t live) {
  return {heap_step::ALLOC, size, block, next, live};
}
heap_step release(uint64_t next, int32_t live) { return {heap_step::RELEASE, 0, 0, next, live}; }

// The second block starts at 104, 100 rounded up to eight, and a block is granted only when it
// ends strictly before the limit. A refused alloc still moves bump_next: 104 + HEAP, then rounded
// and plus 8 to 112 + HEAP. Later allocs then fail until the last live block is released and the
// offset resets. With no live block that reset never comes, and a release with none live changes
// nothing. These offsets take HEAP to be a multiple of eight.
const heap_case HEAP_CASES[] = {
    {"FirstAllocStartsAtHeapStart", {alloc(100, 0, 100, 1)}},
    {"SecondAllocAlignedToEightAndReleasesResetHeap",
     {alloc(100, 0, 100, 1), alloc(500, 104, 604, 2), release(604, 1), release(0, 0), alloc(8, 0, 8, 1)}},
    {"TwoFiveByteAllocsEightApart", {alloc(5, 0, 5, 1), alloc(5, 8, 13, 2)}},
    {"ZeroSizeAllocCountsABlock", {alloc(0, 0, 0, 1), alloc(1, 0, 1, 2), release(1, 1), release(0, 0)}},
    {"BlockEndingAtLimitRefused", {alloc(HEAP, REFUSED, HEAP, 0)}},
    {"BlockEndingOneByteBeforeLimitGranted", {alloc(HEAP - 1, 0, HEAP - 1, 1), release(0, 0)}},
    {"SecondBlockEndingAtLimitRefused", {alloc(8, 0, 8, 1), alloc(HEAP - 8, REFUSED, HEAP, 1)}},
    {"RefusalWithLiveBlockRefusesUntilReleased",
     {alloc(100, 0, 100, 1), alloc(HEAP, REFUSED, 104 + HEAP, 1), alloc(8, REFUSED, 112 + HEAP, 1),
      release(0, 0), alloc(8, 0, 8, 1)}},
    {"RefusalOnEmptyHeapRefusesForever",
     {alloc(HEAP + 1, REFUSED, HEAP + 1, 0), alloc(1, REFUSED, HEAP + 8 + 1, 0),
      alloc(0, REFUSED, HEAP + 16, 0), release(HEAP + 16, 0), alloc(0, REFUSED, HEAP + 16, 0)}},
    {"NegativeSizeRefusedWithoutMovingNext", {alloc(16, 0, 16, 1), alloc(-8, REFUSED, 16, 1)}},
    {"ReleaseWithNoLiveBlockIgnored", {alloc(4, 0, 4, 1), release(0, 0), release(0, 0), alloc(4, 0, 4, 1)}},
};

class HeapTest : public testing::TestWithParam<heap_case> {
 protected:
  fake::firmware fw_;
};

TEST_P(HeapTest, StepsLeaveExpectedState) {
  decompressor_heap_set_bounds();
  // Bounds must cover decompressor_heap exactly, with no block live, before any step runs.
  ASSERT_EQ(bump_start, reinterpret_cast<uint64_t>(decompressor_heap));
  ASSERT_EQ(bump_limit, bump_start + DECOMPRESSOR_HEAP_BYTES);
  ASSERT_EQ(bump_next, 0u);
  ASSERT_EQ(bump_live_blocks, 0);
  int index = 0;
  for (const heap_step &step : GetParam().steps) {
    SCOPED_TRACE(testing::Message() << "step " << index++);
    if (step.op == heap_step::ALLOC) {
      void *block = bump_alloc(step.size);
      if (step.block_offset == REFUSED) {
        EXPECT_EQ(block, nullptr);
      } else {
        EXPECT_EQ(reinterpret_cast<uint64_t>(block), bump_start + static_cast<uint64_t>(step.block_offset));
        // Each granted block is also checked against BUMP_ALIGNMENT.
        EXPECT_EQ(reinterpret_cast<uint64_t>(block) % BUMP_ALIGNMENT, 0u);
      }
    } else {
      // Release steps pass nullptr; in these cases only the live count decides what a release
      // does.
      bump_release(nullptr);
    }
    EXPECT_EQ(bump_next - bump_start, step.next_offset);
    EXPECT_EQ(bump_live_blocks, step.live_blocks);
  }
}

INSTANTIATE_TEST_SUITE_P(Decompress, HeapTest, testing::ValuesIn(HEAP_CASES),
                         [](const testing::TestParamInfo<heap_case> &info) { return info.param.name; });

TEST(HeapBounds, SetBounds_CoversHeapAndLeavesNextAndCount) {
  fake::firmware fw;
  decompressor_heap_set_bounds();
  EXPECT_EQ(bump_start, reinterpret_cast<uint64_t>(&decompressor_heap[0]));
  EXPECT_EQ(bump_limit - bump_start, DECOMPRESSOR_HEAP_BYTES);
  EXPECT_EQ(bump_next, 0u);
  EXPECT_EQ(bump_live_blocks, 0);
  EXPECT_EQ(bump_start % BUMP_ALIGNMENT, 0u);
}

TEST(HeapBounds, AllocBeforeBounds_RefusedAndNothingCounted) {
  fake::firmware fw;
  // Without bounds the alloc is refused and no block is counted.
  EXPECT_EQ(bump_alloc(16), nullptr);
  EXPECT_EQ(bump_live_blocks, 0);
}

TEST(HeapBounds, GrantedBlocksAreWritableToTheirEnd) {
  fake::firmware fw;
  decompressor_heap_set_bounds();
  // The blocks, HEAP/2 and HEAP/2 - 16 bytes, end 16 bytes before the limit; the writes touch each
  // block's last byte.
  auto *a = static_cast<uint8_t *>(bump_alloc(HEAP / 2));
  auto *b = static_cast<uint8_t *>(bump_alloc(HEAP / 2 - 16));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a[HEAP / 2 - 1] = 0xaa;
  b[HEAP / 2 - 17] = 0xbb;
  EXPECT_GE(b, a + HEAP / 2);
  EXPECT_LT(reinterpret_cast<uint64_t>(b + HEAP / 2 - 16), bump_limit);
  bump_release(a);
  bump_release(b);
  // Releasing both blocks brings bump_next back to bump_start.
  EXPECT_EQ(bump_next, bump_start);
}

}  // namespace
