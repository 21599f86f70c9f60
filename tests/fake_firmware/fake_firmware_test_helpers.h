// Helpers shared by the fake firmware's own tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

namespace fake_test {

inline constexpr uint64_t PAGE = EFI_PAGE_SIZE;
// 16 << 20 is 16,777,216 bytes (16 MiB).
inline constexpr uint64_t BACKED = 16ull << 20;
// 10,000,000 × 100 ns is one second.
inline constexpr uint64_t SECOND = 10'000'000;  // 100 ns units

inline EFI_BOOT_SERVICES *bs(fake::firmware &fw) { return fw.system_table()->BootServices; }
inline EFI_RUNTIME_SERVICES *rt(fake::firmware &fw) { return fw.system_table()->RuntimeServices; }

// Counts the descriptors whose Type equals type; an empty map gives 0.
inline uint64_t count_type(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, uint32_t type) {
  uint64_t n = 0;
  for (const auto &d : map) n += d.Type == type ? 1 : 0;
  return n;
}

// Equal only when both maps hold the same number of descriptors and memcmp finds their raw bytes
// identical.
inline bool same_map(const std::vector<EFI_MEMORY_DESCRIPTOR> &a, const std::vector<EFI_MEMORY_DESCRIPTOR> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(EFI_MEMORY_DESCRIPTOR)) == 0;
}

}  // namespace fake_test
