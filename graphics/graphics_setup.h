// Graphics setup: picks the graphics-output device and its mode by the
// "video" request, switches to it and describes it in the framebuffer record.
#pragma once

#include "firmware/efi_graphics.h"
#include "graphics/framebuffer_table.h"

// Mode walks stop here, whatever MaxMode the firmware reports.
inline constexpr UINT32 GRAPHICS_MODE_WALK_LIMIT = 1024;
// Largest handle buffer accepted from the size probe (8192 handles).
inline constexpr UINTN GRAPHICS_HANDLE_BYTES_LIMIT = 8192 * sizeof(EFI_HANDLE);

// Finds the device, chooses and sets the mode and fills *record. handle_bytes
// is what the LocateHandle size probe reported. On failure (AllocatePool's or
// LocateHandle's status, EFI_BAD_BUFFER_SIZE for an implausible size,
// EFI_NOT_FOUND without a usable device) the record is untouched. The handle
// buffer is released on every path.
[[nodiscard]] EFI_STATUS efi_fill_framebuffer_info(framebuffer_info_record *record, const EFI_GUID *protocol,
                                                   UINTN handle_bytes);

// The device-and-mode work on a handle list of handle_bytes / 8 handles:
// EFI_SUCCESS with *record filled, or EFI_NOT_FOUND (record untouched).
[[nodiscard]] EFI_STATUS efi_apply_video_request(framebuffer_info_record *record, const EFI_GUID *protocol,
                                                 UINTN handle_bytes, EFI_HANDLE *handles);

// The first mode that matches the resolution request (the current mode when
// it matches); the current mode, with an error message, when none does.
UINT32 find_mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol);

// Bits a pixel spans: 32 for the 8-bit-per-colour formats; for PixelBitMask
// the span from the lowest to the highest bit of all four masks (0 without
// any bit).
UINT8 pixel_depth_bits(EFI_GRAPHICS_PIXEL_FORMAT format, const EFI_PIXEL_BITMASK &masks);

// Lowest set bit and span (gaps included) of a channel mask; 0 and 0 for 0.
void split_color_mask(UINT32 mask, UINT8 *shift, UINT8 *width);

// True for the formats with a linear frame buffer (RGB, BGR, PixelBitMask);
// every other value, negative ones included, is unusable.
bool pixel_format_usable(EFI_GRAPHICS_PIXEL_FORMAT format);

// QueryMode of one mode: copies its information into *copy and releases the
// firmware's block at once. Fails with QueryMode's status, or with
// EFI_BAD_BUFFER_SIZE (block released) when the firmware's block is too small
// to hold the information, or EFI_DEVICE_ERROR when it gave none.
[[nodiscard]] EFI_STATUS efi_query_mode_copy(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol, UINT32 number,
                                             EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *copy);

// The information of the mode in force, as the protocol's Mode shows it; null
// when the firmware shows none (or a block too small to hold it).
const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *current_mode_info(const EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol);
