// Shared by the graphics tests: a firmware with devices, and a look at the
// framebuffer record as bytes.
#pragma once

#include <array>
#include <cstring>
#include <string>

#include "graphics/framebuffer_table.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_graphics.h"

namespace graphics_test {

inline std::array<uint8_t, 64> record_bytes(const framebuffer_info_record &record) {
  std::array<uint8_t, 64> bytes{};
  std::memcpy(bytes.data(), &record, sizeof(record));
  return bytes;
}

inline std::string error_line(const char *text) { return std::string("EFI stub: ") + text; }

}  // namespace graphics_test
