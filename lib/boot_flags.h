// The boot options' flags: shared state that the option parser (cmdline/)
// writes and the lower layers (memory placement among them) read, so it lives
// below all of them.
#pragma once

#include <stddef.h>
#include <stdint.h>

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
static_assert(offsetof(boot_option_flags_record, nosoftreserve) == 0);
static_assert(offsetof(boot_option_flags_record, nokaslr) == 1);
static_assert(offsetof(boot_option_flags_record, noinitrd) == 2);
static_assert(offsetof(boot_option_flags_record, nochunk) == 3);
static_assert(offsetof(boot_option_flags_record, novamap) == 4);
static_assert(offsetof(boot_option_flags_record, disable_early_pci_dma) == 5);

extern constinit boot_option_flags_record boot_option_flags;

// True while memory with EFI_MEMORY_SP must be left out when the kernel is
// placed, that is unless "efi=nosoftreserve" was given.
inline bool avoid_specific_purpose_memory() { return boot_option_flags.nosoftreserve == 0; }
