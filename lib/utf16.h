// UTF-16 text as the firmware hands it over: 16-bit little-endian units that
// need not be aligned (load options may start at any byte), so every unit is
// read byte by byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t UTF16_UNIT_BYTES = 2;

// The index-th unit of the text at units.
inline uint16_t utf16_unit_at(const void *units, size_t index) {
  const auto *bytes = static_cast<const unsigned char *>(units) + index * UTF16_UNIT_BYTES;
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}
