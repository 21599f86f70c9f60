// Fuzzes the gzip unpacker in two ways.
//
// Raw: the input is handed over as a gzip member. Traps when the result is
// positive.
//
// Round trip, when the input begins with ROUND_TRIP_MARK: the bytes behind it
// describe a member that zlib's deflate builds and the fuzzer frames itself:
//   byte 1  deflate level (mod 10) and strategy (tens digit, mod 5)
//   byte 2  FLG bits FTEXT, FHCRC, FEXTRA, FNAME, FCOMMENT (reserved bits off)
//   byte 3  repeat count of the data (1 to 16), so outputs pass the 32 KiB window
//   byte 4  how much room is taken away for the short-buffer run (0 = none)
//   byte 5  trailer damage: wrong CRC-32, wrong ISIZE, bytes behind the member
//   then    header material, each used only when its flag is set: the FEXTRA
//           length (2 bytes, mod 512) and bytes, the file name and the
//           comment (a length byte each, their NULs removed), the header CRC
//   rest    the data
// The member must come back byte for byte into a buffer of exactly its size.
// With less room the result is negative, the buffer holds the data's start
// and nothing is written past it (the buffer is a heap block of exactly that
// size, so AddressSanitizer sees any write beyond).
//
// In both ways the heap must be empty and reset after the call.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "decompress/heap.h"
#include "decompress/unpack.h"
#include "tests/fake_firmware/fake_firmware.h"

#include "tests/support/fuzz_input.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t OUTPUT_CAPACITY = 128 << 10;  // beyond the 32 KiB window, small enough to stay fast
// The fake keeps its console text and call log; a fresh one now and then
// keeps a long run's memory flat.
constexpr unsigned RUNS_PER_FIRMWARE = 4096;

constexpr uint8_t FTEXT = 0x01;
constexpr uint8_t FHCRC = 0x02;
constexpr uint8_t FEXTRA = 0x04;
constexpr uint8_t FNAME = 0x08;
constexpr uint8_t FCOMMENT = 0x10;
constexpr uint8_t ROUND_TRIP_MARK = 'R';
constexpr size_t CONTROL_BYTES = 5;
constexpr unsigned MAX_REPEATS = 16;

bytes deflate_raw(const bytes &data, int level, int strategy) {
  z_stream s{};
  FUZZ_CHECK(deflateInit2(&s, level, Z_DEFLATED, -15, 8, strategy) == Z_OK);
  bytes out(deflateBound(&s, data.size()) + 16);
  s.next_in = const_cast<Bytef *>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&s, Z_FINISH) == Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

void append_le(bytes &out, uint32_t value, int count) {
  for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A zero-terminated header text from the input, any NUL in it dropped.
bytes header_text(fuzz::input_reader &in) {
  bytes text = in.take(in.byte());
  std::erase(text, uint8_t{0});
  text.push_back(0);
  return text;
}

bool heap_is_empty() { return bump_live_blocks == 0 && (bump_next == 0 || bump_next == bump_start); }

int unpack(const bytes &member, uint8_t *output, uint64_t capacity) {
  decompressor_heap_set_bounds();
  const int result = unpack_gzip_buffer(member.data(), static_cast<int64_t>(member.size()), output, capacity);
  FUZZ_CHECK(heap_is_empty());
  return result;
}

void round_trip(const uint8_t *data, size_t size) {
  fuzz::input_reader in{data, size};
  const uint8_t coding = in.byte();
  const int level = coding % 10;
  static constexpr int STRATEGIES[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  const int strategy = STRATEGIES[(coding / 10) % 5];
  const uint8_t flags = in.byte() & (FTEXT | FHCRC | FEXTRA | FNAME | FCOMMENT);
  const unsigned repeats = 1 + in.byte() % MAX_REPEATS;
  const uint8_t shortfall = in.byte();
  const uint8_t damage = in.byte();

  // Header material comes from the input whether or not a flag uses it, so
  // flipping a flag keeps the data the same.
  const uint16_t extra_length = static_cast<uint16_t>(in.byte() | (in.byte() << 8)) % 512;
  const bytes extra = in.take(extra_length);
  const bytes name = header_text(in);
  const bytes comment = header_text(in);
  const uint16_t header_crc = static_cast<uint16_t>(in.byte() | (in.byte() << 8));

  const bytes piece = in.take(in.left);
  bytes image;
  for (unsigned i = 0; i < repeats; ++i) image.insert(image.end(), piece.begin(), piece.end());
  // A byte that differs per copy keeps long outputs from being one match.
  if (!piece.empty()) {
    for (unsigned i = 1; i < repeats; ++i) image[i * piece.size()] ^= static_cast<uint8_t>(i);
  }

  bytes member = {0x1f, 0x8b, 8, flags, 0x12, 0x34, 0x56, 0x78, 0, 3};
  if ((flags & FEXTRA) != 0) {
    append_le(member, static_cast<uint32_t>(extra.size()), 2);
    member.insert(member.end(), extra.begin(), extra.end());
  }
  if ((flags & FNAME) != 0) member.insert(member.end(), name.begin(), name.end());
  if ((flags & FCOMMENT) != 0) member.insert(member.end(), comment.begin(), comment.end());
  if ((flags & FHCRC) != 0) append_le(member, header_crc, 2);
  const bytes compressed = deflate_raw(image, level, strategy);
  member.insert(member.end(), compressed.begin(), compressed.end());
  // The trailer is not checked, so damage to it or bytes behind the member
  // must not matter.
  uint32_t crc = static_cast<uint32_t>(crc32(0, image.data(), static_cast<uInt>(image.size())));
  uint32_t isize = static_cast<uint32_t>(image.size());
  if ((damage & 1) != 0) crc ^= 0x5a5a5a5a;
  if ((damage & 2) != 0) isize += 1 + (damage >> 4);
  append_le(member, crc, 4);
  append_le(member, isize, 4);
  if ((damage & 4) != 0) {
    const auto behind = static_cast<ptrdiff_t>(std::min<size_t>(piece.size(), 64));
    member.insert(member.end(), piece.begin(), piece.begin() + behind);
  }

  // Exactly the room needed (capacity 0 would mean unlimited, so an empty
  // image gets one byte).
  const size_t room = image.empty() ? 1 : image.size();
  {
    auto output = std::make_unique<uint8_t[]>(room);
    FUZZ_CHECK(unpack(member, output.get(), room) == 0);
    FUZZ_CHECK(image.empty() || std::memcmp(output.get(), image.data(), image.size()) == 0);
  }

  // Too little room: refused, and what was written is the image's start.
  if (shortfall != 0 && image.size() >= 2) {
    const size_t taken = 1 + (shortfall - 1u) % (image.size() - 1);  // leaves 1 to size - 1 bytes
    const size_t short_room = image.size() - taken;
    auto output = std::make_unique<uint8_t[]>(short_room);
    FUZZ_CHECK(unpack(member, output.get(), short_room) < 0);
    FUZZ_CHECK(std::memcmp(output.get(), image.data(), short_room) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::unique_ptr<fake::firmware> fw;
  static unsigned runs;
  static std::vector<uint8_t> output(OUTPUT_CAPACITY);
  if (runs++ % RUNS_PER_FIRMWARE == 0) {
    fw.reset();
    fw = std::make_unique<fake::firmware>(16ull << 20);
  }
  if (size > CONTROL_BYTES && data[0] == ROUND_TRIP_MARK) {
    round_trip(data + 1, size - 1);
    return 0;
  }
  FUZZ_CHECK(unpack(bytes(data, data + size), output.data(), output.size()) <= 0);
  return 0;
}
