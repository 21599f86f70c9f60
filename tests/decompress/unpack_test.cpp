/*
 * Tests unpack_gzip_buffer and unpack_gzip_member, using members built with zlib's raw deflate and
 * framed here byte by byte, plus the stored test payload. Each test owns a fake firmware that
 * records console output, so a failure is checked by the exact error line it prints. The fixture
 * calls decompressor_heap_set_bounds before each test, and most tests end by checking that the
 * bump heap has no live block and its next pointer is back at the start. Two parameter tables list
 * members that must decode and inputs that must fail with a named reason. The remaining tests
 * cover output capacity, refused allocations and the severity filter.
 */
#include "decompress/unpack.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "console/log.h"
#include "decompress/heap.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/support/test_payload.h"

namespace {

using bytes = std::vector<uint8_t>;

// gzip FLG bits, placed in header byte 3 by gzip_member and valid_header.
constexpr uint8_t FTEXT = 0x01;
constexpr uint8_t FHCRC = 0x02;
constexpr uint8_t FEXTRA = 0x04;
constexpr uint8_t FNAME = 0x08;
constexpr uint8_t FCOMMENT = 0x10;

// The whole line report_decompressor_error prints, prefix and CRLF included, as the last test in
// the file shows.
std::string reported(const std::string &text) { return "EFI stub: ERROR: EFI decompressor: " + text + "\r\n"; }

// 200000 bytes is well past the 32 KiB deflate window, so back-references reach far. Byte i is
// (i*31) ^ (i>>7), with 0x5a also mixed in at every 251st index. For example, i=0 gives 0x5a and
// i=1 gives 31.
bytes sample_image() {
  bytes data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 31) ^ (i >> 7) ^ (i % 251 == 0 ? 0x5a : 0));
  return data;
}

// windowBits -15 makes deflate emit bare deflate data with no zlib or gzip wrapper, so the gzip
// framing comes only from gzip_member. deflateBound covers a single Z_FINISH call, which is why
// Z_STREAM_END is expected at once.
bytes deflate_raw(const bytes &data) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  bytes out(deflateBound(&s, data.size()));
  s.next_in = const_cast<Bytef *>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// gzip stores both trailer words, CRC-32 and ISIZE, little-endian.
void append_le32(bytes &out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A gzip member: the fixed header with flags, then optional fields (already
// encoded by the caller), the deflate data and the trailer.
bytes gzip_member(uint8_t flags, const bytes &optional_fields, const bytes &deflate_data, uint32_t crc,
                  uint32_t isize) {
  // MTIME and XFL are zero. The caller's optional fields must already match the flag bits, because
  // nothing here checks them.
  bytes out = {0x1f, 0x8b, 8, flags, 0, 0, 0, 0, 0, 3};
  out.insert(out.end(), optional_fields.begin(), optional_fields.end());
  out.insert(out.end(), deflate_data.begin(), deflate_data.end());
  append_le32(out, crc);
  append_le32(out, isize);
  return out;
}

// crc32 started from 0 gives the plain CRC-32 of the data, the value a gzip trailer holds.
uint32_t crc_of(const bytes &data) {
  return static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

// A correct member: its CRC and ISIZE both match the image.
bytes member_of(const bytes &image, uint8_t flags = 0, const bytes &optional_fields = {}) {
  return gzip_member(flags, optional_fields, deflate_raw(image), crc_of(image), static_cast<uint32_t>(image.size()));
}

// A NUL-terminated FNAME or FCOMMENT field. For example, "" yields the single byte 0.
bytes text_field(const char *text) {
  bytes out(text, text + std::strlen(text));
  out.push_back(0);
  return out;
}

class UnpackTest : public testing::Test {
 protected:
  // Tests that shrink bump_limit do so inside the test body, after this call.
  void SetUp() override { decompressor_heap_set_bounds(); }

  // Empty again after a call that used it: no live block, next free byte at
  // the heap's start.
  void expect_heap_empty_and_reset() {
    EXPECT_EQ(bump_live_blocks, 0);
    EXPECT_EQ(bump_next, bump_start);
  }

  // The capacity is the vector's size, so the whole output vector is the room allowed.
  int unpack(const bytes &member, bytes &output) {
    return unpack_gzip_buffer(member.data(), static_cast<int64_t>(member.size()), output.data(), output.size());
  }

  // Created fresh with each fixture, so console_text sees only what this test printed.
  fake::firmware fw_;
};

// unpack_gzip_member decodes the image at compressed_image_start, which needs FLG 0. The 0xcc
// bytes past the expected size must survive the call.
TEST_F(UnpackTest, ImagePayload_InflatesWholeImageQuietlyAndEmptiesHeap) {
  const size_t expected = test_payload::expected_bytes();
  ASSERT_GT(expected, 0u);
  EXPECT_EQ(compressed_image_start[3], 0) << "payload must have FLG 0";
  bytes output(expected + 4096, 0xcc);  // room beyond the image, to catch stray writes
  EXPECT_EQ(unpack_gzip_member(static_cast<int64_t>(test_payload::compressed_bytes()), output.data(), output.size()),
            0);
  EXPECT_EQ(std::memcmp(output.data(), test_payload_expected_start, expected), 0);
  EXPECT_TRUE(std::all_of(output.begin() + static_cast<ptrdiff_t>(expected), output.end(),
                          [](uint8_t b) { return b == 0xcc; }))
      << "wrote past the decoded size";
  EXPECT_EQ(fw_.console_text(), "");
  expect_heap_empty_and_reset();
}

// The second run proves the heap was left reset by the first one.
TEST_F(UnpackTest, ImagePayloadTwice_SecondRunStartsFromEmptyHeap) {
  bytes output(test_payload::expected_bytes());
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(unpack_gzip_member(static_cast<int64_t>(test_payload::compressed_bytes()), output.data(), output.size()),
              0);
    expect_heap_empty_and_reset();
  }
  EXPECT_EQ(std::memcmp(output.data(), test_payload_expected_start, output.size()), 0);
}

// A capacity of 0 means no limit, so an output of exactly the image's size is enough here.
TEST_F(UnpackTest, CapacityZero_MeansRoomToEndOfAddressSpace) {
  bytes output(test_payload::expected_bytes());
  EXPECT_EQ(unpack_gzip_member(static_cast<int64_t>(test_payload::compressed_bytes()), output.data(), 0), 0);
  EXPECT_EQ(std::memcmp(output.data(), test_payload_expected_start, output.size()), 0);
  expect_heap_empty_and_reset();
}

// Blocks the call allocates are freed only as a count, so bump_next stays advanced while an older
// block lives. Releasing that last block then resets the heap.
TEST_F(UnpackTest, BlockLiveBeforeCall_CountRestoredAndNotReset) {
  void *held = bump_alloc(64);
  ASSERT_NE(held, nullptr);
  const uint64_t next_before = bump_next;
  bytes output(test_payload::expected_bytes());
  EXPECT_EQ(unpack_gzip_member(static_cast<int64_t>(test_payload::compressed_bytes()), output.data(), output.size()),
            0);
  EXPECT_EQ(bump_live_blocks, 1);
  EXPECT_GT(bump_next, next_before);  // its blocks are not given back one by one
  bump_release(held);
  expect_heap_empty_and_reset();
}

// Members that decode: optional header fields are skipped, the trailer is
// never checked, and input behind the member is left unread.
struct good_case {
  const char *name;
  uint8_t flags;
  bytes optional_fields;
  // The CRC's low bit is flipped.
  bool corrupt_crc;
  bool corrupt_isize;
  // This many 0x5a bytes are appended after the member.
  size_t trailing_bytes;
  // The 8 trailer bytes are cut off. Decoding stops at the final deflate block, so the trailer is
  // never read.
  bool drop_trailer;
};

// Fields appear in RFC order: XLEN, little-endian, then its bytes; then the name; then the
// comment; then the header CRC. In "Fextra", XLEN 5 is followed by 'A','B',3,0,9. In
// "AllOptionalFields", XLEN 2 "xy", then "kern\0", "c\0" and CRC bytes 0xaa 0xbb.
const good_case GOOD_CASES[] = {
    {"FlagsZero", 0, {}, false, false, 0, false},
    {"FnameAbc", FNAME, text_field("abc"), false, false, 0, false},
    {"FnameEmpty", FNAME, text_field(""), false, false, 0, false},
    {"Ftext", FTEXT, {}, false, false, 0, false},
    {"Fextra", FEXTRA, {5, 0, 'A', 'B', 3, 0, 9}, false, false, 0, false},
    {"FextraEmpty", FEXTRA, {0, 0}, false, false, 0, false},
    {"Fcomment", FCOMMENT, text_field("built today"), false, false, 0, false},
    {"Fhcrc", FHCRC, {0x12, 0x34}, false, false, 0, false},
    {"AllOptionalFields", FEXTRA | FNAME | FCOMMENT | FHCRC,
     {2, 0, 'x', 'y', 'k', 'e', 'r', 'n', 0, 'c', 0, 0xaa, 0xbb}, false, false, 0, false},
    {"WrongCrc", 0, {}, true, false, 0, false},
    {"WrongIsize", 0, {}, false, true, 0, false},
    {"TrailingBytes", 0, {}, false, false, 37, false},
    {"NoTrailer", 0, {}, false, false, 0, true},
};

class UnpackGoodTest : public UnpackTest, public testing::WithParamInterface<good_case> {};

TEST_P(UnpackGoodTest, Member_ReturnsZeroQuietlyWithImage) {
  const good_case &c = GetParam();
  const bytes image = sample_image();
  bytes member = gzip_member(c.flags, c.optional_fields, deflate_raw(image),
                             crc_of(image) ^ (c.corrupt_crc ? 0x1u : 0u),
                             static_cast<uint32_t>(image.size()) + (c.corrupt_isize ? 1000u : 0u));
  if (c.drop_trailer) member.resize(member.size() - 8);
  member.insert(member.end(), c.trailing_bytes, 0x5a);
  // The spare 4096 bytes are allowed room. Only the image-sized prefix is compared.
  bytes output(image.size() + 4096);
  EXPECT_EQ(unpack(member, output), 0);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), output.begin()));
  EXPECT_EQ(fw_.console_text(), "");
  expect_heap_empty_and_reset();
}

// Each case's name becomes the test-name suffix, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Decompress, UnpackGoodTest, testing::ValuesIn(GOOD_CASES),
                         [](const testing::TestParamInfo<good_case> &info) { return info.param.name; });

// Inputs that fail with a reported reason. The heap is empty again after each.
struct bad_case {
  const char *name;
  bytes input;
  int64_t length;  // -2: the input's size
  // The text after the fixed prefix that reported() adds.
  const char *message;
};

// The same fixed header gzip_member writes.
bytes valid_header(uint8_t flags) { return {0x1f, 0x8b, 8, flags, 0, 0, 0, 0, 0, 3}; }

bytes with(bytes head, const bytes &tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Halving the member cuts the deflate data midway and drops the trailer, so input runs out while
// inflating.
bytes truncated_member() {
  bytes member = member_of(sample_image());
  member.resize(member.size() / 2);
  return member;
}

// A length under 10 cannot hold the fixed header, so it is reported as "Not a gzip file". The
// bytes 3,0 that follow the bad headers form an empty final fixed-Huffman block, so only the
// header is at fault. In "BlockTypeThree", 0x07 sets BFINAL with block type 3. In
// "StoredBlockLengthMismatch", LEN 5 is followed by NLEN 0, which is not LEN's complement.
const bad_case BAD_CASES[] = {
    {"LengthZero_RefillGivesNothing", valid_header(0), 0, "Not a gzip file"},
    {"LengthNegative", valid_header(0), -5, "Not a gzip file"},
    {"LengthNine", valid_header(0), 9, "Not a gzip file"},
    {"WrongId1", {0x1e, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0}, -2, "Not a gzip file"},
    {"WrongId2", {0x1f, 0x8c, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0}, -2, "Not a gzip file"},
    {"MethodNotDeflate", {0x1f, 0x8b, 7, 0, 0, 0, 0, 0, 0, 3, 3, 0}, -2, "Not a gzip file"},
    {"LengthTenNoDeflateData", valid_header(0), 10, "read error"},
    {"FnameUnterminated", with(valid_header(FNAME), {'a', 'b', 'c'}), -2, "header error"},
    {"FnameAtEndOfInput", valid_header(FNAME), -2, "header error"},
    {"FnameThenNothing", with(valid_header(FNAME), {'a', 'b', 'c', 0}), -2, "read error"},
    {"FextraLengthCut", with(valid_header(FEXTRA), {7}), -2, "header error"},
    {"FextraDataCut", with(valid_header(FEXTRA), {7, 0, 1, 2, 3}), -2, "header error"},
    {"FcommentUnterminated", with(valid_header(FCOMMENT), {'x'}), -2, "header error"},
    {"FhcrcCut", with(valid_header(FHCRC), {0x12}), -2, "header error"},
    {"ReservedFlagBit", with(valid_header(0x20), {3, 0}), -2, "header error"},
    {"DeflateCutShort", truncated_member(), -2, "read error"},
    {"BlockTypeThree", with(valid_header(0), {0x07, 0, 0, 0, 0, 0, 0, 0, 0}), -2, "uncompression error"},
    {"StoredBlockLengthMismatch", with(valid_header(0), {0x01, 0x05, 0x00, 0x00, 0x00, 'a'}), -2,
     "uncompression error"},
};

class UnpackBadTest : public UnpackTest, public testing::WithParamInterface<bad_case> {};

TEST_P(UnpackBadTest, Input_ReportsReasonReturnsMinusOneAndEmptiesHeap) {
  const bad_case &c = GetParam();
  bytes output(1 << 20);
  const int64_t length = c.length == -2 ? static_cast<int64_t>(c.input.size()) : c.length;
  // Every failure here returns -1, not just any negative value.
  EXPECT_EQ(unpack_gzip_buffer(c.input.data(), length, output.data(), output.size()), -1);
  EXPECT_EQ(fw_.console_text(), reported(c.message));
  expect_heap_empty_and_reset();
}

INSTANTIATE_TEST_SUITE_P(Decompress, UnpackBadTest, testing::ValuesIn(BAD_CASES),
                         [](const testing::TestParamInfo<bad_case> &info) { return info.param.name; });

TEST_F(UnpackTest, CapacityExact_ReturnsZero) {
  const bytes image = sample_image();
  const bytes member = member_of(image);
  bytes output(image.size());
  EXPECT_EQ(unpack(member, output), 0);
  EXPECT_EQ(output, image);
  EXPECT_EQ(fw_.console_text(), "");
  expect_heap_empty_and_reset();
}

// The capacity passed is one less than the vector's size, so the last byte works as a guard that a
// stray write would overwrite.
TEST_F(UnpackTest, CapacityOneByteShort_ReportsUncompressionErrorAndStaysInBounds) {
  const bytes image = sample_image();
  const bytes member = member_of(image);
  bytes output(image.size());  // the last byte is the guard
  output.back() = 0xee;
  EXPECT_EQ(unpack_gzip_buffer(member.data(), static_cast<int64_t>(member.size()), output.data(), image.size() - 1),
            -1);
  EXPECT_EQ(output.back(), 0xee);
  EXPECT_EQ(fw_.console_text(), reported("uncompression error"));
  expect_heap_empty_and_reset();
}

TEST_F(UnpackTest, ImagePayloadOneByteShort_ReportsUncompressionError) {
  bytes output(test_payload::expected_bytes());
  EXPECT_EQ(unpack_gzip_member(static_cast<int64_t>(test_payload::compressed_bytes()), output.data(),
                               output.size() - 1),
            -1);
  EXPECT_EQ(fw_.console_text(), reported("uncompression error"));
  expect_heap_empty_and_reset();
}

// The call fails before any allocation, so bump_next keeps the 0 it has straight after set_bounds.
TEST_F(UnpackTest, OutputNull_ReportsAndLeavesHeapUntouched) {
  const bytes member = member_of(sample_image());
  EXPECT_EQ(unpack_gzip_buffer(member.data(), static_cast<int64_t>(member.size()), nullptr, 1000), -1);
  EXPECT_EQ(fw_.console_text(), reported("Out of memory while allocating output buffer"));
  EXPECT_EQ(bump_live_blocks, 0);
  EXPECT_EQ(bump_next, 0u);
}

// 64 bytes cannot hold the first allocation, so the failure comes before anything is counted.
TEST_F(UnpackTest, StreamRecordRefused_ReportsAndCountsNothing) {
  bump_limit = bump_start + 64;  // smaller than a z_stream
  const bytes member = member_of(sample_image());
  bytes output(300000);
  EXPECT_EQ(unpack(member, output), -1);
  EXPECT_EQ(fw_.console_text(), reported("Out of memory while allocating z_stream"));
  EXPECT_EQ(bump_live_blocks, 0);
}

// The z_stream allocation succeeds and the workspace allocation fails. The z_stream block must
// then be released, or the heap check at the end fails.
TEST_F(UnpackTest, WorkspaceRefused_ReportsAndReleasesStreamRecord) {
  bump_limit = bump_start + 4096;  // room for the z_stream, not the workspace
  const bytes member = member_of(sample_image());
  bytes output(300000);
  EXPECT_EQ(unpack(member, output), -1);
  EXPECT_EQ(fw_.console_text(), reported("Out of memory while allocating workspace"));
  expect_heap_empty_and_reset();
}

// Length 9 still fails as a short header. Only the printing is suppressed.
TEST_F(UnpackTest, ErrorLevelFilteredOut_NothingPrintedResultUnchanged) {
  severity_threshold = SEVERITY_ERROR;  // errors no longer above the threshold
  const bytes input = valid_header(0);
  bytes output(16);
  EXPECT_EQ(unpack_gzip_buffer(input.data(), 9, output.data(), output.size()), -1);
  EXPECT_EQ(fw_.console_text(), "");
  expect_heap_empty_and_reset();
}

// Called with any room, even 0, it reports end of input and never touches the buffer.
TEST(EndOfInputRefill, AnyRoom_ReturnsMinusOneAndWritesNothing) {
  uint8_t buffer[32];
  std::memset(buffer, 0x77, sizeof buffer);
  EXPECT_EQ(end_of_input_refill(buffer, INPUT_REFILL_ROOM), -1);
  EXPECT_EQ(end_of_input_refill(buffer, 0), -1);
  for (uint8_t b : buffer) EXPECT_EQ(b, 0x77);
}

// This test is not on the fixture, so it creates its own fake to capture the line.
TEST(ReportDecompressorError, Text_PrintedAtErrorLevelWithPrefix) {
  fake::firmware fw;
  report_decompressor_error("Decompression failed");
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: EFI decompressor: Decompression failed\r\n");
}

}  // namespace
