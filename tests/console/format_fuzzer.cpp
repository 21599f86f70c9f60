// Fuzzes the formatting engine with arbitrary formats.
//
// Input: byte 0 selects the argument mode, byte 1 the buffer size, then the
// format up to the first NUL (at most MAX_FORMAT_BYTES), then argument
// material. Every conversion must be safe whatever the format says, so the
// arguments are either
//   - all pointers: to one text that is NUL-terminated both as 8-bit and as
//     UTF-16, or null (each read as an int too, which takes its low bits); or
//   - all 64-bit integers from the input, with every 's' removed from the
//     format so that no conversion dereferences one.
// A format of n bytes takes fewer than n arguments ('%*.*d' takes 3 in 5
// bytes), so MAX_FORMAT_BYTES arguments always suffice.
//
// Invariants: nothing is written outside the buffer, the final NUL is where
// the storing rule puts it, the stored text is no longer than the result, and
// the result and stored text agree with a run into a large buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console/format.h"

#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"

#include "tests/support/fuzz_input.h"

namespace {

constexpr size_t MAX_FORMAT_BYTES = 64;
constexpr uint64_t LARGE_BUFFER = 4096;

#define ARGS_8(a, i) a[(i) + 0], a[(i) + 1], a[(i) + 2], a[(i) + 3], a[(i) + 4], a[(i) + 5], a[(i) + 6], a[(i) + 7]
#define ARGS_64(a) \
  ARGS_8(a, 0), ARGS_8(a, 8), ARGS_8(a, 16), ARGS_8(a, 24), ARGS_8(a, 32), ARGS_8(a, 40), ARGS_8(a, 48), ARGS_8(a, 56)

template <typename T>
int format_with(char *buffer, uint64_t size, const char *format, const T (&arguments)[MAX_FORMAT_BYTES]) {
  return format_into(buffer, size, format, ARGS_64(arguments));
}

// Runs the format into an exactly sized heap buffer (so that the sanitizer
// sees any write past it) and checks the storing rule against a large run.
template <typename T>
void check_format(const char *format, uint64_t size, const T (&arguments)[MAX_FORMAT_BYTES]) {
  std::vector<char> large(LARGE_BUFFER, '\x55');
  const int large_result = format_with(large.data(), LARGE_BUFFER, format, arguments);
  FUZZ_CHECK(large_result >= 0);

  char *small = size == 0 ? nullptr : new char[size];
  if (small != nullptr) memset(small, 0x55, size);
  const int result = format_with(small, size, format, arguments);
  FUZZ_CHECK(result == large_result);

  if (size > 0) {
    const uint64_t count = static_cast<uint64_t>(result);
    FUZZ_CHECK(small[count < size ? count : size - 1] == '\0');
    const size_t stored = strnlen(small, size);
    FUZZ_CHECK(stored <= count);
    // What the small buffer holds is the start of what the large one holds.
    FUZZ_CHECK(stored <= strnlen(large.data(), LARGE_BUFFER));
    FUZZ_CHECK(memcmp(small, large.data(), stored) == 0);
  }
  delete[] small;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const bool integer_mode = (data[0] & 1) != 0;
  const uint64_t buffer_size = data[1];
  data += 2;
  size -= 2;

  size_t format_length = 0;
  while (format_length < size && format_length < MAX_FORMAT_BYTES - 1 && data[format_length] != 0) ++format_length;
  char format[MAX_FORMAT_BYTES] = {};
  memcpy(format, data, format_length);
  const size_t rest_offset = format_length < size ? format_length + 1 : size;
  const uint8_t *rest = data + rest_offset;
  const size_t rest_size = size - rest_offset;

  if (integer_mode) {
    for (size_t i = 0; i < format_length; ++i) {
      if (format[i] == 's') format[i] = 'd';
    }
    uint64_t arguments[MAX_FORMAT_BYTES] = {};
    memcpy(arguments, rest, rest_size < sizeof arguments ? rest_size : sizeof arguments);
    check_format(format, buffer_size, arguments);
    return 0;
  }

  // One text, readable as 8-bit and as UTF-16 (units at even offsets), each
  // ending in a NUL.
  std::vector<char16_t> wide((rest_size + 1) / 2 + 2, 0);
  memcpy(wide.data(), rest, rest_size);
  const void *text = wide.data();
  const void *arguments[MAX_FORMAT_BYTES];
  for (size_t i = 0; i < MAX_FORMAT_BYTES; ++i) arguments[i] = i % 3 == 2 ? nullptr : text;
  check_format(format, buffer_size, arguments);
  return 0;
}
