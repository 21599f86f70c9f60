// Shared pieces of the fuzz targets: the property check that traps, and a
// reader that takes typed values off the front of the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Stops the run with the broken property named, so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) {                                                              \
      fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #condition); \
      abort();                                                                       \
    }                                                                                \
  } while (0)

namespace fuzz {

// Reads the input front to back; bytes past its end read as 0.
struct input_reader {
  const uint8_t *data;
  size_t left;

  uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *data++;
  }
  uint32_t u32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(byte()) << (8 * i);
    return value;
  }
  uint64_t u64() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(byte()) << (8 * i);
    return value;
  }
  // Up to count bytes: fewer when the input ends first.
  std::vector<uint8_t> take(uint64_t count) {
    const size_t n = count < left ? static_cast<size_t>(count) : left;
    std::vector<uint8_t> out(data, data + n);
    data += n;
    left -= n;
    return out;
  }
  // Exactly count bytes, zeros past the input's end.
  std::vector<uint8_t> take_padded(uint64_t count) {
    std::vector<uint8_t> out = take(count);
    out.resize(count, 0);
    return out;
  }
};

}  // namespace fuzz
