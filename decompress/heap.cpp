#include "decompress/heap.h"

// Zero-filled so that it costs nothing in the image file; aligned beyond the
// block alignment so that the first block is aligned without rounding.
alignas(16) constinit uint8_t decompressor_heap[DECOMPRESSOR_HEAP_BYTES]{};

constinit uint64_t bump_next = 0;
constinit uint64_t bump_start = 0;
constinit uint64_t bump_limit = 0;
constinit int32_t bump_live_blocks = 0;

void decompressor_heap_set_bounds() {
  bump_start = reinterpret_cast<uint64_t>(decompressor_heap);
  bump_limit = bump_start + DECOMPRESSOR_HEAP_BYTES;
}

void *bump_alloc(int32_t size) {
  // Before the bounds are set the heap has no address to hand out, and a
  // negative size would move bump_next backwards over live blocks.
  if (bump_start == 0 || size < 0) return nullptr;
  if (bump_next == 0) bump_next = bump_start;
  const uint64_t block = (bump_next + (BUMP_ALIGNMENT - 1)) & ~(BUMP_ALIGNMENT - 1);
  bump_next = block + static_cast<uint64_t>(static_cast<int64_t>(size));
  // A block must end before the limit, not at it. bump_next stays past the
  // limit on purpose: later requests fail until the live blocks are released.
  if (bump_limit != 0 && bump_next >= bump_limit) return nullptr;
  bump_live_blocks += 1;
  return reinterpret_cast<void *>(block);
}

void bump_release(void *block) {
  (void)block;
  // A release without a grant would leave the count negative and keep the
  // heap from ever being reset again.
  if (bump_live_blocks <= 0) return;
  bump_live_blocks -= 1;
  if (bump_live_blocks == 0) bump_next = bump_start;
}
