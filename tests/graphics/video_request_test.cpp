/*
 * Runs the efifb item grammar on texts and checks the record it leaves behind. Each row of
 * GRAMMAR_CASES starts from SENTINEL, goes through read_efifb_items on an exactly sized copy, and
 * is compared field by field with the row's expected record; the text must come back unchanged.
 * The remaining tests pin the record's state once a fake firmware is built and the cursor rules of
 * read_resolution_item. Each test builds its own fake::firmware before touching
 * video_mode_request.
 */
#include "graphics/video_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

// Field-by-field equality, so EXPECT_EQ can compare whole records.
bool operator==(const video_request_record &a, const video_request_record &b) {
  return a.request_kind == b.request_kind && a.mode_number_or_width == b.mode_number_or_width &&
         a.requested_height == b.requested_height && a.pixel_order == b.pixel_order &&
         a.requested_depth == b.requested_depth;
}

// Depth goes through unsigned so the uint8_t prints as a number, not a character.
std::ostream &operator<<(std::ostream &out, const video_request_record &r) {
  return out << "{kind " << r.request_kind << ", " << r.mode_number_or_width << ", " << r.requested_height
             << ", order " << r.pixel_order << ", depth " << unsigned(r.requested_depth) << "}";
}

#include "tests/support/escaped.h"

namespace {

using test_text::escaped;

// Every field holds a value no item writes, so a field an item leaves alone
// shows up as unchanged.
constexpr video_request_record SENTINEL = {77, 0xdeadbeef, 0xcafef00d, 55, 0x5a};
// Short names for the sentinel fields, used in expected rows for fields the item must leave alone.
constexpr uint32_t W = SENTINEL.mode_number_or_width;
constexpr uint32_t H = SENTINEL.requested_height;
constexpr int32_t O = SENTINEL.pixel_order;
constexpr uint8_t D = SENTINEL.requested_depth;

// A grammar text and the record read_efifb_items must produce from it, starting from SENTINEL.
struct grammar_case {
  const char *text;
  video_request_record expected;
};

// Names each parameter in test output by its escaped text.
void PrintTo(const grammar_case &c, std::ostream *out) { *out << "'" + escaped(c.text) + "'"; }

// Widths and modes keep only the low 32 bits and depths the low 8: "mode=4294967297" is 2^32 + 1,
// giving 1; "4294968320x768" is 2^32 + 1024, giving width 1024; "1024x768-288" gives depth 288 -
// 256 = 32. "0x0" is a resolution, since hex is read only after "mode=". A mode item writes only
// kind and width, so "1024x768-32,mode=2" keeps height 768 and depth 32.
constexpr grammar_case GRAMMAR_CASES[] = {
    {"", SENTINEL},
    {"mode=", {VIDEO_REQUEST_MODE, 0, H, O, D}},
    {"mode=,", {VIDEO_REQUEST_MODE, 0, H, O, D}},
    {"mode=,auto", {VIDEO_REQUEST_AUTO, 0, H, O, D}},
    {"mode=0x10", {VIDEO_REQUEST_MODE, 16, H, O, D}},
    {"mode=010", {VIDEO_REQUEST_MODE, 8, H, O, D}},
    {"mode=10", {VIDEO_REQUEST_MODE, 10, H, O, D}},
    {"mode=0xffffffff", {VIDEO_REQUEST_MODE, 0xffffffff, H, O, D}},
    {"mode=4294967297", {VIDEO_REQUEST_MODE, 1, H, O, D}},
    {"mode=18446744073709551617", {VIDEO_REQUEST_MODE, 1, H, O, D}},
    {"mode=08", SENTINEL},
    {"mode=0x", SENTINEL},
    {"mode= 1", SENTINEL},
    {"mode=-1", SENTINEL},
    {"mode=+1", SENTINEL},
    {"mode=1x", SENTINEL},
    {"Mode=1", SENTINEL},
    {"mode", SENTINEL},
    {"1024x768", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 0}},
    {"1024x768-bgr", {VIDEO_REQUEST_RESOLUTION, 1024, 768, 1, 0}},
    {"1024x768-rgb", {VIDEO_REQUEST_RESOLUTION, 1024, 768, 0, 0}},
    {"1024x768-16", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 16}},
    {"1024x768-0", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 0}},
    {"1024x768-256", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 0}},
    {"1024x768-288", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 32}},
    {"0800x0600", {VIDEO_REQUEST_RESOLUTION, 800, 600, -1, 0}},
    {"4294968320x768", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 0}},
    {"0x0", {VIDEO_REQUEST_RESOLUTION, 0, 0, -1, 0}},
    {"1024X768", SENTINEL},
    {"x768", SENTINEL},
    {"1024x", SENTINEL},
    {"1024x768-", SENTINEL},
    {"1024x768-rgb16", SENTINEL},
    {"1024x768-16-rgb", SENTINEL},
    {"1024x768-RGB", SENTINEL},
    {"+1024x768", SENTINEL},
    {"-1024x768", SENTINEL},
    {"1024x768 ", SENTINEL},
    {"1024x-768", SENTINEL},
    {"1024xx768", SENTINEL},
    {"1024x0x10", SENTINEL},
    {"auto", {VIDEO_REQUEST_AUTO, W, H, O, D}},
    {"list", {VIDEO_REQUEST_LIST, W, H, O, D}},
    {"AUTO", SENTINEL},
    {"auto2", SENTINEL},
    {"listing", SENTINEL},
    {"aut", SENTINEL},
    {",,auto,", {VIDEO_REQUEST_AUTO, W, H, O, D}},
    {",,,", SENTINEL},
    {"auto,list", {VIDEO_REQUEST_LIST, W, H, O, D}},
    {"list,1024x768", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 0}},
    {"1024x768,bogus", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 0}},
    {"bogus,1024x768-bgr,", {VIDEO_REQUEST_RESOLUTION, 1024, 768, 1, 0}},
    {"1024x768-32,mode=2", {VIDEO_REQUEST_MODE, 2, 768, -1, 32}},
    {"mode=2,1024x768-32,auto", {VIDEO_REQUEST_AUTO, 1024, 768, -1, 32}},
    {"640x480-rgb,list", {VIDEO_REQUEST_LIST, 640, 480, 0, 0}},
};

// Gives every table row its own fake firmware.
class ReadEfifbItemsTest : public testing::TestWithParam<grammar_case> {
 protected:
  fake::firmware fw;
};

TEST_P(ReadEfifbItemsTest, RecordsLastRecognisedItem) {
  const grammar_case &c = GetParam();
  const std::string source = c.text;
  // Exactly sized and read-only to the grammar: ASan reports a read past the NUL.
  const std::vector<char> text(source.c_str(), source.c_str() + source.size() + 1);
  // Starting from the sentinel shows which fields the items wrote.
  video_mode_request = SENTINEL;
  read_efifb_items(text.data());
  EXPECT_EQ(video_mode_request, c.expected) << '"' << c.text << '"';
  // The grammar must not write into the text it reads.
  EXPECT_EQ(std::string(text.data()), source);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadEfifbItemsTest, testing::ValuesIn(GRAMMAR_CASES));

// Expects the record to read NONE and all zeros once a fake firmware is built.
TEST(VideoRequestTest, AtLoad_RequestIsNoneAndZero) {
  fake::firmware fw;
  EXPECT_EQ(video_mode_request, (video_request_record{VIDEO_REQUEST_NONE, 0, 0, 0, 0}));
}

// The empty mode value sets width 0, and "auto" writes only the kind, so the 0 stays.
TEST(VideoRequestTest, ModeOfEmptyValue_LeavesWidthZeroAfterAuto) {
  fake::firmware fw;
  read_efifb_items("mode=,auto");
  EXPECT_EQ(video_mode_request.request_kind, VIDEO_REQUEST_AUTO);
  EXPECT_EQ(video_mode_request.mode_number_or_width, 0u);
}

// The item "800x600-24" is 10 bytes with its comma at offset 10, so next lands on 11, the start of
// "auto".
TEST(ReadResolutionItemTest, Success_MovesCursorBehindComma) {
  fake::firmware fw;
  const char *text = "800x600-24,auto";
  const char *next = nullptr;
  ASSERT_TRUE(read_resolution_item(text, &next));
  EXPECT_EQ(next, text + 11);
  EXPECT_EQ(video_mode_request, (video_request_record{VIDEO_REQUEST_RESOLUTION, 800, 600, -1, 24}));
}

// "800x600-bgr" is 11 bytes, so next stops on its NUL at offset 11.
TEST(ReadResolutionItemTest, SuccessAtEnd_LeavesCursorOnNul) {
  fake::firmware fw;
  const char *text = "800x600-bgr";
  const char *next = nullptr;
  ASSERT_TRUE(read_resolution_item(text, &next));
  EXPECT_EQ(next, text + 11);
}

TEST(ReadResolutionItemTest, Failure_WritesNeitherRecordNorCursor) {
  fake::firmware fw;
  for (const char *text : {"800x600-", "800x600 ", "800X600", "", "x", "800x600-bgrx", "800x600-24-"}) {
    video_mode_request = SENTINEL;
    // A static marker has one fixed address, so any write to next shows as a changed pointer.
    static const char marker = '\0';
    const char *next = &marker;
    EXPECT_FALSE(read_resolution_item(text, &next)) << text;
    EXPECT_EQ(next, &marker) << text;
    EXPECT_EQ(video_mode_request, SENTINEL) << text;
  }
}

}  // namespace
