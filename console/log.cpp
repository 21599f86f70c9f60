#include "console/log.h"

#include <stdarg.h>

#include "console/format.h"
#include "firmware/efi_system_table.h"
#include "lib/utf16.h"

constinit int32_t severity_threshold = SEVERITY_THRESHOLD_DEFAULT;

namespace {

constexpr char MESSAGE_PREFIX[] = "EFI stub: ";
constexpr char TRUNCATION_NOTICE[] = "[Message truncated]\n";
// A chunk goes out once it holds this many units; one character adds at most
// two (CR LF, or a surrogate pair), so the NUL always fits.
constexpr size_t CHUNK_FLUSH_UNITS = CONSOLE_CHUNK_UNITS - 2;

unsigned leading_ones(unsigned char byte) {
  unsigned count = 0;
  for (unsigned mask = 0x80; mask != 0 && (byte & mask) != 0; mask >>= 1) ++count;
  return count;
}

// Appends the character at text to chunk and returns how many bytes it took.
// Only a complete shortest-form sequence of a scalar value is decoded; any
// other byte stands for the character of its own value.
size_t append_character(const unsigned char *text, CHAR16 *chunk, size_t *units) {
  const unsigned char first = text[0];
  const unsigned length = leading_ones(first);
  if (length >= 2 && length <= 4) {
    uint32_t code_point = first & ((1u << (7 - length)) - 1);
    unsigned taken = 1;
    // Stops at the first byte that is no continuation, the NUL included.
    for (; taken < length && (text[taken] & 0xC0) == 0x80; ++taken) {
      code_point = (code_point << 6) | (text[taken] & 0x3Fu);
    }
    const unsigned limits_exceeded = (code_point > 0x7F) + (code_point > 0x7FF) + (code_point > 0xFFFF);
    if (taken == length && code_point <= 0x10FFFF && !is_surrogate(code_point) && limits_exceeded == length - 1) {
      if (code_point <= 0xFFFF) {
        chunk[(*units)++] = static_cast<CHAR16>(code_point);
      } else {
        chunk[(*units)++] = high_surrogate_of(code_point);
        chunk[(*units)++] = low_surrogate_of(code_point);
      }
      return length;
    }
  }
  chunk[(*units)++] = first;
  return 1;
}

}  // namespace

char read_severity_marker(const char *format) {
  const char level = format[1];
  if ((level >= '0' && level <= '7') || level == 'c') return level;
  return 0;
}

EFI_STATUS efi_output_string(const CHAR16 *text) {
  if (firmware_system_table == nullptr || firmware_system_table->ConOut == nullptr) return EFI_UNSUPPORTED;
  // The console is a boot-services protocol: once ExitBootServices has been
  // called, nothing may reach it, whoever prints.
  if (!efi_boot_services_available()) return EFI_UNSUPPORTED;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *output = firmware_system_table->ConOut;
  return output->OutputString(output, text);
}

void console_write_utf8(const char *text) {
  if (text == nullptr) return;
  CHAR16 chunk[CONSOLE_CHUNK_UNITS];
  size_t units = 0;
  const auto *cursor = reinterpret_cast<const unsigned char *>(text);
  while (*cursor != 0) {
    if (*cursor == '\n') chunk[units++] = u'\r';
    cursor += append_character(cursor, chunk, &units);
    if (*cursor == 0 || units >= CHUNK_FLUSH_UNITS) {
      chunk[units] = 0;
      // A failed chunk is not retried; the rest of the text still goes out.
      (void)efi_output_string(chunk);
      units = 0;
    }
  }
}

int log_printf(const char *format, ...) {
  const char level = format[0] == SEVERITY_MARKER_BYTE ? read_severity_marker(format) : 0;
  const int32_t severity = (level >= '0' && level <= '7') ? level - '0' : SEVERITY_NONE;
  if (severity_threshold <= severity) return 0;
  if (severity != SEVERITY_NONE) console_write_utf8(MESSAGE_PREFIX);
  const char *text_format = level != 0 ? format + 2 : format;

  char buffer[MESSAGE_BUFFER_BYTES];
  va_list arguments;
  va_start(arguments, format);
  const int length = format_into_va(buffer, sizeof buffer, text_format, arguments);
  va_end(arguments);

  console_write_utf8(buffer);
  if (length < 0 || static_cast<size_t>(length) >= MESSAGE_BUFFER_BYTES) {
    console_write_utf8(TRUNCATION_NOTICE);
    return -1;
  }
  return length;
}
