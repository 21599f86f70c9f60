/*
 * Picks a graphics output device and mode as video_mode_request asks, switches to that mode and
 * describes the mode in force in the framebuffer record. efi_fill_framebuffer_info reads the
 * handles for a protocol into a pool block. efi_apply_video_request then picks the console-out
 * device or the first usable one, choose_mode dispatches on the request kind, and fill_record
 * turns the pixel layout into channel widths and shifts. Mode queries go through
 * efi_query_mode_copy, which copies the firmware's answer and frees its buffer. fill_record relies
 * on the record arriving zeroed.
 */
#include "graphics/graphics_setup.h"

#include "console/log.h"
#include "graphics/mode_list.h"
#include "graphics/video_request.h"
#include "lib/pool.h"
#include "lib/string.h"

namespace {

// The builtins are undefined for 0, so every caller rules out a zero value first. For 0x00FF0000,
// highest_bit gives 23 and lowest_bit gives 16.
UINT8 highest_bit(UINT32 value) { return static_cast<UINT8>(31 - __builtin_clz(value)); }
UINT8 lowest_bit(UINT32 value) { return static_cast<UINT8>(__builtin_ctz(value)); }

// MaxMode is capped so that a large count reported by the firmware cannot stretch the mode walks.
UINT32 mode_walk_end(const EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol) {
  const UINT32 max_mode = protocol->Mode->MaxMode;
  return max_mode < GRAPHICS_MODE_WALK_LIMIT ? max_mode : GRAPHICS_MODE_WALK_LIMIT;
}

bool device_usable(const EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = current_mode_info(protocol);
  return info != nullptr && pixel_format_usable(info->PixelFormat);
}

UINT8 mode_depth(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info) {
  return pixel_depth_bits(info.PixelFormat, info.PixelInformation);
}

// Width and height must match exactly. A negative pixel_order accepts any format and a
// requested_depth of 0 accepts any depth, so a request for 1024x768 at depth 0 matches any
// 1024x768 mode.
bool matches_resolution_request(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info) {
  if (info.HorizontalResolution != video_mode_request.mode_number_or_width) return false;
  if (info.VerticalResolution != video_mode_request.requested_height) return false;
  if (video_mode_request.pixel_order >= 0 &&
      static_cast<UINT32>(video_mode_request.pixel_order) != info.PixelFormat) {
    return false;
  }
  return video_mode_request.requested_depth == 0 || video_mode_request.requested_depth == mode_depth(info);
}

// The device with the console-out marker, else the first usable one, else null.
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_device(const EFI_GUID *protocol, UINTN handle_count, EFI_HANDLE *handles) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *first_usable = nullptr;
  for (UINTN i = 0; i < handle_count; ++i) {
    void *interface = nullptr;
    if (firmware_system_table->BootServices->HandleProtocol(handles[i], protocol, &interface) != EFI_SUCCESS ||
        interface == nullptr) {
      continue;
    }
    auto *device = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(interface);
    if (!device_usable(device)) continue;
    // The marker's interface is never read. A successful lookup alone marks the console device,
    // which wins at once, even over an earlier usable device.
    void *marker = nullptr;
    if (firmware_system_table->BootServices->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &marker) ==
        EFI_SUCCESS) {
      return device;
    }
    if (first_usable == nullptr) first_usable = device;
  }
  return first_usable;
}

// Every failure logs and falls back to the current mode, so the caller never switches to an
// unchecked mode.
UINT32 choose_mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol) {
  const UINT32 current = protocol->Mode->Mode;
  const UINT32 wanted = video_mode_request.mode_number_or_width;
  if (wanted == current) return current;
  // MaxMode is a count, so valid numbers run from 0 to MaxMode-1; with MaxMode 3, a request for
  // mode 3 is rejected.
  if (wanted >= protocol->Mode->MaxMode) {
    log_printf(LOG_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
  if (efi_query_mode_copy(protocol, wanted, &info) != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!pixel_format_usable(info.PixelFormat)) {
    log_printf(LOG_ERROR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return wanted;
}

// The largest area, then the largest depth; ties keep the earlier best.
UINT32 choose_largest_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol) {
  const UINT32 current = protocol->Mode->Mode;
  // The chosen device is usable, so its current mode has information.
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &now = *current_mode_info(protocol);
  UINT32 best = current;
  // The current mode is the starting best, so another mode replaces it only when strictly larger.
  // For example, 1280x1024 (1310720) beats 1024x768 (786432).
  UINT32 best_area = now.HorizontalResolution * now.VerticalResolution;
  UINT8 best_depth = mode_depth(now);
  const UINT32 end = mode_walk_end(protocol);
  for (UINT32 number = 0; number < end; ++number) {
    if (number == current) continue;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (efi_query_mode_copy(protocol, number, &info) != EFI_SUCCESS) continue;
    if (!pixel_format_usable(info.PixelFormat)) continue;
    const UINT32 area = info.HorizontalResolution * info.VerticalResolution;
    const UINT8 depth = mode_depth(info);
    if (area > best_area || (area == best_area && depth > best_depth)) {
      best = number;
      best_area = area;
      best_depth = depth;
    }
  }
  return best;
}

// An unknown request kind keeps the current mode, so no switch happens.
UINT32 choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol) {
  switch (video_mode_request.request_kind) {
    case VIDEO_REQUEST_MODE:
      return choose_mode_by_number(protocol);
    case VIDEO_REQUEST_RESOLUTION:
      return find_mode_by_resolution(protocol);
    case VIDEO_REQUEST_AUTO:
      return choose_largest_mode(protocol);
    case VIDEO_REQUEST_LIST:
      return print_mode_table(protocol);
    default:
      return protocol->Mode->Mode;
  }
}

// split_color_mask takes the shift before the width; this wrapper puts width first to match the
// record's field order.
void set_channel(UINT32 mask, UINT8 *width, UINT8 *shift) { split_color_mask(mask, shift, width); }

void fill_record(framebuffer_info_record *record, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info,
                 EFI_PHYSICAL_ADDRESS base) {
  record->display_kind = DISPLAY_KIND_EFI_FRAMEBUFFER;
  record->pixels_across = static_cast<UINT16>(info.HorizontalResolution);
  record->pixels_down = static_cast<UINT16>(info.VerticalResolution);
  // A base of 0x180000000 gives base_low 0x80000000 and base_high 1, which also sets
  // FRAMEBUFFER_FEATURE_BASE_HIGH below.
  record->base_low = static_cast<UINT32>(base);
  record->base_high = static_cast<UINT32>(base >> 32);
  if (info.PixelFormat == PixelBitMask) {
    const EFI_PIXEL_BITMASK &masks = info.PixelInformation;
    set_channel(masks.RedMask, &record->red_width, &record->red_shift);
    set_channel(masks.GreenMask, &record->green_width, &record->green_shift);
    set_channel(masks.BlueMask, &record->blue_width, &record->blue_shift);
    set_channel(masks.ReservedMask, &record->spare_width, &record->spare_shift);
    // With masks 0xFF0000, 0xFF00, 0xFF and 0xFF000000, each width is 8, so pixel_bits is 32.
    record->pixel_bits = static_cast<UINT16>(record->red_width + record->green_width + record->blue_width +
                                             record->spare_width);
    // PixelsPerScanLine is the row stride, which can exceed the visible width; 32 bits times 1920
    // gives 7680 bytes per row.
    record->bytes_per_row = static_cast<UINT16>(static_cast<UINT32>(record->pixel_bits) * info.PixelsPerScanLine / 8);
  } else {
    // The remaining usable formats use 8 bits per channel in 32-bit pixels. RGB puts red in the
    // low byte and BGR puts blue there.
    const bool rgb = info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
    record->red_width = 8;
    record->red_shift = rgb ? 0 : 16;
    record->green_width = 8;
    record->green_shift = 8;
    record->blue_width = 8;
    record->blue_shift = rgb ? 16 : 0;
    record->spare_width = 8;
    record->spare_shift = 24;
    record->pixel_bits = 32;
    record->bytes_per_row = static_cast<UINT16>(4 * info.PixelsPerScanLine);
  }
  // For 768 rows of 4096 bytes, this gives 3145728.
  record->buffer_bytes = static_cast<UINT32>(record->pixels_down) * record->bytes_per_row;
  record->video_page_count = 1;
  // The flags are ORed, so bits already set in the record stay set.
  record->feature_flags |= FRAMEBUFFER_FEATURE_FILLED;
  if (record->base_high != 0) record->feature_flags |= FRAMEBUFFER_FEATURE_BASE_HIGH;
}

}  // namespace

bool pixel_format_usable(EFI_GRAPHICS_PIXEL_FORMAT format) {
  // Unsigned: a negative format names no layout the record could describe.
  return format <= PixelBitMask;
}

// For bit masks, depth is the span from the lowest to the highest set bit of all four masks
// combined, gaps included. If every mask is 0, the result is 0 and the builtins are never called.
UINT8 pixel_depth_bits(EFI_GRAPHICS_PIXEL_FORMAT format, const EFI_PIXEL_BITMASK &masks) {
  if (format != PixelBitMask) return 32;
  const UINT32 all = masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask;
  if (all == 0) return 0;
  return static_cast<UINT8>(highest_bit(all) - lowest_bit(all) + 1);
}

// A mask of 0x0000F800 gives shift 11 and width 5. Width is the span between the outer set bits,
// so a mask with gaps counts them too.
void split_color_mask(UINT32 mask, UINT8 *shift, UINT8 *width) {
  if (mask == 0) {
    *shift = 0;
    *width = 0;
    return;
  }
  *shift = lowest_bit(mask);
  *width = static_cast<UINT8>(highest_bit(mask) - *shift + 1);
}

// A missing Mode or Info, or an Info block shorter than the struct, yields null, so callers never
// read past a short block.
const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *current_mode_info(const EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = protocol->Mode;
  if (mode == nullptr || mode->Info == nullptr || mode->SizeOfInfo < sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)) {
    return nullptr;
  }
  return mode->Info;
}

// QueryMode hands back a firmware-allocated block, which is copied and then freed. If the block is
// too short, copy is left untouched and EFI_BAD_BUFFER_SIZE is returned.
EFI_STATUS efi_query_mode_copy(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol, UINT32 number,
                               EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *copy) {
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  const EFI_STATUS status = protocol->QueryMode(protocol, number, &size, &info);
  if (status != EFI_SUCCESS) return status;
  if (info == nullptr) return EFI_DEVICE_ERROR;
  const bool whole = size >= sizeof(*info);
  if (whole) mem_copy(copy, info, sizeof(*copy));
  (void)firmware_system_table->BootServices->FreePool(info);
  return whole ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE;
}

// A matching current mode wins, so no switch is needed. Otherwise the lowest-numbered matching
// mode is used; if none matches, the current mode is kept.
UINT32 find_mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol) {
  const UINT32 current = protocol->Mode->Mode;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *now = current_mode_info(protocol);
  if (now != nullptr && matches_resolution_request(*now)) return current;
  const UINT32 end = mode_walk_end(protocol);
  for (UINT32 number = 0; number < end; ++number) {
    if (number == current) continue;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (efi_query_mode_copy(protocol, number, &info) != EFI_SUCCESS) continue;
    if (pixel_format_usable(info.PixelFormat) && matches_resolution_request(info)) return number;
  }
  log_printf(LOG_ERROR "ERROR: Couldn't find requested mode\n");
  return current;
}

EFI_STATUS efi_apply_video_request(framebuffer_info_record *record, const EFI_GUID *protocol, UINTN handle_bytes,
                                   EFI_HANDLE *handles) {
  // The byte count becomes a handle count; 24 bytes hold 3 handles.
  EFI_GRAPHICS_OUTPUT_PROTOCOL *device = choose_device(protocol, handle_bytes / sizeof(EFI_HANDLE), handles);
  if (device == nullptr) return EFI_NOT_FOUND;

  const UINT32 chosen = choose_mode(device);
  // SetMode runs only when the mode changes. A failure is only logged, and the mode is read back
  // below.
  if (chosen != device->Mode->Mode && device->SetMode(device, chosen) != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to set requested mode\n");
  }

  // A failed switch may leave the device in a mode without a frame buffer;
  // such a mode is not described to the kernel.
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *in_force = current_mode_info(device);
  if (in_force == nullptr || !pixel_format_usable(in_force->PixelFormat)) return EFI_NOT_FOUND;
  fill_record(record, *in_force, device->Mode->FrameBufferBase);
  return EFI_SUCCESS;
}

EFI_STATUS efi_fill_framebuffer_info(framebuffer_info_record *record, const EFI_GUID *protocol, UINTN handle_bytes) {
  // Fewer bytes than one handle, or more than GRAPHICS_HANDLE_BYTES_LIMIT, is refused before any
  // allocation.
  if (handle_bytes < sizeof(EFI_HANDLE) || handle_bytes > GRAPHICS_HANDLE_BYTES_LIMIT) return EFI_BAD_BUFFER_SIZE;
  void *buffer = nullptr;
  EFI_STATUS status = efi_allocate_pool(EfiLoaderData, handle_bytes, &buffer);
  if (status != EFI_SUCCESS) return status;
  // filled goes in as the block's size and comes back as the byte count LocateHandle reports. Any
  // failure status, such as EFI_BUFFER_TOO_SMALL, is returned without walking the block.
  UINTN filled = handle_bytes;
  status = firmware_system_table->BootServices->LocateHandle(ByProtocol, protocol, nullptr, &filled,
                                                             static_cast<EFI_HANDLE *>(buffer));
  // Never walk past the block, whatever size the firmware reports back.
  if (status == EFI_SUCCESS) {
    status = efi_apply_video_request(record, protocol, filled < handle_bytes ? filled : handle_bytes,
                                     static_cast<EFI_HANDLE *>(buffer));
  }
  (void)firmware_system_table->BootServices->FreePool(buffer);
  return status;
}
