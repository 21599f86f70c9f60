// The gzip payload unpacker: reads the member's framing itself and lets zlib's
// raw inflate write the kernel straight into the caller's block. All of the
// decoder's memory comes from decompressor_heap, which is empty again on
// every return.
#pragma once

#include <stdint.h>

// Size of the heap block that holds zlib's state and its 32 KiB history
// window (about 40 KiB with the zlib we link), with room to spare.
inline constexpr int32_t INFLATE_WORKSPACE_BYTES = 64 * 1024;

// Room that the unpacker offers end_of_input_refill.
inline constexpr int64_t INPUT_REFILL_ROOM = 16384;

// Inflates the payload at compressed_image_start (input_length bytes; 0 asks
// end_of_input_refill) into output. capacity 0 means room up to the end of the
// address space. Returns 0 when the DEFLATE stream ended, -1 after a failure
// it has reported through report_decompressor_error, or zlib's own negative
// answer (unreported) when the decoder cannot be set up. The trailer's CRC-32
// and ISIZE are not checked. On failure output may hold partial data.
[[nodiscard]] int unpack_gzip_member(int64_t input_length, uint8_t *output, uint64_t capacity);

// unpack_gzip_member over any member: the same framing, results and messages,
// with input in place of compressed_image_start.
[[nodiscard]] int unpack_gzip_buffer(const uint8_t *input, int64_t input_length, uint8_t *output,
                                     uint64_t capacity);

// The unpacker's input refill. The whole member is handed over at once, so no
// more input ever exists: it places nothing in buffer and returns -1.
[[nodiscard]] int64_t end_of_input_refill(uint8_t *buffer, int64_t room);

// Prints "ERROR: EFI decompressor: <text>" at error level.
void report_decompressor_error(const char *text);
