/*
 * Tests the string and UTF-16 helpers. text_to_u64 is run over a table checking both the value and
 * how many bytes it took, and on exactly sized heap copies so that a read past the NUL is
 * reported. The whitespace class is checked against its listed bytes for all 256 values, followed
 * by skip_whitespace and text_starts_with. The surrogate and UTF-8 length helpers are checked at
 * compile time, and utf16_unit_at's byte order at run time.
 */
#include "lib/string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/utf16.h"
#include "tests/support/escaped.h"

namespace {

using test_text::escaped;

struct number_case {
  const char *text;
  unsigned base;
  uint64_t value;
  // Must equal end minus text after the call.
  size_t end_offset;  // bytes taken
};

void PrintTo(const number_case &c, std::ostream *out) { *out << "'" + escaped(c.text) + "' base " + std::to_string(c.base); }

// What the graphics grammar relies on: no whitespace, no sign, base 0 rules,
// wrapping modulo 2^64, and the end cursor.
constexpr number_case NUMBER_CASES[] = {
    {"", 0, 0, 0},
    {"0", 0, 0, 1},
    {"10", 0, 10, 2},
    {"010", 0, 8, 3},
    {"08", 0, 0, 1},
    {"0x10", 0, 16, 4},
    {"0X1f", 0, 31, 4},
    {"0xABCDEF", 0, 0xabcdef, 8},
    {"0x", 0, 0, 1},
    {"0xg", 0, 0, 1},
    {"0X,", 0, 0, 1},
    {"1A", 0, 1, 1},
    {" 1", 0, 0, 0},
    {"\t1", 10, 0, 0},
    {"-1", 0, 0, 0},
    {"+1", 10, 0, 0},
    {"abc", 10, 0, 0},
    {"123abc", 10, 123, 3},
    {"0800", 10, 800, 4},
    {"0x1", 10, 0, 1},
    {"4294967297", 10, 4294967297ull, 10},
    {"18446744073709551615", 10, 18446744073709551615ull, 20},
    {"18446744073709551616", 10, 0, 20},
    {"99999999999999999999", 10, 7766279631452241919ull, 20},
    {"ffffffffffffffffff", 16, 0xffffffffffffffffull, 18},
    {"fF", 16, 255, 2},
    {"7", 8, 7, 1},
    {"8", 8, 0, 0},
    {"1x", 10, 1, 1},
};

class TextToU64Test : public testing::TestWithParam<number_case> {};

// For example "08" in base 0 takes only the "0": value 0, offset 1; "0x" likewise takes one byte,
// as no hex digit follows.
TEST_P(TextToU64Test, ReadsValueAndEndCursor) {
  const number_case &c = GetParam();
  const char *end = nullptr;
  EXPECT_EQ(text_to_u64(c.text, &end, c.base), c.value) << '"' << c.text << "\" base " << c.base;
  EXPECT_EQ(static_cast<size_t>(end - c.text), c.end_offset) << '"' << c.text << "\" base " << c.base;
}

INSTANTIATE_TEST_SUITE_P(Table, TextToU64Test, testing::ValuesIn(NUMBER_CASES));

// A null end pointer still yields the value: 0x20 is 32.
TEST(TextToU64Test, NullEndCursor_StillReadsValue) { EXPECT_EQ(text_to_u64("0x20", nullptr, 0), 32u); }

TEST(TextToU64Test, NumberAtEndOfExactBuffer_ReadsNothingBehindNul) {
  // Heap block of exactly the text: ASan reports any read past its NUL.
  for (const char *text : {"0", "0x", "12", "0x1f"}) {
    const size_t size = std::strlen(text) + 1;
    auto *block = new char[size];
    std::memcpy(block, text, size);
    const char *end = nullptr;
    (void)text_to_u64(block, &end, 0);
    // The end may rest on the NUL but never beyond it; for "0x" it is block + 1.
    EXPECT_LE(end, block + size - 1);
    delete[] block;
  }
}

TEST(CommandLineWhitespaceTest, ClassIsExactlyTheListedBytes) {
  const unsigned char *first = COMMAND_LINE_WHITESPACE;
  const unsigned char *last = first + sizeof(COMMAND_LINE_WHITESPACE);
  // Every byte value is checked, so a byte the class accepts but the list lacks, or the reverse,
  // is reported.
  for (unsigned byte = 0; byte < 256; ++byte) {
    const bool listed = std::find(first, last, static_cast<unsigned char>(byte)) != last;
    EXPECT_EQ(is_command_line_whitespace(static_cast<unsigned char>(byte)), listed) << "byte " << byte;
  }
}
// The seven bytes are those skipped in the next test: tab, LF, VT, FF, CR, space and 0xa0.
static_assert(sizeof(COMMAND_LINE_WHITESPACE) == 7);

TEST(SkipWhitespaceTest, SkipsEveryClassByteIncludingA0) {
  const std::string text = "\t\n\v\f\r \xa0x";
  EXPECT_EQ(skip_whitespace(text.c_str()), text.c_str() + 7);
}

TEST(SkipWhitespaceTest, StopsAtNulAndAtOtherBytes) {
  const char *blanks = "  ";
  EXPECT_EQ(skip_whitespace(blanks), blanks + 2);
  // 0x85, 0x1c, 0x08 and 0xc2 are outside the class, so the cursor stays put.
  for (const char *text : {"\x85", "\x1c", "\x08", "\xc2", "a"}) EXPECT_EQ(skip_whitespace(text), text);
}

struct prefix_case {
  const char *text;
  const char *word;
  bool starts;
};

// An empty word matches any text, and a text shorter than the word never matches.
constexpr prefix_case PREFIX_CASES[] = {
    {"efifb:list", "efifb:", true}, {"efifb", "efifb:", false}, {"", "", true},   {"abc", "", true},
    {"", "a", false},               {"EFIFB:", "efifb:", false}, {"ab", "abc", false}, {"abc", "abc", true},
};

TEST(TextStartsWithTest, ComparesWholeWordByteForByte) {
  for (const prefix_case &c : PREFIX_CASES) {
    const std::string source = c.text;
    const std::vector<char> text(source.c_str(), source.c_str() + source.size() + 1);
    EXPECT_EQ(text_starts_with(text.data(), c.word), c.starts) << '"' << c.text << "\" / \"" << c.word << '"';
  }
}

// High surrogates are 0xd800 to 0xdbff and low ones 0xdc00 to 0xdfff.
static_assert(is_high_surrogate(0xd800) && is_high_surrogate(0xdbff) && !is_high_surrogate(0xdc00));
static_assert(is_low_surrogate(0xdc00) && is_low_surrogate(0xdfff) && !is_low_surrogate(0xdbff));
// 0x1d800 is not a high surrogate, so values above 16 bits are not cut down to their low bits.
static_assert(!is_high_surrogate(0x1d800) && !is_surrogate(0xe000) && is_surrogate(0xd800) && is_surrogate(0xdfff));
// 0x10000 + ((0xd83d - 0xd800) << 10) + (0xde00 - 0xdc00) = 0x10000 + 0xf400 + 0x200 = 0x1f600.
static_assert(combine_surrogates(0xd83d, 0xde00) == 0x1f600);
static_assert(combine_surrogates(0xd800, 0xdc00) == 0x10000 && combine_surrogates(0xdbff, 0xdfff) == 0x10ffff);
static_assert(high_surrogate_of(0x1f600) == 0xd83d && low_surrogate_of(0x1f600) == 0xde00);
// The boundaries where the UTF-8 length grows: 0x80, 0x800 and 0x10000.
static_assert(utf8_bytes_of(0x7f) == 1 && utf8_bytes_of(0x80) == 2 && utf8_bytes_of(0x7ff) == 2);
static_assert(utf8_bytes_of(0x800) == 3 && utf8_bytes_of(0xffff) == 3 && utf8_bytes_of(0x10000) == 4);

// The index counts units, reading bytes 2i and 2i+1 with the low byte first; bytes + 1 shows an
// odd address is accepted.
TEST(Utf16UnitAtTest, LittleEndianAtEveryOffset) {
  const unsigned char bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(utf16_unit_at(bytes, 0), 0x2211u);
  EXPECT_EQ(utf16_unit_at(bytes, 1), 0x4433u);
  EXPECT_EQ(utf16_unit_at(bytes + 1, 0), 0x3322u);
  EXPECT_EQ(utf16_unit_at(bytes + 1, 1), 0x5544u);
}

}  // namespace
