#include "boot/entry.h"

#include "boot/image_protect.h"
#include "cmdline/command_line.h"
#include "cmdline/options.h"
#include "console/log.h"
#include "decompress/heap.h"
#include "decompress/payload.h"
#include "decompress/unpack.h"
#include "memory/pages.h"
#include "memory/random_slot.h"
#include "platform/random.h"

namespace {

// ISIZE, the gzip trailer's last field, ends the payload; the address has no
// alignment guarantee, so read it byte by byte.
constexpr int64_t GZIP_ISIZE_BYTES = 4;

uint32_t payload_isize() {
  // The payload's bounds are two link-time symbols: address arithmetic, not
  // pointer arithmetic across them.
  const auto *p = reinterpret_cast<const uint8_t *>(reinterpret_cast<uintptr_t>(compressed_image_end) -
                                                    GZIP_ISIZE_BYTES);
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void free_command_line(char *command_line) {
  (void)firmware_system_table->BootServices->FreePool(command_line);
}

}  // namespace

extern "C" EFI_STATUS efi_decompressor_entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  firmware_system_table = SystemTable;
  decompressor_heap_set_bounds();

  EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
  EFI_STATUS status = SystemTable->BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                                 reinterpret_cast<void **>(&loaded_image));
  if (status != EFI_SUCCESS) {
    report_decompressor_error("Failed to locate parent's loaded image protocol");
    return boot_failure_status(status, EFI_LOAD_ERROR);
  }

  char *command_line = nullptr;
  status = efi_prepare_command_line(loaded_image, &command_line);
  if (status != EFI_SUCCESS) return boot_failure_status(status, EFI_OUT_OF_RESOURCES);

  log_printf(LOG_INFO "Decompressing Karvo Kernel...\n");

  // A size of 0, or one that 64 KiB rounding would wrap to 0, would read as an
  // unbounded output buffer: refuse it before anything is claimed.
  const uint32_t isize = payload_isize();
  if (isize == 0 || isize > KERNEL_IMAGE_SIZE_LIMIT) {
    log_printf(LOG_ERROR "ERROR: Kernel image size out of range: %u bytes\n", isize);
    free_command_line(command_line);
    return EFI_LOAD_ERROR;
  }
  const uint32_t kernel_image_size = ((isize - 1) | static_cast<uint32_t>(ALLOCATION_GRANULE - 1)) + 1;

  uint32_t placement_seed = 0xffffffffu;
  const bool nokaslr = boot_option_flags.nokaslr != 0;
  const uint64_t alignment = nokaslr ? PLACEMENT_ALIGN_FIXED : PLACEMENT_ALIGN_RANDOM;
  if (nokaslr) {
    log_printf(LOG_INFO "KASLR disabled on kernel command line\n");
  } else {
    status = efi_get_random_bytes(sizeof(placement_seed), &placement_seed);
    if (status == EFI_NOT_FOUND) {
      log_printf(LOG_INFO "EFI_RNG_PROTOCOL unavailable\n");
      boot_option_flags.nokaslr = 1;
    } else if (status != EFI_SUCCESS) {
      log_printf(LOG_ERROR "ERROR: efi_get_random_bytes() failed (0x%lx)\n", status);
      boot_option_flags.nokaslr = 1;
    }
  }

  uint64_t kernel_image_base = 0;
  status = efi_claim_random_slot(kernel_image_size, alignment, &kernel_image_base, placement_seed, EfiLoaderCode, 0,
                                 ALLOCATION_CEILING);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to allocate memory\n");
    free_command_line(command_line);
    return boot_failure_status(status, EFI_OUT_OF_RESOURCES);
  }

  const auto payload_length = static_cast<int64_t>(reinterpret_cast<uintptr_t>(compressed_image_end) -
                                                   reinterpret_cast<uintptr_t>(compressed_image_start));
  if (unpack_gzip_member(payload_length, reinterpret_cast<uint8_t *>(kernel_image_base), kernel_image_size) < 0) {
    report_decompressor_error("Decompression failed");
    status = EFI_DEVICE_ERROR;
  } else {
    clean_caches_and_protect_image(kernel_image_base, kernel_image_size);
    status = efi_continue_boot(ImageHandle, loaded_image, kernel_image_base, command_line);
  }

  // Once ExitBootServices has been called (the boot failed after it, or on
  // the host the recorded jump came back) no boot service may be called:
  // the kernel's pages and the command line stay where they are.
  if (efi_boot_services_available()) {
    efi_release_pages(kernel_image_size, kernel_image_base);
    free_command_line(command_line);
  }
  return status;
}
