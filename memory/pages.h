// Page blocks from the firmware: sizes in 64 KiB units, starts aligned to at
// least 64 KiB, and no byte above ALLOCATION_CEILING.
#pragma once

#include "firmware/efi_types.h"

// Unit of every page block's size and least alignment of its start.
inline constexpr UINT64 ALLOCATION_GRANULE = 0x10000;
// Highest address that any byte of a page block may have.
inline constexpr UINT64 ALLOCATION_CEILING = 0xffffffffffffULL;

// Allocates size bytes (rounded up to 64 KiB) of memory_type at a multiple of
// alignment (a power of two, raised to 64 KiB), last byte at or below highest
// (lowered to ALLOCATION_CEILING). Only the block itself stays held. On
// failure (AllocatePages' status, a warning included) *address_out is not
// written and nothing is held.
[[nodiscard]] EFI_STATUS efi_claim_aligned_pages(UINT64 size, UINT64 *address_out, UINT64 highest, UINT64 alignment,
                                                 UINT32 memory_type);

// efi_claim_aligned_pages with 64 KiB alignment and EfiLoaderData. The caller
// owns the block and gives it back with efi_release_pages and the same size.
[[nodiscard]] EFI_STATUS efi_claim_pages(UINT64 size, UINT64 *address_out, UINT64 highest);

// Gives back a block that a claim of the same size returned at address.
// Size 0 does nothing.
void efi_release_pages(UINT64 size, UINT64 address);

// size rounded up to a multiple of ALLOCATION_GRANULE; saturates instead of
// wrapping, so an absurd size never turns into a small block.
constexpr UINT64 round_up_to_granule(UINT64 size) {
  if (size > UINT64_MAX - (ALLOCATION_GRANULE - 1)) return UINT64_MAX & ~(ALLOCATION_GRANULE - 1);
  return (size + ALLOCATION_GRANULE - 1) & ~(ALLOCATION_GRANULE - 1);
}
