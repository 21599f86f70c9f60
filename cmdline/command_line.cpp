#include "cmdline/command_line.h"

#include "bootfiles/measure.h"
#include "cmdline/options.h"
#include "console/format.h"
#include "console/log.h"
#include "lib/fallback_command_line.h"
#include "lib/pool.h"
#include "lib/string.h"
#include "lib/utf16.h"

namespace {
// The exact UTF-8 length of the command line: the units up to the first NUL
// or line feed, cut in front of the last blank outside double quotes when the
// text grows past MAX_COMMAND_LINE_BYTES. Reads only the first unit_count
// units.
UINT32 count_command_line_bytes(const void *units, UINT32 unit_count) {
  UINT32 length = 0;
  UINT32 cut = 0;
  bool inside_quotes = false;
  for (UINT32 i = 0; i < unit_count; ++i) {
    const CHAR16 unit = utf16_unit_at(units, i);
    if (unit <= 0x7f) {
      if (unit == 0x0000 || unit == 0x000a) break;
      if (unit == '"') {
        inside_quotes = !inside_quotes;
      } else if (!inside_quotes && is_command_line_whitespace(static_cast<unsigned char>(unit))) {
        cut = length;
      }
      length += 1;
    } else if (is_high_surrogate(unit)) {
      // A high surrogate that ends the options has no partner and is left out.
      if (i + 1 == unit_count) break;
      if (is_low_surrogate(utf16_unit_at(units, i + 1))) {
        length += UTF8_MAX_BYTES;
        ++i;
      } else {
        length += utf8_bytes_of(REPLACEMENT_CHARACTER);
      }
    } else {
      length += utf8_bytes_of(is_low_surrogate(unit) ? REPLACEMENT_CHARACTER : unit);
    }
    if (length > MAX_COMMAND_LINE_BYTES) {
      log_printf(LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", static_cast<int>(cut));
      length = cut;
      break;
    }
  }
  return length;
}

}  // namespace

char *efi_load_options_to_utf8(EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
  const UINT32 options_size = loaded_image->LoadOptionsSize;
  const void *options = loaded_image->LoadOptions;

  // Measured as they are, before anything else is done with them; a null
  // address is not named to the firmware.
  if (options_size != 0 && options != nullptr) {
    (void)efi_measure_into_pcr(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(options), options_size,
                               MEASURED_EVENT_LOAD_OPTIONS);
  }

  UINT32 length = 0;
  if (options != nullptr) length = count_command_line_bytes(options, static_cast<UINT32>(options_size / UTF16_UNIT_BYTES));

  void *block = nullptr;
  if (efi_allocate_pool(EfiLoaderData, length + 1, &block) != EFI_SUCCESS) return nullptr;
  char *command_line = static_cast<char *>(block);
  // The count above is exact, so the engine never runs short of room; it
  // stops once length bytes are made, before reading any further unit.
  (void)format_into(command_line, length + 1, "%.*ls", static_cast<int>(length), wide_text_argument(options));
  return command_line;
}

EFI_STATUS efi_prepare_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char **command_line) {
  char *text = efi_load_options_to_utf8(loaded_image);
  if (text == nullptr) {
    log_printf(LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS status = efi_apply_boot_options(text);
  if (status == EFI_SUCCESS) {
    if (text[0] != '\0') {
      *command_line = text;
      return EFI_SUCCESS;
    }
    // The fallback text holds no option of the system; this pass can only
    // fail for want of pool memory.
    status = efi_apply_boot_options(FALLBACK_COMMAND_LINE);
    if (status == EFI_SUCCESS) {
      *command_line = text;
      return EFI_SUCCESS;
    }
  }
  log_printf(LOG_ERROR "ERROR: Failed to parse options\n");
  (void)firmware_system_table->BootServices->FreePool(text);
  return status;
}
