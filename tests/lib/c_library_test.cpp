// The C library functions of the image, run on the host under their own
// names, and the memory functions beneath them: with boot services (the
// firmware's CopyMem and SetMem) and without (the byte loops), over
// overlapping ranges and odd sizes as libfdt hands them.
#include "lib/c_library.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "firmware/efi_system_table.h"
#include "lib/string.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace {

// Either with the fake firmware's boot services or with none at all.
class WithAndWithoutBootServices : public testing::TestWithParam<bool> {
 protected:
  std::optional<fake::firmware> fw;
  void SetUp() override {
    if (GetParam()) fw.emplace(1ull << 20);
    ASSERT_EQ(efi_boot_services_available(), GetParam());
  }
};

std::vector<unsigned char> pattern(size_t bytes) {
  std::vector<unsigned char> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<unsigned char>(i * 7 + 1);
  return v;
}

struct move_case {
  size_t from;
  size_t to;
  size_t length;
};

// Source and destination inside one 64-byte buffer: forwards, backwards,
// overlapping by one byte and by all but one, odd offsets and lengths.
constexpr move_case MOVE_CASES[] = {
    {0, 1, 63}, {1, 0, 63}, {3, 4, 17}, {4, 3, 17}, {0, 32, 32}, {32, 0, 32}, {5, 5, 9},
    {7, 30, 1}, {30, 7, 1}, {0, 0, 0},  {9, 2, 0},  {11, 12, 31}, {12, 11, 31}, {1, 62, 2},
};

TEST_P(WithAndWithoutBootServices, MoveAndCopy_OverlappingRangesAsMemmove) {
  for (const move_case &c : MOVE_CASES) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " x " << c.length);
    for (auto *function : {&karvo::c_memmove, &karvo::c_memcpy}) {
      std::vector<unsigned char> buffer = pattern(64);
      std::vector<unsigned char> expected = buffer;
      std::memmove(expected.data() + c.to, expected.data() + c.from, c.length);
      EXPECT_EQ(function(buffer.data() + c.to, buffer.data() + c.from, c.length), buffer.data() + c.to);
      EXPECT_EQ(buffer, expected);
    }
  }
}

TEST_P(WithAndWithoutBootServices, Fill_OddRangesOnlyThoseBytes) {
  const size_t ranges[][2] = {{0, 0}, {0, 1}, {3, 13}, {1, 62}, {63, 1}};
  for (const auto &r : ranges) {
    std::vector<unsigned char> buffer = pattern(64);
    std::vector<unsigned char> expected = buffer;
    std::memset(expected.data() + r[0], 0x1ab, r[1]);  // only the low byte counts
    EXPECT_EQ(karvo::c_memset(buffer.data() + r[0], 0x1ab, r[1]), buffer.data() + r[0]);
    EXPECT_EQ(buffer, expected);
  }
}

TEST_P(WithAndWithoutBootServices, MemFunctions_SameAsTheirCallers) {
  std::vector<unsigned char> a = pattern(33);
  std::vector<unsigned char> b = a;
  mem_fill(b.data() + 5, 0, 3);
  EXPECT_EQ(b[4], a[4]);
  EXPECT_EQ(b[5], 0);
  EXPECT_EQ(b[8], a[8]);
  mem_copy(b.data() + 5, a.data() + 5, 3);
  EXPECT_EQ(b, a);
  mem_zero_explicit(b.data() + 1, 31);
  EXPECT_EQ(b[0], a[0]);
  EXPECT_EQ(b[32], a[32]);
  EXPECT_EQ(std::vector<unsigned char>(b.begin() + 1, b.begin() + 32), std::vector<unsigned char>(31, 0));
}

INSTANTIATE_TEST_SUITE_P(Firmware, WithAndWithoutBootServices, testing::Bool(),
                         [](const auto &info) { return info.param ? "BootServices" : "ByteLoops"; });

int sign(int value) { return (value > 0) - (value < 0); }

TEST(CLibrary, Memcmp_SignOfFirstDifferenceAsUnsignedBytes) {
  const unsigned char x[] = {1, 2, 0x80, 4};
  const unsigned char y[] = {1, 2, 0x7f, 9};
  EXPECT_EQ(karvo::c_memcmp(x, y, 0), 0);
  EXPECT_EQ(karvo::c_memcmp(x, y, 2), 0);
  EXPECT_EQ(sign(karvo::c_memcmp(x, y, 3)), 1);
  EXPECT_EQ(sign(karvo::c_memcmp(y, x, 4)), -1);
  // Overlapping views of one buffer.
  const unsigned char same[] = {5, 5, 5, 5, 6};
  EXPECT_EQ(karvo::c_memcmp(same, same + 1, 3), 0);
  EXPECT_EQ(sign(karvo::c_memcmp(same, same + 1, 4)), -1);
}

TEST(CLibrary, Memchr_FirstMatchWithinLengthOnly) {
  const char text[] = "abcabc";
  EXPECT_EQ(karvo::c_memchr(text, 'c', 6), text + 2);
  EXPECT_EQ(karvo::c_memchr(text, 'c', 2), nullptr);
  EXPECT_EQ(karvo::c_memchr(text, 'a' + 256, 6), text);  // converted to unsigned char
  EXPECT_EQ(karvo::c_memchr(text, '\0', 7), text + 6);
  EXPECT_EQ(karvo::c_memchr(text, 'x', 0), nullptr);
}

TEST(CLibrary, StringFunctions_AsTheHostCLibrary) {
  const std::vector<std::string> texts = {"", "a", "/a/b/c", "abcabc", std::string(1, '\xa0') + "x\xa0"};
  for (const std::string &t : texts) {
    SCOPED_TRACE(t);
    const char *s = t.c_str();
    EXPECT_EQ(karvo::c_strlen(s), std::strlen(s));
    for (size_t limit : {size_t{0}, size_t{1}, size_t{3}, t.size(), t.size() + 1}) {
      EXPECT_EQ(karvo::c_strnlen(s, limit), strnlen(s, limit));
    }
    for (int c : {int{'a'}, int{'/'}, int{'c'}, int{'x'}, 0, 0xa0, -96}) {
      EXPECT_EQ(karvo::c_strchr(s, c), std::strchr(s, c)) << c;
      EXPECT_EQ(karvo::c_strrchr(s, c), std::strrchr(s, c)) << c;
    }
  }
}

TEST(CLibrary, Strnlen_ReadsNothingBehindTheLimit) {
  const std::vector<char> exact = {'a', 'b', 'c'};  // no NUL
  EXPECT_EQ(karvo::c_strnlen(exact.data(), exact.size()), 3u);
}

struct strtoul_case {
  const char *text;
  int base;
};

TEST(CLibrary, Strtoul_AsTheHostCLibrary) {
  const strtoul_case cases[] = {
      {"0", 0},         {"  42", 10},     {"\t\n+17", 0},        {"-1", 10},         {"0x1F", 0},
      {"0X1f", 16},     {"0x", 16},       {"0xg", 0},            {"017", 0},         {"08", 0},
      {"z", 36},        {"Zz", 36},       {"12", 1},             {"12", 37},         {"12", -1},
      {"", 10},         {"   ", 10},      {"18446744073709551615", 10},              {"18446744073709551616", 10},
      {"-18446744073709551616", 10},      {"99999999999999999999999", 0},            {"ffffffffffffffffff", 16},
      {"101x", 2},      {"+-3", 10},      {"0x10", 10},
  };
  for (const strtoul_case &c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" base " << c.base);
    char *end = nullptr;
    char *host_end = nullptr;
    const unsigned long value = karvo::c_strtoul(c.text, &end, c.base);
    errno = 0;
    const unsigned long host = std::strtoul(c.text, &host_end, c.base);
    EXPECT_EQ(value, host);
    // The C library leaves the end pointer alone for a base it refuses; here
    // it points at the text, as when no digit was taken.
    const bool base_refused = c.base < 0 || c.base == 1 || c.base > 36;
    EXPECT_EQ(end, base_refused ? c.text : host_end);
    EXPECT_EQ(karvo::c_strtoul(c.text, nullptr, c.base), value);
  }
}

}  // namespace
