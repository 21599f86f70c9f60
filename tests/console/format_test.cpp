/*
 * Tests format_into and format_into_va, a printf-like engine that writes into a bounded buffer and
 * returns the length of the whole output. run() formats into a buffer filled with a marker byte
 * and keeps what the storing rule says was stored. Table cases compare that text and the returned
 * count. Further tests cover small and zero-sized buffers, widths that overflow int, star
 * arguments, reusing a va_list, and decimal and radix output against the host's snprintf. They
 * also cover the digit-group and width-reading helpers and UTF-16 text at an odd address.
 */
#include "console/format.h"

#include <gtest/gtest.h>

#include <cstring>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

// These tests feed the engine formats that a printf checker rejects on purpose
// (unsupported conversions, 8-bit lengths on s and c, UTF-16 text for %ls).
#pragma clang diagnostic ignored "-Wformat"
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"
#pragma clang diagnostic ignored "-Wformat-extra-args"

namespace {

using namespace std::string_literals;

// Larger than any output in the conversion table, so no case there is cut short.
constexpr uint64_t LARGE_BUFFER = 512;

struct formatted {
  std::string text;  // stored bytes up to the final NUL (may hold NUL bytes)
  int result;
};

using format_call = std::function<int(char *, uint64_t)>;

// One byte beyond size, filled with 0x7f. The stored length is the result when it is below size,
// otherwise size - 1. For example, "hello" with result 5 keeps 5 bytes. This assumes result is
// non-negative.
formatted run(const format_call &call, uint64_t size = LARGE_BUFFER) {
  std::vector<char> buffer(size + 1, '\x7f');
  const int result = call(buffer.data(), size);
  const uint64_t stored = static_cast<uint64_t>(result) < size ? static_cast<uint64_t>(result) : size - 1;
  return {std::string(buffer.data(), stored), result};
}

// call_text is the call's arguments as source text, shown by SCOPED_TRACE when a case fails.
struct format_case {
  const char *call_text;
  format_call call;
  std::string expected;
};

// Stringizes the arguments for the trace and wraps the same arguments in a lambda that takes the
// buffer and its size.
#define FORMAT_CASE(expected, ...) \
  format_case { #__VA_ARGS__, [](char *b, uint64_t n) { return format_into(b, n, __VA_ARGS__); }, expected }

const char16_t EURO[] = u"\u20ac";
const char16_t GRINNING[] = u"\U0001F600";
// A high surrogate followed by an ordinary unit, so the pair never completes.
const char16_t LONE_HIGH_THEN_A[] = {0xD800, u'A', 0};
const char16_t LONE_HIGH[] = {0xD800, 0};
const char16_t LONE_LOW[] = {0xDC00, u'B', 0};
// A typed null, so that %s and %ls receive a pointer of the type they read.
const char *const null_text = nullptr;
const char16_t E_ACUTE[] = u"\u00e9";
const char16_t MIXED[] = u"a\u00e9\u20ac\U0001F600";

// Among the rows: %c stores only the low byte (0x141 gives 'A'). %lc writes UTF-8, a lone
// surrogate becomes U+FFFD, and 0x100e9 gives é. A null %s prints "(null)", but nothing when the
// precision is below 6. Precision on %ls counts UTF-8 bytes and drops any sequence that does not
// fit whole. The 0 flag has no effect on s and c or when a precision is given. '+' and ' ' have no
// effect on unsigned conversions.
TEST(FormatInto, ConversionTable_ProducesExpectedText) {
  const format_case cases[] = {
      // Plain text, %% and bytes passed through.
      FORMAT_CASE("hello", "hello"),
      FORMAT_CASE("100%", "100%%"),
      FORMAT_CASE("\x01" "3ab\xc3\xa9", "\x01" "3ab\xc3\xa9"),
      // Signed and unsigned decimal.
      FORMAT_CASE("-9223372036854775808", "%ld", std::numeric_limits<int64_t>::min()),
      FORMAT_CASE("18446744073709551615", "%lu", std::numeric_limits<uint64_t>::max()),
      FORMAT_CASE("-2147483648", "%d", std::numeric_limits<int>::min()),
      FORMAT_CASE("4294967295", "%u", 4294967295u),
      FORMAT_CASE("-1", "%lld", -1ll),
      FORMAT_CASE("42", "%i", 42),
      FORMAT_CASE("-0042", "%05d", -42),
      FORMAT_CASE("42   ", "%-5d", 42),
      FORMAT_CASE("42   |", "%-05d|", 42),
      FORMAT_CASE("     042", "%08.3d", 42),
      FORMAT_CASE("+5", "%+d", 5),
      FORMAT_CASE("+5", "%+ d", 5),
      FORMAT_CASE(" 5", "% d", 5),
      FORMAT_CASE(" 0042", "% 05d", 42),
      FORMAT_CASE("5", "%+u", 5u),
      FORMAT_CASE("5", "% u", 5u),
      FORMAT_CASE("5", "%#u", 5u),
      FORMAT_CASE("  7", "%3u", 7u),
      FORMAT_CASE("12345", "%3u", 12345u),
      FORMAT_CASE("0", "%u", 0u),
      FORMAT_CASE("", "%.0d", 0),
      FORMAT_CASE("+", "%+.0d", 0),
      FORMAT_CASE("   ", "%3.0d", 0),
      FORMAT_CASE("00042", "%.5d", 42),
      FORMAT_CASE("-00042", "%.5d", -42),
      // Lengths h and hh.
      FORMAT_CASE("0", "%hhu", 256),
      FORMAT_CASE("-1", "%hd", 65535),
      FORMAT_CASE("65535", "%hu", 65535),
      FORMAT_CASE("-1", "%hhd", 255),
      FORMAT_CASE("-128", "%hhd", 128),
      FORMAT_CASE("", "%.0hhu", 0),
      FORMAT_CASE("24", "%.0hhu", 24),
      // Hexadecimal and octal.
      FORMAT_CASE("ffffffffffffffff", "%llx", std::numeric_limits<uint64_t>::max()),
      FORMAT_CASE("1777777777777777777777", "%lo", std::numeric_limits<uint64_t>::max()),
      FORMAT_CASE("8000000000000009", "%lx", 0x8000000000000009ull),
      FORMAT_CASE("ABC", "%X", 0xabcu),
      FORMAT_CASE("0XABC", "%#X", 0xabcu),
      FORMAT_CASE("0", "%x", 0u),
      FORMAT_CASE("0x0", "%#x", 0u),
      FORMAT_CASE("", "%#.0x", 0u),
      FORMAT_CASE("010", "%#o", 8u),
      FORMAT_CASE("0", "%#o", 0u),
      FORMAT_CASE("010", "%#.3o", 8u),
      FORMAT_CASE("0x000000ff", "%#010x", 255u),
      FORMAT_CASE("  0xff", "%#6x", 255u),
      FORMAT_CASE("0xff  ", "%-#6x", 255u),
      // Pointers.
      FORMAT_CASE("0000000000000000", "%p", static_cast<void *>(nullptr)),
      FORMAT_CASE("0x000000000010ffff", "%#p", reinterpret_cast<void *>(0x10ffff)),
      FORMAT_CASE("10ffff", "%.4p", reinterpret_cast<void *>(0x10ffff)),
      FORMAT_CASE("00000000deadbeef", "%hp", reinterpret_cast<void *>(0xdeadbeef)),
      // Characters.
      FORMAT_CASE("\0"s, "%c", 0),
      FORMAT_CASE("A", "%c", 0x141),
      FORMAT_CASE("  x", "%3c", 'x'),
      FORMAT_CASE("x  |", "%-3c|", 'x'),
      FORMAT_CASE("  x", "%03.0c", 'x'),
      FORMAT_CASE("x", "%hhc", 'x'),
      FORMAT_CASE("", "%lc", 0),
      FORMAT_CASE("\xe2\x82\xac ", "%-4lc", 0x20ac),
      FORMAT_CASE("\xe2\x82\xac", "%.1lc", 0x20ac),
      FORMAT_CASE("\xef\xbf\xbd", "%lc", 0xd800),
      FORMAT_CASE("\xc3\xa9", "%lc", 0x100e9),
      // 8-bit strings.
      FORMAT_CASE("abc", "%.3s", "abcdef"),
      FORMAT_CASE("   ab", "%5s", "ab"),
      FORMAT_CASE("   ab", "%05s", "ab"),
      FORMAT_CASE("ab   |", "%-5s|", "ab"),
      FORMAT_CASE("abc", "%hs", "abc"),
      FORMAT_CASE("abc", "%lls", "abc"),
      FORMAT_CASE("(null)", "%s", null_text),
      FORMAT_CASE("", "%.5s", null_text),
      FORMAT_CASE("(null)", "%.6s", null_text),
      FORMAT_CASE("  (null)", "%8s", null_text),
      FORMAT_CASE("(null)", "%ls", null_text),
      FORMAT_CASE("", "%.5ls", null_text),
      // UTF-16 strings.
      FORMAT_CASE("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "%ls", MIXED),
      FORMAT_CASE("", "%.2ls", EURO),
      FORMAT_CASE("\xe2\x82\xac", "%.3ls", EURO),
      FORMAT_CASE("", "%.3ls", GRINNING),
      FORMAT_CASE("\xf0\x9f\x98\x80", "%.4ls", GRINNING),
      FORMAT_CASE("\xef\xbf\xbd" "A", "%ls", LONE_HIGH_THEN_A),
      FORMAT_CASE("", "%.3ls", LONE_HIGH),
      FORMAT_CASE("\xef\xbf\xbd", "%.4ls", LONE_HIGH),
      FORMAT_CASE("\xef\xbf\xbd" "B", "%ls", LONE_LOW),
      FORMAT_CASE("a\xc3\xa9", "%.5ls", MIXED),
      FORMAT_CASE("   \xc3\xa9", "%5ls", E_ACUTE),
      FORMAT_CASE("\xc3\xa9   |", "%-5ls|", E_ACUTE),
      FORMAT_CASE("abc", "%.*ls", 3, u"abcdef"),
      // Width and precision from arguments.
      FORMAT_CASE("42   ", "%*d", -5, 42),
      FORMAT_CASE("   42", "%*d", 5, 42),
      FORMAT_CASE("7", "%.*d", -1, 7),
      FORMAT_CASE("007", "%.*d", 3, 7),
      FORMAT_CASE("  007", "%*.*d", 5, 3, 7),
      FORMAT_CASE("5", "%4294967297d", 5),
      // Unsupported conversions end the output.
      FORMAT_CASE("ab", "ab%zucd", 5),
      FORMAT_CASE("", "%5%"),
      FORMAT_CASE("x", "x%"),
      FORMAT_CASE("1", "%d%q%d", 1, 2),
      FORMAT_CASE("a", "a%-08.3l"),
      FORMAT_CASE("", "%Lf", 1.0),
  };
  // The expected count is the size of expected, so "%c" with 0 counts its NUL byte as 1. An
  // unsupported conversion counts only the output before it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.call_text);
    const formatted out = run(c.call);
    EXPECT_EQ(out.text, c.expected);
    EXPECT_EQ(out.result, static_cast<int>(c.expected.size()));
  }
}

// The whole output is counted whatever the buffer holds; the stored text is
// its first size - 1 bytes and a NUL.
TEST(FormatInto, SmallBuffers_StoreLeadingBytesAndCountAll) {
  // stored covers all size bytes, the NUL included, so bytes left untouched show up as 0x7f.
  struct sized_case {
    const char *call_text;
    format_call call;
    uint64_t size;
    std::string stored;  // the size bytes of the buffer
    int result;
  };
#define SIZED_CASE(size, stored, result, ...) \
  sized_case { #__VA_ARGS__, [](char *b, uint64_t n) { return format_into(b, n, __VA_ARGS__); }, size, stored, result }
  // With size 4, "a%lsb" writes 'a' and has no room for the 3-byte euro sign, so byte 2 keeps
  // 0x7f. The NUL lands both at 1 and at 3. With size 5, 'a', the euro sign and the NUL fill all 5
  // bytes.
  const sized_case cases[] = {
      SIZED_CASE(1, "\0"s, 5, "hello"),
      SIZED_CASE(3, "he\0"s, 5, "hello"),
      SIZED_CASE(6, "hello\0"s, 5, "hello"),
      SIZED_CASE(4, "123\0"s, 10, "%d", 1234567890),
      SIZED_CASE(3, "\xc3\xa9\0"s, 2, "%ls", E_ACUTE),
      // A multi-byte sequence that does not fit whole is not stored at all.
      SIZED_CASE(2, "\0\0"s, 2, "%ls", E_ACUTE),
      SIZED_CASE(4, "a\0\x7f\0"s, 5, "a%lsb", EURO),
      SIZED_CASE(5, "a\xe2\x82\xac\0"s, 5, "a%lsb", EURO),
      SIZED_CASE(5, "ab\0\x7f\0"s, 6, "ab%ls", GRINNING),
      // 8-bit text is cut byte by byte, sequences or not.
      SIZED_CASE(2, "\xc3\0"s, 2, "%s", "\xc3\xa9"),
      SIZED_CASE(4, "   \0"s, 4, "%4c", 0),
  };
#undef SIZED_CASE
  for (const auto &c : cases) {
    SCOPED_TRACE(c.call_text);
    SCOPED_TRACE(c.size);
    // Eight extra 0x7f bytes behind size serve as a guard that must stay untouched.
    std::vector<char> buffer(c.size + 8, '\x7f');
    const int result = c.call(buffer.data(), c.size);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(std::string(buffer.data(), c.size), c.stored);
    EXPECT_EQ(std::string(buffer.data() + c.size, 8), std::string(8, '\x7f')) << "written past size";
  }
}

// Size 0 with a null buffer is allowed. The count is still complete: "abc12345" is 8, and MIXED is
// 1 + 2 + 3 + 4 = 10 bytes of UTF-8.
TEST(FormatInto, SizeZero_NeverTouchesBufferAndReturnsFullLength) {
  EXPECT_EQ(format_into(nullptr, 0, "abc%d", 12345), 8);
  char byte = 'z';
  EXPECT_EQ(format_into(&byte, 0, "%ls", MIXED), 10);
  EXPECT_EQ(byte, 'z');
}

// Two widths of INT32_MAX add up to more than int can hold, so the count stops at INT32_MAX. The
// buffer gets the first 15 padding spaces.
TEST(FormatInto, HugeWidths_ReturnSaturatedCountQuickly) {
  char buffer[16];
  const int result = format_into(buffer, sizeof buffer, "%*d%*d", INT32_MAX, 1, INT32_MAX, 2);
  EXPECT_EQ(result, INT32_MAX);
  EXPECT_EQ(std::string(buffer), std::string(15, ' '));
}

// INT32_MIN as a star width means left justification to 2^31 bytes, a width that int cannot
// represent after negation. The count saturates, and the 7 comes first, followed by spaces.
TEST(FormatInto, MostNegativeWidthArgument_LeftJustifiesWithoutOverflow) {
  char buffer[8];
  const int result = format_into(buffer, sizeof buffer, "%*d", INT32_MIN, 7);
  EXPECT_EQ(result, INT32_MAX);  // 2^31 bytes counted
  EXPECT_EQ(std::string(buffer), "7      ");
}

TEST(FormatInto, StarArgumentsTakenBeforeUnsupportedConversion_StayTaken) {
  char buffer[32];
  // Only the width's argument is read before the unsupported 'z'.
  EXPECT_EQ(format_into(buffer, sizeof buffer, "x%*zd", 3, 4), 1);
  EXPECT_EQ(std::string(buffer), "x");
}

int format_with_list(char *buffer, uint64_t size, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // Twice from the same list: the engine must copy it, not advance it.
  (void)format_into_va(buffer, size, format, arguments);
  const int result = format_into_va(buffer, size, format, arguments);
  va_end(arguments);
  return result;
}

// If the engine advanced the caller's list, the second call would read past the two arguments.
TEST(FormatIntoVa, CallerList_IsNotAdvanced) {
  char buffer[32];
  EXPECT_EQ(format_with_list(buffer, sizeof buffer, "%d-%s", 12, "ab"), 5);
  EXPECT_EQ(std::string(buffer), "12-ab");
}

// Decimal digits come from 16-bit limbs and 32-bit arithmetic; compare them
// with the host's printf over boundaries of every limb and group and over
// random values.
std::vector<uint64_t> decimal_samples() {
  // Collects 2^k - 1, 2^k and 2^k + 1 for every bit, and 10^k with its neighbours for 0 to 19
  // digits. It adds the all-ones value, two patterns of alternating 16-bit halves, and 20000
  // values from a fixed seed, shifted right by random amounts to cover every size.
  std::vector<uint64_t> values;
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t power = 1ull << bit;
    values.insert(values.end(), {power - 1, power, power + 1});
  }
  uint64_t ten = 1;
  for (int digits = 0; digits < 20; ++digits, ten *= 10) values.insert(values.end(), {ten - 1, ten, ten + 1});
  values.push_back(std::numeric_limits<uint64_t>::max());
  values.push_back(0xFFFF0000FFFF0000ull);
  values.push_back(0x0000FFFF0000FFFFull);
  std::mt19937_64 random(12345);
  for (int i = 0; i < 20000; ++i) values.push_back(random() >> (random() % 64));
  return values;
}

TEST(FormatInto, DecimalAndRadixConversions_MatchHostPrintf) {
  const char *const unsigned_formats[] = {"%lu", "%lx", "%lX", "%lo", "%25lu", "%-22lu|", "%025lu", "%.21lu"};
  const char *const signed_formats[] = {"%ld", "%+ld", "% ld", "%024ld", "%-24ld|", "%.20ld"};
  char ours[64];
  char host[64];
  for (const uint64_t value : decimal_samples()) {
    for (const char *format : unsigned_formats) {
      const int length = format_into(ours, sizeof ours, format, value);
      // %lu and the others are given an unsigned long, so the host prints the same 64-bit value.
      std::snprintf(host, sizeof host, format, static_cast<unsigned long>(value));
      ASSERT_STREQ(ours, host) << format << " " << value;
      ASSERT_EQ(length, static_cast<int>(std::string(host).size()));
    }
    for (const char *format : signed_formats) {
      const auto signed_value = static_cast<int64_t>(value);
      (void)format_into(ours, sizeof ours, format, signed_value);
      std::snprintf(host, sizeof host, format, static_cast<long>(signed_value));
      ASSERT_STREQ(ours, host) << format << " " << signed_value;
    }
  }
}

// store_low_digit_group writes the low four decimal digits just before the given end and returns
// value / 10000. For example, 123456789 gives "6789" and 12345. store_digit_group is used only for
// values below 10000, where it must write the same digits.
TEST(DigitGroups, StoreFourDigitsWithLeadingZeros) {
  struct group_case {
    uint32_t value;
    const char *digits;
    uint32_t quotient;
  };
  const group_case cases[] = {
      {0, "0000", 0},       {7, "0007", 0},         {9999, "9999", 0},
      {10000, "0000", 1},   {123456789, "6789", 12345}, {1125520955, "0955", 112552},
      {1128869998, "9998", 112886},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    char buffer[5] = {};
    EXPECT_EQ(store_low_digit_group(buffer + 4, c.value), c.quotient);
    EXPECT_STREQ(buffer, c.digits);
    if (c.value < 10000) {
      char direct[5] = {};
      store_digit_group(direct + 4, c.value);
      EXPECT_STREQ(direct, c.digits);
    }
  }
}

// Wraps the variadic list so that read_width_or_precision receives a pointer to it, as the engine
// passes it.
int read_from(const char **cursor, ...) {
  va_list arguments;
  va_start(arguments, cursor);
  const int value = read_width_or_precision(cursor, &arguments);
  va_end(arguments);
  return value;
}

// Digits are read and consumed. '*' takes the next int argument and consumes one byte. Anything
// else gives 0 and consumes nothing. "4294967306" wraps modulo 2^32 to 10, with all 10 digits
// consumed.
TEST(ReadWidthOrPrecision, DigitsStarAndOther) {
  struct read_case {
    const char *text;
    int argument;
    int value;
    size_t consumed;
  };
  const read_case cases[] = {
      {"123x", 99, 123, 3}, {"*x", -7, -7, 1},      {"x", 5, 0, 0},
      {"", 5, 0, 0},        {"0", 5, 0, 1},         {"4294967306d", 0, 10, 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const char *cursor = c.text;
    EXPECT_EQ(read_from(&cursor, c.argument), c.value);
    EXPECT_EQ(static_cast<size_t>(cursor - c.text), c.consumed);
  }
}

// Firmware text (load options above all) may start at an odd address: every
// unit is read without assuming alignment.
TEST(FormatInto, WideTextAtOddAddress) {
  struct odd_case {
    const char *format;
    std::u16string text;
    std::string expected;
  };
  const odd_case cases[] = {
      {"%ls", MIXED, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"%.5ls", MIXED, "a\xc3\xa9"},
      {"%ls", LONE_HIGH_THEN_A, "\xef\xbf\xbd" "A"},
      {"%ls", LONE_LOW, "\xef\xbf\xbd" "B"},
      {"%5ls|", E_ACUTE, "   \xc3\xa9|"},
      {"%ls", u"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    // The units and their NUL at offset 1 of a block of exactly that size.
    const size_t bytes = (c.text.size() + 1) * 2;
    // One byte larger than the units, so text copied to offset 1 ends exactly at the block's end
    // and starts at an odd address. ASan then catches a read past the NUL.
    std::vector<unsigned char> block(bytes + 1);
    std::memcpy(block.data() + 1, c.text.c_str(), bytes);
    char buffer[64];
    const int length = format_into(buffer, sizeof buffer, c.format, wide_text_argument(block.data() + 1));
    EXPECT_EQ(std::string(buffer), c.expected);
    EXPECT_EQ(length, static_cast<int>(c.expected.size()));
  }
}

}  // namespace
