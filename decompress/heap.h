// The decompressor's fixed heap: a bump allocator over a zero-filled area of
// the image's own data. Blocks are never freed one by one; the whole area is
// free again once the last live block has been released.
#pragma once

#include <stdint.h>

inline constexpr uint64_t DECOMPRESSOR_HEAP_BYTES = 0x40000;  // 256 KiB
// Every granted block starts at a multiple of this.
inline constexpr uint64_t BUMP_ALIGNMENT = 8;

// The memory handed out. Zero at load; nothing but bump_alloc hands it out.
extern constinit uint8_t decompressor_heap[DECOMPRESSOR_HEAP_BYTES];

// Next free byte before alignment; 0 until the first request after load.
extern constinit uint64_t bump_next;
// First byte of decompressor_heap; 0 until the bounds are set.
extern constinit uint64_t bump_start;
// First byte after the heap; 0 until the bounds are set (no limit applied then).
extern constinit uint64_t bump_limit;
// Blocks granted and not yet released.
extern constinit int32_t bump_live_blocks;

// Sets bump_start and bump_limit around decompressor_heap. The entry point
// calls it before anything can ask for a block; bump_next and
// bump_live_blocks are left as they are.
void decompressor_heap_set_bounds();

// A block of size bytes aligned to BUMP_ALIGNMENT, or null when it would not
// end at least one byte before bump_limit, the bounds are not set, or size is
// negative. A refusal for room leaves bump_next where the block would have
// ended, so later requests are refused too until the live blocks are released.
[[nodiscard]] void *bump_alloc(int32_t size);

// Says that one granted block is no longer needed; the block itself is not
// examined. Call it exactly once per granted block, never for a refusal; a
// release with no live block is ignored.
void bump_release(void *block);
