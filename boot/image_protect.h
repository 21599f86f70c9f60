// Makes the freshly inflated kernel safe to execute: data cache cleaned over
// its code region, instruction cache invalidated, and, where the firmware has
// EFI_MEMORY_ATTRIBUTE_PROTOCOL, code read-only and executable and the rest
// non-executable. Nothing here can fail the boot; refused attribute changes
// end with a warning.
#pragma once

#include <stdint.h>

// Bytes at the start of the kernel image that hold its executable code; a
// multiple of 64 KiB fixed when the image is built.
extern "C" const uint32_t KERNEL_EXEC_REGION_BYTES;

void clean_caches_and_protect_image(uint64_t kernel_base, uint64_t kernel_size);
void efi_protect_kernel_image(uint64_t kernel_base, uint32_t kernel_size, uint64_t code_size);
