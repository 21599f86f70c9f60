// The last stretch of a boot: the device tree, the exit from boot services,
// the virtual map of the runtime services and the jump into the kernel.
#pragma once

#include "firmware/efi_protocols.h"
#include "memory/memory_map.h"

// Virtual address of the first runtime region's window.
inline constexpr UINT64 RUNTIME_WINDOW_START = 0x20000000;
inline constexpr UINT64 RUNTIME_ALIGN_LARGE = 0x200000;
inline constexpr UINT64 RUNTIME_ALIGN_SMALL = 0x10000;
// VirtualStart of every runtime descriptor when the firmware refuses the map.
inline constexpr UINT64 VIRTUAL_START_REFUSED = ~0ULL;

// What efi_transfer_to_kernel returns on the host, where the recorded jump
// comes back: an error status that no firmware call produces. The AArch64
// build never returns from the jump.
inline constexpr EFI_STATUS KERNEL_ENTRY_RETURNED = 0x800000000000b4e7ULL;

// Shared by the exit step and its callback; lives on the stack of
// efi_build_tree_and_exit for one call.
struct exit_handoff_context {
  memory_map_record *final_map;        // the map read last, whose key went to ExitBootServices
  EFI_MEMORY_DESCRIPTOR *runtime_list;  // copies of the runtime descriptors; null with "novamap"
  INT32 runtime_list_length;           // descriptors copied by the last callback run
  UINT64 tree_address;                 // the kernel's device tree in its 2 MiB block
  UINT64 runtime_list_bytes;           // room in runtime_list; never written past
};
static_assert(offsetof(exit_handoff_context, final_map) == 0);
static_assert(offsetof(exit_handoff_context, runtime_list) == 8);
static_assert(offsetof(exit_handoff_context, runtime_list_length) == 16);
static_assert(offsetof(exit_handoff_context, tree_address) == 24);
static_assert(offsetof(exit_handoff_context, runtime_list_bytes) == 32);
static_assert(sizeof(exit_handoff_context) == 40);

using final_map_callback = EFI_STATUS (*)(memory_map_record *map, exit_handoff_context *context);

// Builds the tree, leaves boot services and enters the kernel at image_base.
// Returns only when that failed (or, on the host, with KERNEL_ENTRY_RETURNED
// after the recorded jump).
[[nodiscard]] EFI_STATUS efi_transfer_to_kernel(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                                UINT64 image_base, const char *command_line);

// On EFI_SUCCESS boot services have ended and *tree_address holds the tree.
// On failure before ExitBootServices everything it took is released; once
// ExitBootServices has been called nothing is released or printed any more.
[[nodiscard]] EFI_STATUS efi_build_tree_and_exit(EFI_HANDLE image, UINT64 *tree_address, const char *command_line);

// Switches PCI bus mastering off when asked, reads the final map into an
// installed memory_map_record, hands it to callback and calls ExitBootServices,
// once more after re-reading the map when the key was stale. On EFI_SUCCESS
// boot services have ended.
[[nodiscard]] EFI_STATUS efi_end_boot_phase(EFI_HANDLE image, exit_handoff_context *context,
                                            final_map_callback callback);

// The callback: assigns virtual addresses, fills the runtime list and patches
// the tree. Allocates, releases and prints nothing. EFI_LOAD_ERROR for a map
// that cannot be walked, EFI_BUFFER_TOO_SMALL when the runtime list is too
// small for the map's runtime descriptors (nothing written then).
[[nodiscard]] EFI_STATUS handle_final_memory_map(memory_map_record *map, exit_handoff_context *context);

// Probes the map's size and allocates the runtime list of that many bytes
// (*list_bytes). EFI_LOAD_ERROR when the probe does not answer
// EFI_BUFFER_TOO_SMALL or reports a descriptor size smaller than a descriptor;
// else AllocatePool's status, a warning included (nothing held then).
[[nodiscard]] EFI_STATUS efi_prepare_runtime_list(EFI_MEMORY_DESCRIPTOR **list, UINT64 *list_bytes,
                                                  UINT64 *descriptor_size, UINT32 *descriptor_version);

// Gives every runtime descriptor its VirtualStart in the window from
// RUNTIME_WINDOW_START, in map order, and copies it to the list (which may be
// null only with "novamap", which maps every region at its physical address).
// EFI_BUFFER_TOO_SMALL, with nothing written, when the copies would not fit
// in list_bytes.
[[nodiscard]] EFI_STATUS assign_runtime_addresses(EFI_MEMORY_DESCRIPTOR *descriptors, UINT64 map_bytes, UINT64 descriptor_size,
                                                  EFI_MEMORY_DESCRIPTOR *list, UINT64 list_bytes, INT32 *count);
