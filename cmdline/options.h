// The system's own boot options, read from the kernel command line, and the
// flags they leave for the rest of the boot.
#pragma once

#include <stdint.h>

#include "firmware/efi_types.h"

// Six one-byte flags named after their option words; each holds 0 or 1.
// Zero-initialised, so every flag is 0 when the image starts.
struct boot_option_flags_record {
  uint8_t nosoftreserve;          // "efi=nosoftreserve": EFI_MEMORY_SP counts as conventional memory
  uint8_t nokaslr;                // "nokaslr", or no randomness: fixed, 2 MiB-aligned placement
  uint8_t noinitrd;               // "noinitrd": no initial ramdisk from any source
  uint8_t nochunk;                // "efi=nochunk": recorded, no further effect
  uint8_t novamap;                // "efi=novamap", or no SetVirtualAddressMap support
  uint8_t disable_early_pci_dma;  // "efi=disable_early_pci_dma": PCI bus mastering off before the exit
};
static_assert(sizeof(boot_option_flags_record) == 6);

extern boot_option_flags_record boot_option_flags;

// 1 while memory with EFI_MEMORY_SP must be left out when the kernel is
// placed, that is unless "efi=nosoftreserve" was given.
bool avoid_specific_purpose_memory();

// Reads the system's options from a NUL-terminated command line (null allowed:
// nothing happens). Works on a private pool copy of at most
// MAX_COMMAND_LINE_BYTES bytes and never writes into the text. Sets
// boot_option_flags and severity_threshold and hands "video=efifb:" requests to
// the graphics grammar. Returns EFI_SUCCESS, or AllocatePool's status when the
// copy cannot be had (then nothing has changed). Prints nothing.
[[nodiscard]] EFI_STATUS efi_apply_boot_options(const char *command_line);
