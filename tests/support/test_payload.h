// The host test payload (karvo_test_payload): a deterministic, compressible
// ~1 MiB image gzipped with FLG 0 and linked as compressed_image_start /
// compressed_image_end (decompress/payload.h), plus the image itself so that
// tests can compare what was inflated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decompress/payload.h"

extern "C" const uint8_t test_payload_expected_start[];
extern "C" const uint8_t test_payload_expected_end[];

namespace test_payload {

inline size_t compressed_bytes() {
  return static_cast<size_t>(compressed_image_end - compressed_image_start);
}

inline size_t expected_bytes() {
  return static_cast<size_t>(test_payload_expected_end - test_payload_expected_start);
}

}  // namespace test_payload
