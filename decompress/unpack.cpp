#include "decompress/unpack.h"

// Z_SOLO keeps zlib.h from pulling in hosted headers; ZLIB_CONST makes
// next_in a pointer to const. Neither changes the z_stream layout.
#define Z_SOLO
#define ZLIB_CONST
#include <zlib.h>

#include "console/log.h"
#include "decompress/heap.h"
#include "lib/string.h"

namespace {

constexpr uint8_t GZIP_ID1 = 0x1f;
constexpr uint8_t GZIP_ID2 = 0x8b;
constexpr uint8_t GZIP_CM_DEFLATE = 8;
constexpr int64_t GZIP_FIXED_HEADER_BYTES = 10;

// FLG bits. FTEXT is a hint about the content and needs no action.
constexpr uint8_t GZIP_FHCRC = 0x02;
constexpr uint8_t GZIP_FEXTRA = 0x04;
constexpr uint8_t GZIP_FNAME = 0x08;
constexpr uint8_t GZIP_FCOMMENT = 0x10;
constexpr uint8_t GZIP_FLG_RESERVED = 0xe0;

constexpr int RAW_DEFLATE_WINDOW_BITS = -15;

// zlib counts bytes in uInt; longer input and output are handed over in
// pieces of at most this many bytes.
constexpr uint64_t ZLIB_CHUNK_MAX = static_cast<uInt>(~0u);

// zlib's own allocations (its state, then its history window) are carved out
// of the workspace block; the record sits at the workspace's start.
struct inflate_workspace {
  uint64_t used;
  uint64_t size;
};

constexpr uint64_t WORKSPACE_HEADER_BYTES =
    (sizeof(inflate_workspace) + (BUMP_ALIGNMENT - 1)) & ~(BUMP_ALIGNMENT - 1);

voidpf workspace_alloc(voidpf opaque, uInt items, uInt size) {
  auto *workspace = static_cast<inflate_workspace *>(opaque);
  const uint64_t bytes = static_cast<uint64_t>(items) * size;  // cannot overflow: both are 32-bit
  const uint64_t start = (workspace->used + (BUMP_ALIGNMENT - 1)) & ~(BUMP_ALIGNMENT - 1);
  if (start > workspace->size || bytes > workspace->size - start) return Z_NULL;
  workspace->used = start + bytes;
  return reinterpret_cast<uint8_t *>(workspace) + start;
}

// The workspace goes back to the heap as a whole when the unpacker is done.
void workspace_free(voidpf opaque, voidpf block) {
  (void)opaque;
  (void)block;
}

// Consumes one byte of header input; false when none is left.
bool take_header_byte(const uint8_t **next, uint64_t *left, uint8_t *byte) {
  if (*left == 0) return false;
  *byte = **next;
  *next += 1;
  *left -= 1;
  return true;
}

bool skip_header_bytes(const uint8_t **next, uint64_t *left, uint64_t count) {
  if (*left < count) return false;
  *next += count;
  *left -= count;
  return true;
}

// Skips a zero-terminated header field, its zero byte included.
bool skip_header_text(const uint8_t **next, uint64_t *left) {
  uint8_t byte = 0;
  do {
    if (!take_header_byte(next, left, &byte)) return false;
  } while (byte != 0);
  return true;
}

// Skips the optional fields that FLG announces, in the order in which a
// member carries them. The header CRC is skipped unchecked, like the
// trailer's. False when the input ends inside them or a reserved bit is set.
bool skip_optional_header_fields(uint8_t flags, const uint8_t **next, uint64_t *left) {
  if ((flags & GZIP_FLG_RESERVED) != 0) return false;
  if ((flags & GZIP_FEXTRA) != 0) {
    uint8_t low = 0;
    uint8_t high = 0;
    if (!take_header_byte(next, left, &low) || !take_header_byte(next, left, &high)) return false;
    if (!skip_header_bytes(next, left, static_cast<uint64_t>(low) | (static_cast<uint64_t>(high) << 8))) {
      return false;
    }
  }
  if ((flags & GZIP_FNAME) != 0 && !skip_header_text(next, left)) return false;
  if ((flags & GZIP_FCOMMENT) != 0 && !skip_header_text(next, left)) return false;
  if ((flags & GZIP_FHCRC) != 0 && !skip_header_bytes(next, left, 2)) return false;
  return true;
}

uInt next_chunk(uint64_t *left) {
  const uint64_t chunk = *left < ZLIB_CHUNK_MAX ? *left : ZLIB_CHUNK_MAX;
  *left -= chunk;
  return static_cast<uInt>(chunk);
}

// Runs inflate over the whole DEFLATE data. The stream is set up.
int inflate_all(z_stream *stream, const uint8_t *input, uint64_t input_left, uint64_t room_left) {
  for (;;) {
    if (stream->avail_in == 0) {
      if (input_left == 0) {
        // The refill never supplies bytes; its answer only confirms the end.
        // It is not asked to write: const_cast merely meets its signature.
        (void)end_of_input_refill(const_cast<uint8_t *>(input), INPUT_REFILL_ROOM);
        report_decompressor_error("read error");
        return -1;
      }
      stream->avail_in = next_chunk(&input_left);
    }
    if (stream->avail_out == 0) stream->avail_out = next_chunk(&room_left);
    // With no room left, inflate answers Z_BUF_ERROR unless the stream ends.
    const int answer = inflate(stream, Z_NO_FLUSH);
    if (answer == Z_STREAM_END) return 0;
    if (answer != Z_OK) {
      report_decompressor_error("uncompression error");
      return -1;
    }
  }
}

// Everything after the two heap blocks are taken; the caller releases them.
int unpack_with_stream(z_stream *stream, const uint8_t *input, int64_t input_length, uint8_t *output,
                       uint64_t room) {
  if (input_length == 0) input_length = end_of_input_refill(const_cast<uint8_t *>(input), INPUT_REFILL_ROOM);
  if (input_length < GZIP_FIXED_HEADER_BYTES || input[0] != GZIP_ID1 || input[1] != GZIP_ID2 ||
      input[2] != GZIP_CM_DEFLATE) {
    report_decompressor_error("Not a gzip file");
    return -1;
  }
  const uint8_t flags = input[3];
  const uint8_t *next = input + GZIP_FIXED_HEADER_BYTES;
  uint64_t input_left = static_cast<uint64_t>(input_length - GZIP_FIXED_HEADER_BYTES);
  if (!skip_optional_header_fields(flags, &next, &input_left)) {
    report_decompressor_error("header error");
    return -1;
  }

  stream->next_in = next;
  stream->avail_in = next_chunk(&input_left);
  stream->next_out = output;
  stream->avail_out = next_chunk(&room);
  const int init = inflateInit2(stream, RAW_DEFLATE_WINDOW_BITS);
  if (init != Z_OK) return init;
  const int result = inflate_all(stream, input, input_left, room);
  // Gives zlib's state and window back to the workspace.
  (void)inflateEnd(stream);
  return result;
}

}  // namespace

int64_t end_of_input_refill(uint8_t *buffer, int64_t room) {
  (void)buffer;
  (void)room;
  return -1;
}

void report_decompressor_error(const char *text) {
  (void)log_printf(LOG_ERROR "ERROR: EFI decompressor: %s\n", text);
}

int unpack_gzip_buffer(const uint8_t *input, int64_t input_length, uint8_t *output, uint64_t capacity) {
  const uint64_t room = capacity != 0 ? capacity : ~uint64_t{0} - reinterpret_cast<uint64_t>(output);
  if (output == nullptr) {
    report_decompressor_error("Out of memory while allocating output buffer");
    return -1;
  }
  auto *stream = static_cast<z_stream *>(bump_alloc(static_cast<int32_t>(sizeof(z_stream))));
  if (stream == nullptr) {
    report_decompressor_error("Out of memory while allocating z_stream");
    return -1;
  }
  auto *workspace = static_cast<inflate_workspace *>(bump_alloc(INFLATE_WORKSPACE_BYTES));
  if (workspace == nullptr) {
    report_decompressor_error("Out of memory while allocating workspace");
    bump_release(stream);
    return -1;
  }
  // Heap blocks may hold what an earlier user left there.
  mem_fill(stream, 0, sizeof(z_stream));
  workspace->used = WORKSPACE_HEADER_BYTES;
  workspace->size = static_cast<uint64_t>(INFLATE_WORKSPACE_BYTES);
  stream->zalloc = workspace_alloc;
  stream->zfree = workspace_free;
  stream->opaque = workspace;

  const int result = unpack_with_stream(stream, input, input_length, output, room);
  bump_release(workspace);
  bump_release(stream);
  return result;
}
