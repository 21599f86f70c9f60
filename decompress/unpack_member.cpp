// Kept apart from unpack.cpp so that users of unpack_gzip_buffer alone (fuzz
// target, benchmark) need no payload symbols.
#include "decompress/payload.h"
#include "decompress/unpack.h"

int unpack_gzip_member(int64_t input_length, uint8_t *output, uint64_t capacity) {
  return unpack_gzip_buffer(compressed_image_start, input_length, output, capacity);
}
