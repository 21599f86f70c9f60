/*
 * Lists a graphics device's modes on the console and then waits for a key. print_mode_table reads
 * MaxMode and the current mode number first, queries each mode through efi_query_mode_copy and
 * hands each copy to print_mode_line, which formats one line from its resolution, pixel-format
 * word, depth and the current and unusable marks. The wait goes through efi_read_key_timed; when
 * that fails, a plain stall of the same length takes its place.
 */
#include "graphics/mode_list.h"

#include "console/key_wait.h"
#include "console/log.h"
#include "firmware/efi_system_table.h"
#include "graphics/graphics_setup.h"

namespace {

// Ten seconds, used both as the key timeout and as the stall when no key can be read.
constexpr UINT64 KEY_WAIT_MICROSECONDS = 10'000'000;

const char *pixel_format_word(EFI_GRAPHICS_PIXEL_FORMAT format) {
  switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor:
      return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor:
      return "bgr";
    case PixelBitMask:
      // The empty word lets a PixelBitMask line show its depth right behind the hyphen, as in
      // "1024x768-24".
      return "";
    case PixelBltOnly:
      return "blt";
    default:
      // Any value outside the four named formats, out-of-range ones included.
      return "xxx";
  }
}

void print_mode_line(UINT32 number, bool current, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info) {
  // Only PixelBitMask modes show their depth; precision 0 prints nothing for 0.
  const UINT8 depth = info.PixelFormat == PixelBitMask ? pixel_depth_bits(info.PixelFormat, info.PixelInformation) : 0;
  // Mode 3, current and usable, at 800x600 BGR prints "Mode   3 * : Resolution 800x600-bgr".
  log_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", number, current ? '*' : ' ',
             pixel_format_usable(info.PixelFormat) ? ' ' : '-', info.HorizontalResolution, info.VerticalResolution,
             pixel_format_word(info.PixelFormat), depth);
}

}  // namespace

UINT32 print_mode_table(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol) {
  const UINT32 max_mode = protocol->Mode->MaxMode;
  const UINT32 current = protocol->Mode->Mode;

  log_printf("Available graphics modes are 0-%u\n", max_mode - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  // The walk stops at GRAPHICS_MODE_WALK_LIMIT even when MaxMode is larger.
  const UINT32 end = max_mode < GRAPHICS_MODE_WALK_LIMIT ? max_mode : GRAPHICS_MODE_WALK_LIMIT;
  for (UINT32 number = 0; number < end; ++number) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    // A mode whose query fails is left out of the list, and the walk goes on.
    if (efi_query_mode_copy(protocol, number, &info) != EFI_SUCCESS) continue;
    print_mode_line(number, number == current, info);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");

  EFI_INPUT_KEY key;
  const EFI_STATUS status = efi_read_key_timed(KEY_WAIT_MICROSECONDS, &key);
  // EFI_TIMEOUT is the normal end of an unanswered wait, not an error.
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    log_printf(LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    (void)firmware_system_table->BootServices->Stall(KEY_WAIT_MICROSECONDS);
  }
  return current;
}
