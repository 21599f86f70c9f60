// The device tree that the kernel receives: the firmware's tree (or an empty
// one) copied into a 2 MiB block, with /chosen telling the kernel where the
// system table and the final memory map lie.
#pragma once

#include "firmware/efi_types.h"
#include "memory/memory_map.h"

// Size of the block in which the kernel's tree is built; the block stays this
// long, the tree's totalsize shrinks to the bytes in use once packed.
inline constexpr UINT64 DEVICE_TREE_BUFFER_BYTES = 0x200000;

// The firmware's tree (configuration table EFI_DTB_TABLE_GUID) when its header
// is usable, with its totalsize in *size; null otherwise, *size untouched.
const void *efi_find_firmware_device_tree(UINT64 *size);

// Copies firmware_tree (or creates an empty tree when it is null) into target
// (DEVICE_TREE_BUFFER_BYTES writable bytes), deletes every memory reservation,
// fills /chosen (command line, system table, memory-map placeholders,
// "kaslr-seed", "secure-boot-mode") and packs the tree. size 0 means the size
// of firmware_tree is not known. EFI_BUFFER_TOO_SMALL when the tree does not
// fit, EFI_LOAD_ERROR for any other failure (target then holds a partial tree).
[[nodiscard]] EFI_STATUS build_boot_device_tree(const void *firmware_tree, UINT64 size, void *target,
                                                const char *command_line);

// Overwrites the four memory-map placeholders of /chosen with final_map's
// location and shape. Moves, allocates and prints nothing, so it may run
// between the last GetMemoryMap and ExitBootServices. EFI_LOAD_ERROR when
// /chosen or a placeholder of the right length is missing.
[[nodiscard]] EFI_STATUS patch_chosen_memory_map(void *tree, const memory_map_record *final_map);

// Device-tree byte order on this little-endian processor.
constexpr UINT32 big_endian_u32(UINT32 value) { return __builtin_bswap32(value); }
constexpr UINT64 big_endian_u64(UINT64 value) { return __builtin_bswap64(value); }
// A big-endian word in memory (any alignment) in host order.
UINT32 load_big_endian_u32(const UINT32 *word);
