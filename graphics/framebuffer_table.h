// The framebuffer information table: the one record that tells the kernel
// where the frame buffer lies and how its pixels are laid out.
#pragma once

#include "firmware/efi_types.h"

// {e03fc20a-85dc-406e-b90e-4ab502371d95}
inline constexpr EFI_GUID KARVO_FRAMEBUFFER_TABLE_GUID = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

inline constexpr UINT8 DISPLAY_KIND_EFI_FRAMEBUFFER = 0x70;
inline constexpr UINT32 FRAMEBUFFER_FEATURE_FILLED = 1u << 0;
inline constexpr UINT32 FRAMEBUFFER_FEATURE_BASE_HIGH = 1u << 1;  // base_high is not 0

// 64 bytes, packed and little-endian, as the kernel reads them. Every byte not
// named here is 0.
#pragma pack(push, 1)
struct framebuffer_info_record {
  UINT8 reserved_00[15];
  UINT8 display_kind;
  UINT8 reserved_10[2];
  UINT16 pixels_across;
  UINT16 pixels_down;
  UINT16 pixel_bits;
  UINT32 base_low;
  UINT32 buffer_bytes;
  UINT8 reserved_20[4];
  UINT16 bytes_per_row;
  UINT8 red_width;
  UINT8 red_shift;
  UINT8 green_width;
  UINT8 green_shift;
  UINT8 blue_width;
  UINT8 blue_shift;
  UINT8 spare_width;
  UINT8 spare_shift;
  UINT8 reserved_2e[4];
  UINT16 video_page_count;
  UINT8 reserved_34[2];
  UINT32 feature_flags;
  UINT32 base_high;
  UINT8 reserved_3e[2];
};
#pragma pack(pop)
static_assert(offsetof(framebuffer_info_record, display_kind) == 0x0f);
static_assert(offsetof(framebuffer_info_record, pixels_across) == 0x12);
static_assert(offsetof(framebuffer_info_record, pixels_down) == 0x14);
static_assert(offsetof(framebuffer_info_record, pixel_bits) == 0x16);
static_assert(offsetof(framebuffer_info_record, base_low) == 0x18);
static_assert(offsetof(framebuffer_info_record, buffer_bytes) == 0x1c);
static_assert(offsetof(framebuffer_info_record, bytes_per_row) == 0x24);
static_assert(offsetof(framebuffer_info_record, red_width) == 0x26);
static_assert(offsetof(framebuffer_info_record, red_shift) == 0x27);
static_assert(offsetof(framebuffer_info_record, green_width) == 0x28);
static_assert(offsetof(framebuffer_info_record, green_shift) == 0x29);
static_assert(offsetof(framebuffer_info_record, blue_width) == 0x2a);
static_assert(offsetof(framebuffer_info_record, blue_shift) == 0x2b);
static_assert(offsetof(framebuffer_info_record, spare_width) == 0x2c);
static_assert(offsetof(framebuffer_info_record, spare_shift) == 0x2d);
static_assert(offsetof(framebuffer_info_record, video_page_count) == 0x32);
static_assert(offsetof(framebuffer_info_record, feature_flags) == 0x36);
static_assert(offsetof(framebuffer_info_record, base_high) == 0x3a);
static_assert(sizeof(framebuffer_info_record) == 64);

// Allocates a zeroed record (EfiACPIReclaimMemory pool) and installs it under
// KARVO_FRAMEBUFFER_TABLE_GUID. Null when either step fails; nothing is left
// behind then. The caller owns the record until it removes it.
framebuffer_info_record *efi_install_framebuffer_table();

// Withdraws the table and frees the record. Null does nothing, and so does a
// call once boot services are gone: the table then stays for whoever reads it.
void efi_remove_framebuffer_table(framebuffer_info_record *record);
