// Levelled console messages and the console's UTF-8 writer.
//
// A message is a printf-style format that may open with a level marker: the
// byte 0x01 and a level character. Write it as a prefix of the literal:
//   log_printf(LOG_ERROR "ERROR: Failed to allocate memory\n");
// A levelled message is printed when severity_threshold is above its level,
// preceded by "EFI stub: "; a message without a level is always printed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "firmware/efi_types.h"

#define SEVERITY_MARKER "\001"
#define LOG_ERROR SEVERITY_MARKER "3"
#define LOG_WARNING SEVERITY_MARKER "4"
#define LOG_INFO SEVERITY_MARKER "6"
// Marker removed, no prefix, printed at every threshold.
#define LOG_PLAIN SEVERITY_MARKER "c"

inline constexpr char SEVERITY_MARKER_BYTE = 0x01;

inline constexpr int32_t SEVERITY_NONE = -1;
inline constexpr int32_t SEVERITY_ERROR = 3;
inline constexpr int32_t SEVERITY_WARNING = 4;
inline constexpr int32_t SEVERITY_INFO = 6;

inline constexpr int32_t SEVERITY_THRESHOLD_DEFAULT = 5;  // errors and warnings
inline constexpr int32_t SEVERITY_THRESHOLD_QUIET = 4;    // errors only
inline constexpr int32_t SEVERITY_THRESHOLD_DEBUG = 10;   // everything

// Format buffer of one message and conversion buffer of one console write;
// both live in the caller's frame.
inline constexpr size_t MESSAGE_BUFFER_BYTES = 256;
inline constexpr size_t CONSOLE_CHUNK_UNITS = 128;

// The console threshold: a message is printed when this is greater than its
// severity. Set by the boot-option parser only.
extern constinit int32_t severity_threshold;

// Prints a message (see above), formatted into MESSAGE_BUFFER_BYTES; a longer
// text is cut to 255 bytes and followed by "[Message truncated]\n". Returns 0
// when the threshold dropped it, -1 when it was cut, else the length of the
// formatted text without the prefix.
int log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes NUL-terminated UTF-8 text to the console as UTF-16, unformatted, each
// newline as CR LF. Bytes that open no valid shortest-form sequence are shown
// as the character of the same value.
void console_write_utf8(const char *text);

// The system's one call of ConOut->OutputString. EFI_UNSUPPORTED (and no call)
// when there is no system table or no console output.
[[nodiscard]] EFI_STATUS efi_output_string(const CHAR16 *text);

// format[1] when it is a level character ('0' to '7' or 'c'), else 0. Only
// meaningful when format[0] is SEVERITY_MARKER_BYTE.
char read_severity_marker(const char *format);
