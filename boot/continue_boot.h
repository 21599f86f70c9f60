// The boot sequence after decompression: configuration tables for the
// kernel, then the hand-off.
#pragma once

#include "firmware/efi_types.h"
#include "graphics/framebuffer_table.h"

// {888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2}: head of the kernel's memory-reservation list.
inline constexpr EFI_GUID KARVO_RESERVATION_LIST_TABLE_GUID = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};

// The initial ramdisk may lie anywhere up to 128 TiB above the kernel's
// 1 GiB-aligned base, so the kernel can reach it from its own mapping.
inline constexpr UINT64 INITRD_HARD_LIMIT_ALIGN = 1ull << 30;
inline constexpr UINT64 INITRD_HARD_LIMIT_SPAN = 1ull << 47;

// The empty memory-reservation list that the kernel receives; it belongs to
// the kernel once installed.
struct reservation_list_head {
  UINT32 slot_capacity;
  UINT32 slots_used;
  UINT64 next_list_address;
};
static_assert(offsetof(reservation_list_head, slot_capacity) == 0);
static_assert(offsetof(reservation_list_head, slots_used) == 4);
static_assert(offsetof(reservation_list_head, next_list_address) == 8);
static_assert(sizeof(reservation_list_head) == 16);

// The platform check that opens the sequence; nothing to check on this system.
[[nodiscard]] EFI_STATUS verify_platform_ready();

// A zeroed framebuffer record already installed as its table, or null.
framebuffer_info_record *new_framebuffer_info();
