// The built-in command line, in the two forms the image stores: 8-bit text
// that the option parser reads when the command line is empty, and UTF-16
// units that the "initrd=" scan reads when the load options are empty. It
// never reaches the kernel. The UTF-16 form is made from the 8-bit one, so
// the two cannot drift apart.
#pragma once

#include <stdint.h>

inline constexpr char FALLBACK_COMMAND_LINE[] = "console=ttyAMA0";
inline constexpr uint32_t FALLBACK_COMMAND_LINE_UNITS = sizeof(FALLBACK_COMMAND_LINE) - 1;

// The units with their terminating NUL.
struct fallback_command_line_utf16 {
  char16_t units[FALLBACK_COMMAND_LINE_UNITS + 1];
};

consteval bool fallback_command_line_is_ascii() {
  for (const char c : FALLBACK_COMMAND_LINE) {
    if (static_cast<unsigned char>(c) > 0x7f) return false;
  }
  return true;
}
// Widening a byte gives its UTF-16 unit only for ASCII.
static_assert(fallback_command_line_is_ascii());

consteval fallback_command_line_utf16 widen_fallback_command_line() {
  fallback_command_line_utf16 wide{};
  for (uint32_t i = 0; i <= FALLBACK_COMMAND_LINE_UNITS; ++i) wide.units[i] = static_cast<char16_t>(FALLBACK_COMMAND_LINE[i]);
  return wide;
}

inline constexpr fallback_command_line_utf16 FALLBACK_COMMAND_LINE_UTF16 = widen_fallback_command_line();
