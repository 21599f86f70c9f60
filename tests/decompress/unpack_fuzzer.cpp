// Feeds arbitrary bytes to the unpacker as a gzip member. Traps when the
// result is positive or the heap is not empty and reset after the call.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "decompress/heap.h"
#include "decompress/unpack.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace {

constexpr size_t OUTPUT_CAPACITY = 128 << 10;  // beyond the 32 KiB window, small enough to stay fast
// The fake keeps its console text and call log; a fresh one now and then
// keeps a long run's memory flat.
constexpr unsigned RUNS_PER_FIRMWARE = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::unique_ptr<fake::firmware> fw;
  static unsigned runs;
  static std::vector<uint8_t> output(OUTPUT_CAPACITY);
  if (runs++ % RUNS_PER_FIRMWARE == 0) {
    fw.reset();
    fw = std::make_unique<fake::firmware>(16ull << 20);
  }
  decompressor_heap_set_bounds();
  const int result = unpack_gzip_buffer(data, static_cast<int64_t>(size), output.data(), output.size());
  if (result > 0) __builtin_trap();
  if (bump_live_blocks != 0) __builtin_trap();
  if (bump_next != 0 && bump_next != bump_start) __builtin_trap();
  return 0;
}
