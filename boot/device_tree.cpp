/*
 * Builds the device tree that the kernel receives, with libfdt, in two stages.
 * build_boot_device_tree copies the firmware's tree, or creates an empty one, and fills /chosen
 * with fixed-width placeholder properties before packing it. Later, once the final memory map
 * exists, patch_chosen_memory_map overwrites those placeholders in place without changing the
 * tree's size. fdt_status turns libfdt's negative errors into EFI statuses. The properties hold
 * their values in big-endian order through the big_endian helpers.
 */
#include "boot/device_tree.h"

#include <libfdt.h>

#include "console/log.h"
#include "firmware/efi_protocols.h"
#include "firmware/efi_system_table.h"
#include "lib/boot_flags.h"
#include "lib/string.h"
#include "memory/vendor_table.h"
#include "platform/random.h"
#include "platform/secure_boot.h"

namespace {

// Only the lengths taken from this array matter: 8 bytes for the start and 4 for the others fix
// the property sizes that the in-place patch must match later.
constexpr UINT8 PLACEHOLDER_BYTES[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// libfdt's negative errors at the border: a full tree is a size problem,
// everything else a load error.
EFI_STATUS fdt_status(int error) {
  // For example, fdt_open_into with a block too small for the tree gives -FDT_ERR_NOSPACE, which
  // becomes EFI_BUFFER_TOO_SMALL.
  if (error == -FDT_ERR_NOSPACE) return EFI_BUFFER_TOO_SMALL;
  return EFI_LOAD_ERROR;
}

int set_u64(void *tree, int node, const char *name, UINT64 value) {
  // The value is swapped first, so the property's bytes are big-endian whatever the host order.
  const UINT64 be = big_endian_u64(value);
  return fdt_setprop(tree, node, name, &be, sizeof be);
}

int set_u32(void *tree, int node, const char *name, UINT32 value) {
  const UINT32 be = big_endian_u32(value);
  return fdt_setprop(tree, node, name, &be, sizeof be);
}

}  // namespace

UINT32 load_big_endian_u32(const UINT32 *word) {
  // Byte reads avoid an unaligned word load; bytes 00 00 10 00 give 0x1000.
  const auto *bytes = reinterpret_cast<const UINT8 *>(word);
  return static_cast<UINT32>(bytes[0]) << 24 | static_cast<UINT32>(bytes[1]) << 16 |
         static_cast<UINT32>(bytes[2]) << 8 | static_cast<UINT32>(bytes[3]);
}

const void *efi_find_firmware_device_tree(UINT64 *size) {
  const void *tree = efi_lookup_vendor_table(EFI_DTB_TABLE_GUID);
  if (tree == nullptr) return nullptr;
  // The header is checked before totalsize is trusted; on failure *size is left untouched.
  if (fdt_check_header(tree) != 0) {
    log_printf(LOG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size = fdt_totalsize(tree);
  return tree;
}

EFI_STATUS build_boot_device_tree(const void *firmware_tree, UINT64 size, void *target, const char *command_line) {
  int result = 0;
  if (firmware_tree != nullptr) {
    if (fdt_check_header(firmware_tree) != 0) {
      log_printf(LOG_ERROR "ERROR: Device Tree header not valid!\n");
      return EFI_LOAD_ERROR;
    }
    const UINT64 totalsize = fdt_totalsize(firmware_tree);
    // A size of 0 skips the truncation check, since the caller then does not know the firmware
    // tree's length.
    if (size != 0 && size < totalsize) {
      log_printf(LOG_ERROR "ERROR: Truncated device tree! foo!\n");
      return EFI_LOAD_ERROR;
    }
    // A tree larger than the block can never be copied into it; say so before
    // libfdt reads that far.
    if (totalsize > DEVICE_TREE_BUFFER_BYTES) return EFI_BUFFER_TOO_SMALL;
    // fdt_open_into copies the tree and widens it to the whole block, leaving room for the
    // properties added below.
    result = fdt_open_into(firmware_tree, target, static_cast<int>(DEVICE_TREE_BUFFER_BYTES));
    if (result != 0) return fdt_status(result);
  } else {
    result = fdt_create_empty_tree(target, static_cast<int>(DEVICE_TREE_BUFFER_BYTES));
    if (result != 0) return fdt_status(result);
    // Offset of the new root; two cells each give 64-bit addresses and sizes.
    const int root = fdt_path_offset(target, "/");
    (void)set_u32(target, root, "#address-cells", 2);
    (void)set_u32(target, root, "#size-cells", 2);
  }

  // The kernel gets its reservations from the memory map, not from the tree.
  for (int i = fdt_num_mem_rsv(target) - 1; i >= 0; --i) (void)fdt_del_mem_rsv(target, i);

  // Offset 0 is the root; /chosen is created when the firmware's tree lacks it.
  int chosen = fdt_subnode_offset(target, 0, "chosen");
  if (chosen < 0) {
    chosen = fdt_add_subnode(target, 0, "chosen");
    if (chosen < 0) return fdt_status(chosen);
  }

  if (command_line != nullptr) {
    const size_t length = text_length(command_line);
    if (length != 0) {
      // length + 1 stores the terminating NUL, so bootargs is a proper string; an empty command
      // line adds no bootargs at all.
      result = fdt_setprop(target, chosen, "bootargs", command_line, static_cast<int>(length + 1));
      if (result != 0) return fdt_status(result);
    }
  }

  // Setting a property may move the nodes behind it; look /chosen up again.
  chosen = fdt_subnode_offset(target, 0, "chosen");

  // The system table's address is stored as one 8-byte big-endian value.
  result = set_u64(target, chosen, "karvo,uefi-system-table", reinterpret_cast<UINT64>(firmware_system_table));
  if (result != 0) return fdt_status(result);
  // Placeholders of the final widths: the final map is written over them in
  // place once it exists.
  result = fdt_setprop(target, chosen, "karvo,uefi-mmap-start", PLACEHOLDER_BYTES, 8);
  if (result != 0) return fdt_status(result);
  result = fdt_setprop(target, chosen, "karvo,uefi-mmap-size", PLACEHOLDER_BYTES, 4);
  if (result != 0) return fdt_status(result);
  result = fdt_setprop(target, chosen, "karvo,uefi-mmap-desc-size", PLACEHOLDER_BYTES, 4);
  if (result != 0) return fdt_status(result);
  result = fdt_setprop(target, chosen, "karvo,uefi-mmap-desc-ver", PLACEHOLDER_BYTES, 4);
  if (result != 0) return fdt_status(result);

  // A seed is added only while KASLR is on and random bytes arrive; an RNG failure just omits
  // kaslr-seed instead of failing the build.
  if (boot_option_flags.nokaslr == 0) {
    UINT8 seed[8];
    if (efi_get_random_bytes(sizeof seed, seed) == EFI_SUCCESS) {
      result = fdt_setprop(target, chosen, "kaslr-seed", seed, sizeof seed);
      // The seed is wiped from the stack before the result is checked, so the early return on
      // error leaves no copy behind either.
      mem_zero_explicit(seed, sizeof seed);
      if (result != 0) return fdt_status(result);
    }
  }

  // The secure-boot state is written as a 32-bit big-endian value.
  result = set_u32(target, chosen, "secure-boot-mode", efi_query_secure_boot_state());
  if (result != 0) return fdt_status(result);

  (void)fdt_pack(target);
  return EFI_SUCCESS;
}

EFI_STATUS patch_chosen_memory_map(void *tree, const memory_map_record *final_map) {
  // The node is looked up by path, since packing may have moved it since the build.
  const int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0) return EFI_LOAD_ERROR;

  // Each value is made big-endian and sized like its placeholder: 8 bytes for the start, 32 bits
  // for the size, stride and version.
  const UINT64 start = big_endian_u64(reinterpret_cast<UINT64>(final_map->Descriptors));
  const UINT32 size = big_endian_u32(static_cast<UINT32>(final_map->MemoryMapSize));
  const UINT32 descriptor_size = big_endian_u32(static_cast<UINT32>(final_map->DescriptorSize));
  const UINT32 version = big_endian_u32(final_map->DescriptorVersion);
  // fdt_setprop_inplace fails when a property is missing or its length differs, so the tree never
  // grows; the chain stops at the first failure, leaving any earlier properties already written.
  if (fdt_setprop_inplace(tree, chosen, "karvo,uefi-mmap-start", &start, sizeof start) != 0 ||
      fdt_setprop_inplace(tree, chosen, "karvo,uefi-mmap-size", &size, sizeof size) != 0 ||
      fdt_setprop_inplace(tree, chosen, "karvo,uefi-mmap-desc-size", &descriptor_size, sizeof descriptor_size) != 0 ||
      fdt_setprop_inplace(tree, chosen, "karvo,uefi-mmap-desc-ver", &version, sizeof version) != 0) {
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}
