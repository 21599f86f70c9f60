#include "memory/random_slot.h"

#include "firmware/efi_system_table.h"
#include "lib/boot_flags.h"
#include "memory/memory_map.h"
#include "memory/pages.h"

namespace {

struct slot_bounds {
  UINT64 block_bytes;  // S
  UINT64 align;        // A
  UINT64 lowest;       // L, never 0
  UINT64 highest;      // at most ALLOCATION_CEILING
};

bool descriptor_is_usable(const EFI_MEMORY_DESCRIPTOR &descriptor, bool avoid_specific_purpose) {
  if (descriptor.Type != EfiConventionalMemory) return false;
  if ((descriptor.Attribute & EFI_MEMORY_HOT_PLUGGABLE) != 0) return false;
  return !avoid_specific_purpose || (descriptor.Attribute & EFI_MEMORY_SP) == 0;
}

// The lowest aligned start in the descriptor, not below L.
UINT64 first_slot_start(const EFI_MEMORY_DESCRIPTOR &descriptor, const slot_bounds &bounds) {
  const UINT64 from = descriptor.PhysicalStart > bounds.lowest ? descriptor.PhysicalStart : bounds.lowest;
  return (from + bounds.align - 1) & ~(bounds.align - 1);
}

// Aligned starts at which S bytes fit between the descriptor's start (or L)
// and its last byte (or highest).
UINT64 count_slots(const EFI_MEMORY_DESCRIPTOR &descriptor, const slot_bounds &bounds) {
  if (descriptor.NumberOfPages == 0 || descriptor.PhysicalStart > bounds.highest) return 0;
  // The last usable byte: the descriptor's own, or highest when the
  // descriptor reaches past it (also when its size would wrap the address).
  UINT64 end = bounds.highest;
  if (descriptor.NumberOfPages <= (bounds.highest - descriptor.PhysicalStart) / EFI_PAGE_SIZE) {
    end = descriptor.PhysicalStart + descriptor.NumberOfPages * EFI_PAGE_SIZE - 1;
  }
  if (bounds.block_bytes > end) return 0;
  const UINT64 from = descriptor.PhysicalStart > bounds.lowest ? descriptor.PhysicalStart : bounds.lowest;
  if (from > end) return 0;
  const UINT64 first = first_slot_start(descriptor, bounds);
  const UINT64 last = (end - bounds.block_bytes + 1) & ~(bounds.align - 1);
  if (first > last) return 0;
  return (last - first) / bounds.align + 1;
}

// The start of slot index (0 = the first slot in map order) among the
// descriptors that take part.
UINT64 slot_start(memory_map_record *map, UINT64 descriptors, const slot_bounds &bounds, bool reliable_only,
                  UINT64 index) {
  for (UINT64 i = 0; i < descriptors; ++i) {
    const EFI_MEMORY_DESCRIPTOR *descriptor = memory_map_descriptor(map, i);
    if (reliable_only && (descriptor->Attribute & EFI_MEMORY_MORE_RELIABLE) == 0) continue;
    const UINT64 count = descriptor->VirtualStart;
    if (index < count) return first_slot_start(*descriptor, bounds) + index * bounds.align;
    index -= count;
  }
  return 0;  // not reached: index is below the total
}

}  // namespace

EFI_STATUS efi_claim_random_slot(UINT64 size, UINT64 alignment, UINT64 *address_out, UINT32 random,
                                 UINT32 memory_type, UINT64 lowest, UINT64 highest) {
  memory_map_record *map = nullptr;
  EFI_STATUS status = efi_capture_memory_map(&map, false);
  if (status != EFI_SUCCESS) return status;

  slot_bounds bounds;
  bounds.align = alignment < ALLOCATION_GRANULE ? ALLOCATION_GRANULE : alignment;
  bounds.block_bytes = round_up_to_granule(size);
  bounds.lowest = lowest == 0 ? bounds.align : lowest;
  bounds.highest = highest < ALLOCATION_CEILING ? highest : ALLOCATION_CEILING;

  const bool avoid_specific_purpose = avoid_specific_purpose_memory();
  const UINT64 descriptors = memory_map_descriptor_count(map);

  // The private copy's VirtualStart fields hold each descriptor's slot count
  // between the two walks, so no second buffer is needed.
  UINT64 total = 0;
  UINT64 reliable_total = 0;
  for (UINT64 i = 0; i < descriptors; ++i) {
    EFI_MEMORY_DESCRIPTOR *descriptor = memory_map_descriptor(map, i);
    const UINT64 count = descriptor_is_usable(*descriptor, avoid_specific_purpose) ? count_slots(*descriptor, bounds) : 0;
    descriptor->VirtualStart = count;
    total += count;
    if ((descriptor->Attribute & EFI_MEMORY_MORE_RELIABLE) != 0) reliable_total += count;
  }

  const bool reliable_only = reliable_total != 0;
  const UINT64 slots = reliable_only ? reliable_total : total;
  // A map of overlapping descriptors could count more than 2^32 slots; the
  // wide product keeps the choice inside the count even then.
  const UINT64 target = static_cast<UINT64>((static_cast<unsigned __int128>(random) * slots) >> 32);

  // The map may list pages as free conventional memory that the firmware
  // still keeps for a memory type of its own (EDK2 reserves bins of runtime
  // memory and shows their free tail as conventional when a free range runs
  // past the bin); an exact allocation there answers EFI_NOT_FOUND. The
  // chosen slot is tried first, then the slots below it and, wrapping round,
  // those above it, so that the fixed placement still takes the last slot
  // the firmware grants.
  status = EFI_OUT_OF_RESOURCES;
  const UINT64 attempts = slots < MAX_PLACEMENT_ATTEMPTS ? slots : MAX_PLACEMENT_ATTEMPTS;
  for (UINT64 attempt = 0; attempt < attempts; ++attempt) {
    const UINT64 index = attempt <= target ? target - attempt : slots - (attempt - target);
    EFI_PHYSICAL_ADDRESS address = slot_start(map, descriptors, bounds, reliable_only, index);
    status = firmware_system_table->BootServices->AllocatePages(
        AllocateAddress, static_cast<EFI_MEMORY_TYPE>(memory_type), bounds.block_bytes / EFI_PAGE_SIZE, &address);
    if (status == EFI_SUCCESS) {
      *address_out = address;
    } else if (!EFI_ERROR(status)) {
      // A warning may come with the pages granted: the placement failed, so
      // nothing may stay held.
      (void)firmware_system_table->BootServices->FreePages(address, bounds.block_bytes / EFI_PAGE_SIZE);
    }
    if (status != EFI_NOT_FOUND) break;
  }

  (void)firmware_system_table->BootServices->FreePool(map);
  return status;
}
