#include "boot/exit_boot.h"

#include "boot/device_tree.h"
#include "boot/entry.h"
#include "boot/kernel_entry.h"
#include "cmdline/options.h"
#include "console/log.h"
#include "firmware/efi_system_table.h"
#include "lib/pool.h"
#include "lib/string.h"
#include "memory/pages.h"
#include "platform/pci_dma.h"

namespace {

EFI_MEMORY_DESCRIPTOR *descriptor_at(void *base, UINT64 offset) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(static_cast<UINT8 *>(base) + offset);
}

bool is_runtime(const EFI_MEMORY_DESCRIPTOR *descriptor) { return (descriptor->Attribute & EFI_MEMORY_RUNTIME) != 0; }

// A stride shorter than a descriptor, or one that would leave descriptors
// misaligned, cannot be walked.
bool stride_is_walkable(UINT64 descriptor_size) {
  return descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && descriptor_size % alignof(EFI_MEMORY_DESCRIPTOR) == 0;
}

// Nor can a map that claims more bytes than its block holds.
bool map_is_walkable(const memory_map_record *map) {
  return stride_is_walkable(map->DescriptorSize) && map->MemoryMapSize <= map->BufferCapacity;
}

// Marks every runtime region of the final map as unmapped, as the kernel
// expects when the firmware refused the virtual map.
void mark_runtime_unmapped(memory_map_record *map) {
  if (!map_is_walkable(map)) return;
  for (UINT64 offset = 0; offset + map->DescriptorSize <= map->MemoryMapSize; offset += map->DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR *descriptor = descriptor_at(map->Descriptors, offset);
    if (is_runtime(descriptor)) descriptor->VirtualStart = VIRTUAL_START_REFUSED;
  }
}

}  // namespace

EFI_STATUS assign_runtime_addresses(EFI_MEMORY_DESCRIPTOR *descriptors, UINT64 map_bytes, UINT64 descriptor_size,
                                    EFI_MEMORY_DESCRIPTOR *list, UINT64 list_bytes, INT32 *count) {
  *count = 0;
  const bool novamap = boot_option_flags.novamap != 0;
  if (!novamap) {
    // Count first, so that a list too small for this map is never written
    // past its end and the map is left as it was.
    UINT64 needed = 0;
    for (UINT64 offset = 0; offset + descriptor_size <= map_bytes; offset += descriptor_size) {
      if (is_runtime(descriptor_at(descriptors, offset))) needed += descriptor_size;
    }
    if (list == nullptr || needed > list_bytes) return EFI_BUFFER_TOO_SMALL;
  }

  UINT64 next = RUNTIME_WINDOW_START;
  for (UINT64 offset = 0; offset + descriptor_size <= map_bytes; offset += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR *descriptor = descriptor_at(descriptors, offset);
    if (!is_runtime(descriptor)) continue;
    descriptor->VirtualStart = descriptor->PhysicalStart;
    if (novamap) continue;

    const UINT64 base = descriptor->PhysicalStart & ~(RUNTIME_ALIGN_SMALL - 1);
    const UINT64 size = descriptor->PhysicalStart + descriptor->NumberOfPages * EFI_PAGE_SIZE - base;
    const UINT64 alignment =
        (descriptor->PhysicalStart % RUNTIME_ALIGN_LARGE == 0 && size > RUNTIME_ALIGN_LARGE - 1) ? RUNTIME_ALIGN_LARGE
                                                                                               : RUNTIME_ALIGN_SMALL;
    next = (next + alignment - 1) & ~(alignment - 1);
    // The region keeps its offset within its 64 KiB granule.
    descriptor->VirtualStart = next + (descriptor->PhysicalStart - base);
    next += size;

    mem_copy(descriptor_at(list, static_cast<UINT64>(*count) * descriptor_size), descriptor, descriptor_size);
    ++*count;
  }
  return EFI_SUCCESS;
}

EFI_STATUS handle_final_memory_map(memory_map_record *map, exit_handoff_context *context) {
  if (!map_is_walkable(map)) return EFI_LOAD_ERROR;
  context->final_map = map;
  const EFI_STATUS status =
      assign_runtime_addresses(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->Descriptors), map->MemoryMapSize,
                               map->DescriptorSize, context->runtime_list, context->runtime_list_bytes,
                               &context->runtime_list_length);
  if (status != EFI_SUCCESS) return status;
  return patch_chosen_memory_map(reinterpret_cast<void *>(context->tree_address), map);
}

EFI_STATUS efi_prepare_runtime_list(EFI_MEMORY_DESCRIPTOR **list, UINT64 *list_bytes, UINT64 *descriptor_size,
                                    UINT32 *descriptor_version) {
  UINTN size = 0;
  UINTN map_key = 0;
  EFI_STATUS status =
      firmware_system_table->BootServices->GetMemoryMap(&size, nullptr, &map_key, descriptor_size, descriptor_version);
  if (status != EFI_BUFFER_TOO_SMALL || !stride_is_walkable(*descriptor_size)) return EFI_LOAD_ERROR;

  void *block = nullptr;
  status = efi_allocate_pool(EfiLoaderData, size, &block);
  if (status != EFI_SUCCESS) return status;
  *list = static_cast<EFI_MEMORY_DESCRIPTOR *>(block);
  *list_bytes = size;
  return EFI_SUCCESS;
}

EFI_STATUS efi_end_boot_phase(EFI_HANDLE image, exit_handoff_context *context, final_map_callback callback) {
  if (boot_option_flags.disable_early_pci_dma != 0) efi_stop_pci_bus_mastering();

  memory_map_record *map = nullptr;
  EFI_STATUS status = efi_capture_memory_map(&map, true);
  if (status != EFI_SUCCESS) return status;

  status = callback(map, context);
  if (status != EFI_SUCCESS) {
    (void)firmware_system_table->BootServices->InstallConfigurationTable(&KARVO_MEMORY_MAP_TABLE_GUID, nullptr);
    (void)firmware_system_table->BootServices->FreePool(map);
    return status;
  }

  // From the first ExitBootServices on, only GetMemoryMap and ExitBootServices
  // may be called, whatever the answer: copies and fills stop using the
  // firmware, and callers release and print nothing.
  efi_set_boot_services_ending(true);
  status = firmware_system_table->BootServices->ExitBootServices(image, map->MapKey);
  if (status != EFI_INVALID_PARAMETER) return status;

  // The map changed after it was read: read it again into the same block,
  // which is already installed.
  map->MemoryMapSize = map->BufferCapacity;
  status = firmware_system_table->BootServices->GetMemoryMap(
      &map->MemoryMapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->Descriptors), &map->MapKey,
      &map->DescriptorSize, &map->DescriptorVersion);
  if (status != EFI_SUCCESS) return status;

  status = callback(map, context);
  if (status != EFI_SUCCESS) return status;
  return firmware_system_table->BootServices->ExitBootServices(image, map->MapKey);
}

namespace {

// The tree in its own block, then the exit from boot services. On failure
// before ExitBootServices the tree's block is released; after it nothing is
// released or printed.
EFI_STATUS build_tree_and_end_boot_phase(EFI_HANDLE image, UINT64 *tree_address, const char *command_line,
                                         exit_handoff_context *context) {
  if (text_find(command_line, "dtb=") != nullptr) log_printf(LOG_ERROR "ERROR: Ignoring DTB from command line.\n");

  UINT64 firmware_tree_size = 0;
  const void *firmware_tree = efi_find_firmware_device_tree(&firmware_tree_size);
  if (firmware_tree != nullptr) {
    log_printf(LOG_INFO "Using DTB from configuration table\n");
  } else {
    log_printf(LOG_INFO "Generating empty DTB\n");
  }
  log_printf(LOG_INFO "Exiting boot services...\n");

  EFI_STATUS status = efi_claim_pages(DEVICE_TREE_BUFFER_BYTES, tree_address, ~0ULL);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
    return status;
  }

  status = build_boot_device_tree(firmware_tree, firmware_tree_size, reinterpret_cast<void *>(*tree_address),
                                  command_line);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Unable to construct new device tree.\n");
    efi_release_pages(DEVICE_TREE_BUFFER_BYTES, *tree_address);
    return status;
  }

  context->tree_address = *tree_address;
  status = efi_end_boot_phase(image, context, handle_final_memory_map);
  // Once ExitBootServices has been called, boot services may be partly gone.
  if (status != EFI_SUCCESS && efi_boot_services_available()) {
    log_printf(LOG_ERROR "ERROR: Exit boot services failed.\n");
    efi_release_pages(DEVICE_TREE_BUFFER_BYTES, *tree_address);
  }
  return status;
}

// Boot services have ended: one runtime call. Size, stride and version are
// all the final map's, which is what the list was filled from.
void install_virtual_map(const exit_handoff_context &context) {
  memory_map_record *final_map = context.final_map;
  const EFI_STATUS status = firmware_system_table->RuntimeServices->SetVirtualAddressMap(
      static_cast<UINT64>(context.runtime_list_length) * final_map->DescriptorSize, final_map->DescriptorSize,
      final_map->DescriptorVersion, context.runtime_list);
  if (status != EFI_SUCCESS) mark_runtime_unmapped(final_map);
}

}  // namespace

EFI_STATUS efi_build_tree_and_exit(EFI_HANDLE image, UINT64 *tree_address, const char *command_line) {
  exit_handoff_context context = {};
  const bool novamap = boot_option_flags.novamap != 0;

  if (!novamap) {
    // The probe's descriptor size and version are not used further: the
    // virtual map is described with the final map's.
    UINT64 probe_descriptor_size = 0;
    UINT32 probe_descriptor_version = 0;
    const EFI_STATUS status = efi_prepare_runtime_list(&context.runtime_list, &context.runtime_list_bytes,
                                                       &probe_descriptor_size, &probe_descriptor_version);
    if (status != EFI_SUCCESS) {
      log_printf(LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
      return boot_failure_status(status, EFI_OUT_OF_RESOURCES);
    }
  }

  if (build_tree_and_end_boot_phase(image, tree_address, command_line, &context) != EFI_SUCCESS) {
    if (!novamap && efi_boot_services_available()) {
      (void)firmware_system_table->BootServices->FreePool(context.runtime_list);
    }
    return EFI_LOAD_ERROR;
  }

  if (!novamap) install_virtual_map(context);
  return EFI_SUCCESS;
}

EFI_STATUS efi_transfer_to_kernel(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, UINT64 image_base,
                                  const char *command_line) {
  (void)loaded_image;
  UINT64 tree = 0;
  const EFI_STATUS status = efi_build_tree_and_exit(image, &tree, command_line);
  if (status == EFI_SUCCESS) {
    jump_to_kernel_entry(image_base, tree, load_big_endian_u32(reinterpret_cast<const UINT32 *>(tree + 4)));
    return KERNEL_ENTRY_RETURNED;
  }
  // Not shown once ExitBootServices has been called: the console is gone.
  log_printf(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
  return status;
}
