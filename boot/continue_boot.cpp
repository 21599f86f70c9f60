#include "boot/entry.h"

// The steps after decompression (graphics, tables, device tree, leaving boot
// services) are not built yet, so a prepared kernel cannot be entered: report
// a load error and let the entry release what it holds.
EFI_STATUS efi_continue_boot(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             uint64_t kernel_image_base, char *command_line) {
  (void)image_handle;
  (void)loaded_image;
  (void)kernel_image_base;
  (void)command_line;
  return EFI_LOAD_ERROR;
}
