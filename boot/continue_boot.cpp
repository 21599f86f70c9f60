/*
 * Runs the boot after decompression. efi_continue_boot publishes configuration tables for the
 * kernel: the framebuffer record, the measurement log, the initrd table, the boot seed and an
 * empty memory-reservation list. It lowers the runtime-service properties into the novamap flag
 * and then hands over to efi_transfer_to_kernel. That call returns only on failure, after which
 * the framebuffer table is removed again.
 */
#include "boot/continue_boot.h"

#include "boot/entry.h"
#include "boot/exit_boot.h"
#include "bootfiles/initrd.h"
#include "cmdline/options.h"
#include "console/log.h"
#include "firmware/efi_graphics.h"
#include "firmware/efi_system_table.h"
#include "graphics/graphics_setup.h"
#include "lib/pool.h"
#include "memory/vendor_table.h"
#include "platform/event_log.h"
#include "platform/random.h"

namespace {

// Raises "novamap" when the firmware says SetVirtualAddressMap is gone after
// ExitBootServices; never clears it.
void apply_runtime_properties() {
  const auto *properties =
      static_cast<const EFI_RT_PROPERTIES_TABLE *>(efi_lookup_vendor_table(EFI_RT_PROPERTIES_TABLE_GUID));
  // With no properties table every service counts as supported, so novamap stays as it was; the
  // mask drops bits outside the known set.
  const UINT32 supported =
      properties != nullptr ? properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_ALL : EFI_RT_SUPPORTED_ALL;
  if ((supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0) boot_option_flags.novamap = 1;
}

// Installs the framebuffer table and fills it when the firmware has a
// graphics-output handle; null when there is none or setup failed.
framebuffer_info_record *publish_framebuffer_info() {
  UINTN handle_bytes = 0;
  // Probing with zero bytes and no buffer: EFI_BUFFER_TOO_SMALL means at least one handle exists
  // and sets handle_bytes to the list's size; any other answer means no graphics output.
  if (firmware_system_table->BootServices->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                                        &handle_bytes, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  framebuffer_info_record *record = new_framebuffer_info();
  if (record == nullptr) return nullptr;
  if (efi_fill_framebuffer_info(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handle_bytes) != EFI_SUCCESS) {
    // The record is already installed as a table, so it is removed rather than left half filled
    // for the kernel.
    efi_remove_framebuffer_table(record);
    return nullptr;
  }
  return record;
}

void publish_reservation_list() {
  void *block = nullptr;
  if (efi_allocate_pool(EfiLoaderData, sizeof(reservation_list_head), &block) != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  auto *head = static_cast<reservation_list_head *>(block);
  // Zero capacity, zero used and no next list make an empty list.
  head->slot_capacity = 0;
  head->slots_used = 0;
  head->next_list_address = 0;
  // On failure nothing refers to the block, so it is freed; once installed it is never freed here.
  if (firmware_system_table->BootServices->InstallConfigurationTable(&KARVO_RESERVATION_LIST_TABLE_GUID, head) !=
      EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
    (void)firmware_system_table->BootServices->FreePool(head);
  }
}

}  // namespace

EFI_STATUS verify_platform_ready() { return EFI_SUCCESS; }

framebuffer_info_record *new_framebuffer_info() { return efi_install_framebuffer_table(); }

EFI_STATUS efi_continue_boot(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             uint64_t kernel_image_base, char *command_line) {
  EFI_STATUS status = verify_platform_ready();
  if (status != EFI_SUCCESS) return status;

  framebuffer_info_record *framebuffer = publish_framebuffer_info();
  efi_publish_measurement_log();
  // For example, base 0x4_8020_0000 aligns down to 0x4_8000_0000, and adding 2^47 gives a limit of
  // 0x8004_8000_0000. The results of the initrd and seed steps are ignored, so the boot goes on
  // without them.
  const UINT64 initrd_hard_limit = (kernel_image_base & ~(INITRD_HARD_LIMIT_ALIGN - 1)) + INITRD_HARD_LIMIT_SPAN;
  (void)efi_publish_initrd_table(loaded_image, UINT64_MAX, initrd_hard_limit, nullptr);
  (void)efi_publish_boot_seed();
  // Must come before efi_transfer_to_kernel, which reads novamap to decide whether a virtual map
  // is prepared and installed.
  apply_runtime_properties();
  publish_reservation_list();

  // Reached only when the hand-off failed; status is what the caller passes on.
  status = efi_transfer_to_kernel(image_handle, loaded_image, kernel_image_base, command_line);
  // Once ExitBootServices has been called the removal does nothing and the
  // table stays.
  efi_remove_framebuffer_table(framebuffer);
  return status;
}
