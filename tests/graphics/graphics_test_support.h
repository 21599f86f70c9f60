// Shared by the graphics tests: the framebuffer record as bytes.
#pragma once

#include <array>
#include <cstring>

#include "graphics/framebuffer_table.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_graphics.h"

namespace graphics_test {

inline std::array<uint8_t, 64> record_bytes(const framebuffer_info_record &record) {
  std::array<uint8_t, 64> bytes{};
  std::memcpy(bytes.data(), &record, sizeof(record));
  return bytes;
}

}  // namespace graphics_test
