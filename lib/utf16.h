// UTF-16 text as the firmware hands it over: 16-bit little-endian units that
// need not be aligned (load options may start at any byte), so every unit is
// read byte by byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t UTF16_UNIT_BYTES = 2;

// Code point that stands for a unit or sequence that cannot be decoded.
inline constexpr uint32_t REPLACEMENT_CHARACTER = 0xfffd;

// Surrogates: a high one (D800..DBFF) followed by a low one (DC00..DFFF)
// makes one code point from U+10000 up.
inline constexpr bool is_high_surrogate(uint32_t unit) { return (unit & 0xfffffc00u) == 0xd800; }
inline constexpr bool is_low_surrogate(uint32_t unit) { return (unit & 0xfffffc00u) == 0xdc00; }
inline constexpr bool is_surrogate(uint32_t unit) { return (unit & 0xfffff800u) == 0xd800; }
inline constexpr uint32_t combine_surrogates(uint16_t high, uint16_t low) {
  return 0x10000 + (static_cast<uint32_t>(high - 0xd800) << 10) + static_cast<uint32_t>(low - 0xdc00);
}
// The pair for a code point from U+10000 to U+10FFFF.
inline constexpr uint16_t high_surrogate_of(uint32_t code_point) {
  return static_cast<uint16_t>(0xd800 + ((code_point - 0x10000) >> 10));
}
inline constexpr uint16_t low_surrogate_of(uint32_t code_point) {
  return static_cast<uint16_t>(0xdc00 + ((code_point - 0x10000) & 0x3ff));
}

// Longest UTF-8 sequence (code points from U+10000 up).
inline constexpr unsigned UTF8_MAX_BYTES = 4;

// UTF-8 bytes of a code point.
inline constexpr unsigned utf8_bytes_of(uint32_t code_point) {
  if (code_point < 0x80) return 1;
  if (code_point < 0x800) return 2;
  return code_point < 0x10000 ? 3 : UTF8_MAX_BYTES;
}

// The index-th unit of the text at units.
inline uint16_t utf16_unit_at(const void *units, size_t index) {
  const auto *bytes = static_cast<const unsigned char *>(units) + index * UTF16_UNIT_BYTES;
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}
