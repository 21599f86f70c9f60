/*
 * Tests the conversion of a loaded image's UTF-16 load options into a UTF-8 command line and the
 * preparation step that parses that text into global boot settings. load_options puts the option
 * bytes in a heap block of exactly their size behind a test-owned loaded-image protocol, while the
 * fake firmware records pool blocks, calls and console text. The conversion cases fix the rules:
 * text ends at the first NUL or line feed even inside quotes, unpaired surrogates become three
 * replacement bytes or are dropped, and over MAX_COMMAND_LINE_BYTES the text is cut at the last
 * blank outside quotes with an error line. Other tests check that the options are measured whole
 * before conversion, and that preparation failures release every block and leave the out-pointer
 * untouched.
 */
#include "cmdline/command_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmdline/options.h"
#include "console/format.h"
#include "console/log.h"
#include "graphics/video_request.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_tcg.h"
#include "tests/fake_firmware/granted_with_warning.h"

namespace service = fake::service;

namespace {

// Followed by the kept byte count and " bytes\r\n", as the tests assemble it.
const std::string TOO_LONG = "EFI stub: ERROR: Command line is too long: truncated to ";

// Little-endian UTF-16, low byte first: u"a" gives 0x61 0x00, the order in which the options are
// read.
std::vector<uint8_t> utf16_bytes(const std::u16string &text) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xff));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

// Widens each char to one unit, which keeps the characters only for ASCII input.
std::u16string ascii16(const std::string &text) { return std::u16string(text.begin(), text.end()); }

// Load options in a heap block of exactly their size, so that ASan reports any
// read outside them, behind a loaded-image protocol of the test's own.
struct load_options {
  std::vector<uint8_t> bytes;
  uint8_t *block = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL image{};

  // With odd_address the options start one byte into the block, as load
  // options need not be aligned.
  explicit load_options(std::vector<uint8_t> b, bool null_pointer = false, bool odd_address = false)
      : bytes(std::move(b)) {
    const size_t offset = odd_address ? 1 : 0;
    // Empty options get no block, so LoadOptions is null with a size of 0.
    if (!bytes.empty()) {
      block = new uint8_t[bytes.size() + offset];
      std::memcpy(block + offset, bytes.data(), bytes.size());
    }
    image.LoadOptionsSize = static_cast<UINT32>(bytes.size());
    // null_pointer gives a null pointer together with the real, nonzero byte count.
    image.LoadOptions = null_pointer || block == nullptr ? nullptr : block + offset;
  }
  ~load_options() { delete[] block; }
  // The destructor frees block, so copies are deleted to prevent a double delete.
  load_options(const load_options &) = delete;
  load_options &operator=(const load_options &) = delete;
};

// Gives a block handed out by the code under test back through the fake's FreePool; the status is
// ignored.
void free_pool(void *block) { (void)firmware_system_table->BootServices->FreePool(block); }

struct conversion_case {
  const char *name;
  std::vector<uint8_t> options;
  std::string expected;
  int truncated_to;  // -1: no message
  // Size of the one pool block allocated for the text, normally its length plus the NUL.
  uint64_t block_bytes;
};

std::vector<conversion_case> conversion_cases() {
  const std::string a2047(2047, 'a');
  std::vector<conversion_case> cases = {
      {"Empty", {}, "", -1, 1},
      {"Ascii", utf16_bytes(u"root=/dev/vda console=ttyAMA0"), "root=/dev/vda console=ttyAMA0", -1, 30},
      {"NulTerminated", utf16_bytes(std::u16string(u"nokaslr") + u'\0'), "nokaslr", -1, 8},
      {"NulInMiddle", utf16_bytes(std::u16string(u"a b\0c d", 7)), "a b", -1, 4},
      {"LineFeedInMiddle", utf16_bytes(u"a b\nc d"), "a b", -1, 4},
      {"LineFeedInsideQuotes", utf16_bytes(u"x=\"a\nb\""), "x=\"a", -1, 5},
      {"NulInsideQuotes", utf16_bytes(std::u16string(u"x=\"a\0b\"", 7)), "x=\"a", -1, 5},
      {"CarriageReturnAndTabKept", utf16_bytes(u"a\rb\tc\vd\fe"), "a\rb\tc\vd\fe", -1, 10},
      {"TwoByteCharacter", utf16_bytes(u"\u00e9"), "\xc3\xa9", -1, 3},
      {"ThreeByteCharacter", utf16_bytes(u"\u20ac"), "\xe2\x82\xac", -1, 4},
      {"SurrogatePair", utf16_bytes(u"\U0001F600"), "\xf0\x9f\x98\x80", -1, 5},
      {"LoneLowSurrogate", utf16_bytes(std::u16string{u'x', 0xdc00, u'y'}), "x\xef\xbf\xbdy", -1, 6},
      {"LoneHighSurrogateThenCharacter", utf16_bytes(std::u16string{0xd800, u'A'}), "\xef\xbf\xbd" "A", -1, 5},
      {"LoneHighSurrogateLastUnit", utf16_bytes(std::u16string{u'x', 0xd800}), "x", -1, 2},
      {"LoneHighSurrogateBeforeNul", utf16_bytes(std::u16string{u'x', 0xd800, 0, u'y'}), "x", -1, 5},
      {"LoneHighSurrogateBeforeLineFeed", utf16_bytes(std::u16string{u'x', 0xd800, u'\n', u'y'}), "x", -1, 5},
      {"OddSize", {'a', 0, 'b', 0, 'c'}, "ab", -1, 3},
      {"OneByte", {'a'}, "", -1, 1},
      {"Unterminated", utf16_bytes(u"abc"), "abc", -1, 4},
      {"NoBreakSpaceKept", utf16_bytes(u"a\u00a0b"), "a\xc2\xa0" "b", -1, 5},
      {"Exactly2047", utf16_bytes(ascii16(a2047)), a2047, -1, 2048},
      {"Exactly2047ThenBlankAndMore", utf16_bytes(ascii16(a2047 + " more")), a2047, 2047, 2048},
      {"CutAtLastBlank", utf16_bytes(ascii16(std::string(100, 'a') + " " + std::string(2000, 'b'))),
       std::string(100, 'a'), 100, 101},
      {"NoBlankBeforeLimit", utf16_bytes(ascii16(std::string(2100, 'a'))), "", 0, 1},
      {"TabVerticalTabFormFeedCarriageReturnAreCutPoints",
       utf16_bytes(ascii16("a\tb\vc\fd\re" + std::string(2100, 'f'))), "a\tb\vc\fd", 7, 8},
      {"BlanksInsideQuotesAreNoCutPoints",
       utf16_bytes(ascii16("x val=\"" + std::string(1000, 'a') + " " + std::string(1100, 'b') + "\"")), "x", 1, 2},
      {"NoBreakSpaceIsNoCutPoint",
       utf16_bytes(std::u16string(10, u'a') + u"\u00a0" + std::u16string(2100, u'a')), "", 0, 1},
      {"TwoByteCharacterTo2047", utf16_bytes(ascii16(std::string(1000, 'a') + " " + std::string(1044, 'a')) + u"\u00e9"),
       std::string(1000, 'a') + " " + std::string(1044, 'a') + "\xc3\xa9", -1, 2048},
      {"TwoByteCharacterTo2048", utf16_bytes(ascii16(std::string(1000, 'a') + " " + std::string(1045, 'a')) + u"\u00e9"),
       std::string(1000, 'a'), 1000, 1001},
      {"ThreeByteCharacterTo2049",
       utf16_bytes(ascii16(std::string(1000, 'a') + " " + std::string(1045, 'a')) + u"\u20ac"), std::string(1000, 'a'),
       1000, 1001},
      {"SurrogatePairTo2048",
       utf16_bytes(ascii16(std::string(1000, 'a') + " " + std::string(1043, 'a')) + u"\U0001F600"),
       std::string(1000, 'a'), 1000, 1001},
      {"LoneHighSurrogateBeforeCut",
       utf16_bytes(std::u16string(100, u'a') + std::u16string{0xd800} + u" " + std::u16string(2000, u'b')),
       std::string(100, 'a'), 103, 104},
      {"MegabytesWithoutBlank", utf16_bytes(std::u16string(2 << 20, u'a')), "", 0, 1},
  };
  // A repeated "ab " pattern: the last blank before the limit is at 2045.
  std::string pattern;
  while (pattern.size() < (1 << 20)) pattern += "ab ";
  // The cut text has 2045 bytes, so its block is 2046.
  cases.push_back({"MegabytesWithBlanks", utf16_bytes(ascii16(pattern)), pattern.substr(0, 2045), 2045, 2046});
  return cases;
}

class LoadOptionsToUtf8Test : public testing::TestWithParam<conversion_case> {
 protected:
  fake::firmware fw;
};

TEST_P(LoadOptionsToUtf8Test, ConvertsCountsAndCuts) {
  const conversion_case &c = GetParam();
  load_options options(c.options);
  std::vector<fake::pool_block> allocated;
  // Records the block the fake lists last at each AllocatePool call; only one is expected, since
  // with no protocol fake the measurement allocates nothing.
  fw.on_call(service::AllocatePool, [&](uint64_t) { allocated.push_back(fw.pool_blocks().back()); });

  char *text = efi_load_options_to_utf8(&options.image);

  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), c.expected);
  ASSERT_EQ(allocated.size(), 1u);
  // The returned text starts at that block, so the caller frees the returned pointer itself.
  EXPECT_EQ(allocated[0].address, text);
  EXPECT_EQ(allocated[0].size, c.block_bytes);
  EXPECT_EQ(allocated[0].type, EfiLoaderData);
  // No case may exceed MAX_COMMAND_LINE_BYTES, whatever the input size.
  EXPECT_LE(std::strlen(text), MAX_COMMAND_LINE_BYTES);
  // A truncated_to of -1 expects no console output at all.
  const std::string message = c.truncated_to < 0 ? "" : TOO_LONG + std::to_string(c.truncated_to) + " bytes\r\n";
  EXPECT_EQ(fw.console_text(), message);
  free_pool(text);
}

// Load options need not be 2-byte aligned, so the text must not depend on where the block starts.
TEST_P(LoadOptionsToUtf8Test, SameTextAtOddAddress) {
  const conversion_case &c = GetParam();
  load_options options(c.options, /*null_pointer=*/false, /*odd_address=*/true);
  char *text = efi_load_options_to_utf8(&options.image);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), c.expected);
  free_pool(text);
}

TEST_P(LoadOptionsToUtf8Test, MatchesFormattingEngineOnTerminatedCopy) {
  const conversion_case &c = GetParam();
  load_options options(c.options);
  char *text = efi_load_options_to_utf8(&options.image);
  ASSERT_NE(text, nullptr);
  // The engine's "%.*ls" with the counted length, over a NUL-terminated copy
  // of the whole units.
  std::u16string units(c.options.size() / 2, u'\0');
  // An odd trailing byte is left out of the copy, as the conversion ignores it.
  if (!units.empty()) std::memcpy(units.data(), c.options.data(), units.size() * 2);
  // The precision is the block size less its NUL, the byte count the conversion itself reserved;
  // both texts must then agree up to their first NUL.
  const int length = static_cast<int>(c.block_bytes - 1);
  std::vector<char> reference(c.block_bytes);
  (void)format_into(reference.data(), reference.size(), "%.*ls", length, wide_text_argument(units.c_str()));
  EXPECT_EQ(std::string(text), std::string(reference.data()));
  free_pool(text);
}

INSTANTIATE_TEST_SUITE_P(Table, LoadOptionsToUtf8Test, testing::ValuesIn(conversion_cases()),
                         [](const testing::TestParamInfo<conversion_case> &info) { return info.param.name; });

// A null pointer with a nonzero size is treated as no options: empty text and nothing measured.
TEST(LoadOptionsToUtf8EdgeTest, NullOptionsWithSize_GiveEmptyTextAndNoMeasurement) {
  fake::firmware fw;
  fake::tcg2_protocol tcg2(fw);
  load_options options(utf16_bytes(u"nokaslr"), /*null_pointer=*/true);
  char *text = efi_load_options_to_utf8(&options.image);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  EXPECT_TRUE(tcg2.measurements.empty());
  free_pool(text);
}

TEST(LoadOptionsToUtf8EdgeTest, Options_MeasuredWholeBeforeConversion) {
  // Each case checks that the measured range is the whole block as given, including an odd last
  // byte and text after a NUL, a line feed or beyond 2047 bytes, logged as the 52-byte
  // load-options event.
  struct measure_case {
    std::vector<uint8_t> options;
  };
  const std::vector<measure_case> cases = {
      {utf16_bytes(u"nokaslr")},
      {{'a', 0, 'b'}},  // odd size: the last byte is measured too
      {utf16_bytes(std::u16string(u"a\0hidden", 8))},
      {utf16_bytes(u"a\nhidden")},
      {utf16_bytes(std::u16string(3000, u'a'))},
  };
  for (const measure_case &c : cases) {
    fake::firmware fw;
    fake::tcg2_protocol tcg2(fw);
    load_options options(c.options);
    char *text = efi_load_options_to_utf8(&options.image);
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(tcg2.measurements.size(), 1u);
    EXPECT_EQ(tcg2.measurements[0].data_address, reinterpret_cast<uint64_t>(options.block));
    EXPECT_EQ(tcg2.measurements[0].data_length, c.options.size());
    EXPECT_EQ(tcg2.measurements[0].event.size(), 52u);
    // The measurement comes first: its calls precede the command line's block.
    const auto &calls = fw.calls();
    size_t measured_at = calls.size();
    size_t allocated_at = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
      // The first HashLogExtendEvent is the measurement.
      if (calls[i].service == service::HashLogExtendEvent && measured_at == calls.size()) measured_at = i;
      // The last AllocatePool is the command line's block, since the measurement allocates its own
      // event buffer earlier.
      if (calls[i].service == service::AllocatePool) allocated_at = i;
    }
    EXPECT_LT(measured_at, allocated_at);
    free_pool(text);
  }
}

TEST(LoadOptionsToUtf8EdgeTest, EmptyOptions_NotMeasured) {
  fake::firmware fw;
  fake::tcg2_protocol tcg2(fw);
  load_options options({});
  char *text = efi_load_options_to_utf8(&options.image);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(tcg2.measurements.empty());
  // Empty options are not measured at all: not even a protocol lookup happens.
  EXPECT_EQ(fw.call_count(service::LocateProtocol), 0u);
  free_pool(text);
}

TEST(LoadOptionsToUtf8EdgeTest, MeasurementFails_WarnsAndConvertsAnyway) {
  fake::firmware fw;
  fake::tcg2_protocol tcg2(fw);
  fw.fail_call(service::HashLogExtendEvent, 1, EFI_DEVICE_ERROR);
  load_options options(utf16_bytes(u"quiet"));
  char *text = efi_load_options_to_utf8(&options.image);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "quiet");
  // Event 1 is the load-options kind; the text is still converted and the event buffer freed.
  EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n");
  free_pool(text);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

TEST(LoadOptionsToUtf8EdgeTest, AllocationFails_ReturnsNull) {
  fake::firmware fw;
  // With no protocol fake the measurement allocates nothing, so the first AllocatePool is the
  // text's block.
  fw.fail_call(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  load_options options(utf16_bytes(u"quiet"));
  EXPECT_EQ(efi_load_options_to_utf8(&options.image), nullptr);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

// ---- efi_prepare_command_line ------------------------------------------------

TEST(PrepareCommandLineTest, Options_AppliedAndTextHandedOnUnchanged) {
  // The quoted "efi=novamap,debug" still applies both settings and the text is handed on with its
  // quotes; the parser's copy is freed, leaving only the command line's block.
  fake::firmware fw;
  const std::u16string source = u"nokaslr \"efi=novamap,debug\" video=efifb:auto root=\"a b\"";
  load_options options(utf16_bytes(source));
  char *command_line = nullptr;
  ASSERT_EQ(efi_prepare_command_line(&options.image, &command_line), EFI_SUCCESS);
  ASSERT_NE(command_line, nullptr);
  EXPECT_EQ(std::string(command_line), std::string(source.begin(), source.end()));
  EXPECT_EQ(boot_option_flags.nokaslr, 1);
  EXPECT_EQ(boot_option_flags.novamap, 1);
  EXPECT_EQ(severity_threshold, SEVERITY_THRESHOLD_DEBUG);
  EXPECT_EQ(video_mode_request.request_kind, VIDEO_REQUEST_AUTO);
  EXPECT_EQ(fw.pool_blocks_held(), 1u);
  EXPECT_EQ(fw.console_text(), "");
  free_pool(command_line);
}

// The hook keeps references to fw and sizes, so both must outlive every AllocatePool call of the
// test.
void record_pool_sizes(fake::firmware &fw, std::vector<uint64_t> &sizes) {
  fw.on_call(service::AllocatePool, [&fw, &sizes](uint64_t) { sizes.push_back(fw.pool_blocks().back().size); });
}

TEST(PrepareCommandLineTest, EmptyOptions_ParseFallbackAndHandOnEmptyText) {
  fake::firmware fw;
  // Empty options are not measured; after the pass over the empty copy a 16-byte fallback copy is
  // parsed too, which leaves nokaslr unset.
  fake::tcg2_protocol tcg2(fw);
  std::vector<uint64_t> sizes;
  record_pool_sizes(fw, sizes);
  load_options options({});
  char *command_line = nullptr;
  ASSERT_EQ(efi_prepare_command_line(&options.image, &command_line), EFI_SUCCESS);
  ASSERT_NE(command_line, nullptr);
  EXPECT_STREQ(command_line, "");
  // The command line, the copy of the empty text, the copy of the fallback.
  EXPECT_EQ(sizes, (std::vector<uint64_t>{1, 1, 16}));
  EXPECT_TRUE(tcg2.measurements.empty());
  EXPECT_EQ(fw.pool_blocks_held(), 1u);
  EXPECT_EQ(boot_option_flags.nokaslr, 0);
  free_pool(command_line);
}

TEST(PrepareCommandLineTest, OnlyBlanks_NotEmptySoNoFallbackPass) {
  fake::firmware fw;
  std::vector<uint64_t> sizes;
  record_pool_sizes(fw, sizes);
  load_options options(utf16_bytes(u"  "));
  char *command_line = nullptr;
  ASSERT_EQ(efi_prepare_command_line(&options.image, &command_line), EFI_SUCCESS);
  EXPECT_STREQ(command_line, "  ");
  // Two blanks are not empty: the command line and the parser's copy, 3 bytes each, and no
  // fallback copy.
  EXPECT_EQ(sizes, (std::vector<uint64_t>{3, 3}));
  free_pool(command_line);
}

TEST(PrepareCommandLineTest, TooLongWithoutBlank_EmptyTextAndFallbackParsed) {
  fake::firmware fw;
  std::vector<uint64_t> sizes;
  record_pool_sizes(fw, sizes);
  load_options options(utf16_bytes(std::u16string(3000, u'a')));
  char *command_line = nullptr;
  ASSERT_EQ(efi_prepare_command_line(&options.image, &command_line), EFI_SUCCESS);
  EXPECT_STREQ(command_line, "");
  EXPECT_EQ(sizes, (std::vector<uint64_t>{1, 1, 16}));
  // The cut leaves nothing, so the empty text takes the fallback path, as empty options do.
  EXPECT_EQ(fw.console_text(), TOO_LONG + "0 bytes\r\n");
  free_pool(command_line);
}

struct prepare_failure_case {
  const char *name;
  std::u16string options;
  uint64_t failing_allocation;  // ordinal of the AllocatePool call that fails
  EFI_STATUS injected;
  EFI_STATUS expected;
  // The whole console output expected.
  const char *message;
  bool granted = false;  // the block is handed out all the same, with EFI_WARN_STALE_DATA
};

// A failure of the first block, the command line's own, is reported as EFI_OUT_OF_RESOURCES
// whatever status was injected, while failures of the parser's copy or the fallback copy pass
// their status on. The fallback copy, the third allocation, is reached only with empty options.
const prepare_failure_case PREPARE_FAILURES[] = {
    {"CommandLineBlock", u"nokaslr", 1, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES,
     "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n"},
    {"ParserCopy", u"nokaslr", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to parse options\r\n"},
    {"FallbackCopy", u"", 3, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
     "EFI stub: ERROR: Failed to parse options\r\n"},
    // A warning grants nothing: each block's failure as on an error, and a
    // block that came with the warning is given back.
    {"CommandLineBlockWarns", u"nokaslr", 1, EFI_WARN_STALE_DATA, EFI_OUT_OF_RESOURCES,
     "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n"},
    {"CommandLineBlockGrantedWithWarning", u"nokaslr", 1, EFI_WARN_STALE_DATA, EFI_OUT_OF_RESOURCES,
     "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n", true},
    {"ParserCopyWarns", u"nokaslr", 2, EFI_WARN_STALE_DATA, EFI_WARN_STALE_DATA,
     "EFI stub: ERROR: Failed to parse options\r\n"},
    {"ParserCopyGrantedWithWarning", u"nokaslr", 2, EFI_WARN_STALE_DATA, EFI_WARN_STALE_DATA,
     "EFI stub: ERROR: Failed to parse options\r\n", true},
    {"FallbackCopyWarns", u"", 3, EFI_WARN_STALE_DATA, EFI_WARN_STALE_DATA,
     "EFI stub: ERROR: Failed to parse options\r\n"},
    {"FallbackCopyGrantedWithWarning", u"", 3, EFI_WARN_STALE_DATA, EFI_WARN_STALE_DATA,
     "EFI stub: ERROR: Failed to parse options\r\n", true},
};

class PrepareCommandLineFailureTest : public testing::TestWithParam<prepare_failure_case> {};

TEST_P(PrepareCommandLineFailureTest, PrintsMessageReleasesAllAndLeavesOutPointer) {
  const prepare_failure_case &c = GetParam();
  fake::firmware fw;
  // Fails the given AllocatePool call with the injected status; with granted the fake still hands
  // out a block, which must be given back.
  fake::refuse_call(fw, service::AllocatePool, c.failing_allocation, c.injected, c.granted);
  load_options options(utf16_bytes(c.options));
  char sentinel = 0;
  // A sentinel shows that the out-pointer is written only on success.
  char *command_line = &sentinel;
  EXPECT_EQ(efi_prepare_command_line(&options.image, &command_line), c.expected);
  EXPECT_EQ(command_line, &sentinel);
  EXPECT_EQ(fw.console_text(), c.message);
  // Every block, the command line's included, is released on failure.
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Failures, PrepareCommandLineFailureTest, testing::ValuesIn(PREPARE_FAILURES),
                         [](const testing::TestParamInfo<prepare_failure_case> &info) { return info.param.name; });

TEST(PrepareCommandLineTest, ParserFails_FlagsUntouched) {
  fake::firmware fw;
  // Failing the second allocation, the parser's copy, leaves every option unparsed: neither
  // nokaslr nor quiet takes effect.
  fw.fail_call(service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
  load_options options(utf16_bytes(u"nokaslr quiet"));
  char *command_line = nullptr;
  EXPECT_EQ(efi_prepare_command_line(&options.image, &command_line), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(boot_option_flags.nokaslr, 0);
  EXPECT_EQ(severity_threshold, SEVERITY_THRESHOLD_DEFAULT);
}

TEST(PrepareCommandLineTest, TruncationMessage_FilteredAgainstStartThresholdEvenWhenQuiet) {
  fake::firmware fw;
  // "quiet" (5 bytes), a blank, then 3000 letters without blank: the cut falls on the blank at
  // byte 5.
  load_options options(utf16_bytes(u"quiet " + std::u16string(3000, u'a')));
  char *command_line = nullptr;
  ASSERT_EQ(efi_prepare_command_line(&options.image, &command_line), EFI_SUCCESS);
  EXPECT_STREQ(command_line, "quiet");
  EXPECT_EQ(severity_threshold, SEVERITY_THRESHOLD_QUIET);
  // The truncation message appears although quiet ends up set, because the conversion and its
  // message come before parsing.
  EXPECT_EQ(fw.console_text(), TOO_LONG + "5 bytes\r\n");
  free_pool(command_line);
}

// The tables' 2047, 2048 and 2045 values assume this limit.
static_assert(MAX_COMMAND_LINE_BYTES == 2047);

}  // namespace
