#include "memory/pages.h"

#include "firmware/efi_system_table.h"

EFI_STATUS efi_claim_aligned_pages(UINT64 size, UINT64 *address_out, UINT64 highest, UINT64 alignment,
                                   UINT32 memory_type) {
  const UINT64 align = alignment < ALLOCATION_GRANULE ? ALLOCATION_GRANULE : alignment;
  const UINT64 limit = highest < ALLOCATION_CEILING ? highest : ALLOCATION_CEILING;
  // Neither a block bigger than all memory below the ceiling nor a limit
  // below the first aligned block can be met; refuse before the arithmetic
  // below wraps.
  if (size > ALLOCATION_CEILING || limit + 1 < align) return EFI_OUT_OF_RESOURCES;

  const UINT64 block_bytes = round_up_to_granule(size);
  const UINT64 block_pages = block_bytes / EFI_PAGE_SIZE;
  const UINT64 align_pages = align / EFI_PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS base = ((limit + 1) & ~(align - 1)) - 1;

  // One alignment unit less a page of slack: an aligned block of the full
  // size fits wherever the firmware puts the range.
  EFI_STATUS status = firmware_system_table->BootServices->AllocatePages(
      AllocateMaxAddress, static_cast<EFI_MEMORY_TYPE>(memory_type), block_pages + align_pages - 1, &base);
  if (status != EFI_SUCCESS) {
    // A warning may come with the range granted: the claim failed, so it goes
    // back. The limit passed in ends a page, never starts one, so a
    // page-aligned base is one the firmware wrote.
    if (!EFI_ERROR(status) && base % EFI_PAGE_SIZE == 0) {
      (void)firmware_system_table->BootServices->FreePages(base, block_pages + align_pages - 1);
    }
    return status;
  }

  const UINT64 start = (base + align - 1) & ~(align - 1);
  *address_out = start;

  const UINT64 miss_pages = (base & (align - 1)) / EFI_PAGE_SIZE;
  if (miss_pages == 0) {
    if (align_pages > 1) (void)firmware_system_table->BootServices->FreePages(start + block_bytes, align_pages - 1);
  } else {
    (void)firmware_system_table->BootServices->FreePages(base, align_pages - miss_pages);
    if (miss_pages > 1) (void)firmware_system_table->BootServices->FreePages(start + block_bytes, miss_pages - 1);
  }
  return EFI_SUCCESS;
}

EFI_STATUS efi_claim_pages(UINT64 size, UINT64 *address_out, UINT64 highest) {
  return efi_claim_aligned_pages(size, address_out, highest < ALLOCATION_CEILING ? highest : ALLOCATION_CEILING,
                                 ALLOCATION_GRANULE, EfiLoaderData);
}

void efi_release_pages(UINT64 size, UINT64 address) {
  if (size == 0) return;
  (void)firmware_system_table->BootServices->FreePages(address, round_up_to_granule(size) / EFI_PAGE_SIZE);
}
