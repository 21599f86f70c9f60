// The formatting engine: printf-style text into a caller's fixed buffer, with
// UTF-16 strings and characters of the firmware ("%ls", "%lc") converted to
// UTF-8. No allocation, no 64-bit division.
//
// Conversions: c d i o p s u x X, flags "-+ #0", width and precision (digits
// or '*'), lengths h hh l ll. The first conversion outside this set ends the
// output.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "firmware/efi_types.h"

// Formats into buffer[0 .. size-1]: stores at most size - 1 bytes and a NUL
// (nothing at all when size is 0). Returns the length of the whole output, or
// of the output up to an unsupported conversion, saturated at INT32_MAX; a
// result of size or more means the text was cut. The caller's list is copied,
// not advanced.
int format_into_va(char *buffer, uint64_t size, const char *format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
int format_into(char *buffer, uint64_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Reads a width or precision at *cursor: decimal digits (accumulated in 32
// bits, wrapping) or '*', which takes the next int argument. Anything else
// gives 0 and leaves the cursor alone.
int read_width_or_precision(const char **cursor, va_list *arguments);

// Writes value mod 10000 as four digits into the four bytes before end;
// returns value div 10000.
uint32_t store_low_digit_group(char *end, uint32_t value);
// Writes a value below 10000 as exactly four digits into the four bytes
// before end, with leading zeros.
void store_digit_group(char *end, uint32_t value);

// The compiler's printf checker expects wchar_t text for "%ls", while the
// engine reads UTF-16 units, byte by byte, so the text need not be aligned.
// Pass firmware strings through this so the checker accepts them; the pointer
// is handed on unchanged and never read as wchar_t.
inline const wchar_t *wide_text_argument(const void *text) { return static_cast<const wchar_t *>(text); }
