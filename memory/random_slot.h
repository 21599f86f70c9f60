// Placement of a page block at a slot of conventional memory chosen by a
// random value.
#pragma once

#include "firmware/efi_types.h"

// Slots tried, the chosen one included, while the firmware answers
// EFI_NOT_FOUND: enough to step past the free tail of the firmware's own
// memory-type reservations, and a bound when a firmware refuses everything.
inline constexpr UINT64 MAX_PLACEMENT_ATTEMPTS = 128;

// Allocates size bytes (rounded up to 64 KiB) of memory_type at a multiple of
// alignment (a power of two, raised to 64 KiB), starting at or above lowest
// (0 stands for the alignment, so never at 0) with no byte above highest
// (lowered to ALLOCATION_CEILING). Every aligned start inside usable
// conventional memory is a slot, numbered in map order; random picks slot
// (random x count) / 2^32, so 0 gives the first and 0xffffffff the last. When
// any slot lies in EFI_MEMORY_MORE_RELIABLE memory only such slots count.
// When the firmware refuses the chosen slot with EFI_NOT_FOUND (it may keep
// pages that its map lists as free), the slots below it are tried in turn and
// then, wrapping round, those above it, MAX_PLACEMENT_ATTEMPTS slots at most.
// EFI_OUT_OF_RESOURCES when no slot exists; otherwise the failing step's
// status, which may be a warning. On failure *address_out is not written and
// nothing is held (pages granted with a warning are given back). The caller releases the block with
// efi_release_pages and the same size.
[[nodiscard]] EFI_STATUS efi_claim_random_slot(UINT64 size, UINT64 alignment, UINT64 *address_out, UINT32 random,
                                               UINT32 memory_type, UINT64 lowest, UINT64 highest);
