// The image's UEFI entry point and the boot sequence it hands over to.
#pragma once

#include "firmware/efi_protocols.h"

inline constexpr uint64_t PLACEMENT_ALIGN_FIXED = 0x200000;
inline constexpr uint64_t PLACEMENT_ALIGN_RANDOM = 0x10000;
// Largest kernel image whose size, rounded up to 64 KiB, still fits 32 bits.
inline constexpr uint32_t KERNEL_IMAGE_SIZE_LIMIT = 0xffff0000u;

// The boot manager takes a status without the error bit for success: a step
// that ends the boot on a warning returns error_for_warning instead.
constexpr EFI_STATUS boot_failure_status(EFI_STATUS status, EFI_STATUS error_for_warning) {
  return EFI_ERROR(status) ? status : error_for_warning;
}

// Called by the firmware with the image's handle and the system table. Returns
// only when the boot failed, after releasing the kernel's pages and the
// command line.
extern "C" EFI_STATUS efi_decompressor_entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Runs the boot after decompression; returns only when it failed, with the
// status to pass on. The caller keeps ownership of the kernel's pages and the
// command line.
[[nodiscard]] EFI_STATUS efi_continue_boot(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                           uint64_t kernel_image_base, char *command_line);
