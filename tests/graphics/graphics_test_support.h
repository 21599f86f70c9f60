// Shared by the graphics tests: the framebuffer record as bytes, the fixtures' firmware.
#pragma once

#include <array>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "graphics/framebuffer_table.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_graphics.h"

namespace graphics_test {

inline std::array<uint8_t, 64> record_bytes(const framebuffer_info_record &record) {
  std::array<uint8_t, 64> bytes{};
  std::memcpy(bytes.data(), &record, sizeof(record));
  return bytes;
}

// A fixture's firmware. A test that runs its cases on fresh firmwares of
// its own ends this one first, as only one lives at a time; every firmware
// checks at its end that its pool came back.
class firmware_fixture : public ::testing::Test {
 protected:
  std::optional<fake::firmware> shared{std::in_place, 16ull << 20};
  fake::firmware &fw = *shared;

  void end_shared_firmware() { shared.reset(); }
};

}  // namespace graphics_test
