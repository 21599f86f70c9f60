// Pool blocks from the firmware, granted only on EFI_SUCCESS.
#pragma once

#include "firmware/efi_types.h"

// AllocatePool, with a warning taken for what it is: no grant. EFI_SUCCESS:
// *block is the new block, which the caller frees with FreePool. Any other
// status (the firmware's, a warning included) leaves *block null and nothing
// held: a block that came with a warning has been given back.
[[nodiscard]] EFI_STATUS efi_allocate_pool(EFI_MEMORY_TYPE pool_type, UINTN size, void **block);
