// File contents for the initial-ramdisk tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bootfiles_test {

// Bytes that do not repeat within a file and differ between seeds, so a
// misplaced or doubled piece shows.
inline std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t state = seed * 2654435761u + 1;
  for (auto &byte : out) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return out;
}

}  // namespace bootfiles_test
