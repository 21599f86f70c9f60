/*
 * Tests the console logging layer on the fake firmware. It covers log_printf's level markers,
 * threshold filtering, "EFI stub: " prefix, the 255-byte cut with its truncation notice, and its
 * return value. It also covers console_write_utf8's UTF-8 to UTF-16 conversion and its splitting
 * into OutputString calls. Each fixture owns a fresh fake firmware whose recorded chunks and call
 * counts the tests inspect, and console_text gives the recorded units back as UTF-8 for
 * comparison. Later tests check efi_output_string's status, a missing ConOut and the
 * boot-services-ending flag.
 */
#include "console/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/format.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace service = fake::service;

// Level markers are ordinary text to the printf checker, but a few cases here
// use bytes after the marker that no message of the system carries.
#pragma clang diagnostic ignored "-Wformat"

namespace {

using namespace std::string_literals;

class LogPrintf : public ::testing::Test {
 protected:
  fake::firmware fw{16ull << 20};
};

class ConsoleWriteUtf8 : public ::testing::Test {
 protected:
  fake::firmware fw{16ull << 20};

  // Unit count of each OutputString call the fake recorded, to check where the text was split.
  std::vector<size_t> chunk_sizes() const {
    std::vector<size_t> sizes;
    for (const auto &chunk : fw.output_chunks()) sizes.push_back(chunk.size());
    return sizes;
  }
  std::u16string all_units() const {
    std::u16string units;
    for (const auto &chunk : fw.output_chunks()) units += chunk;
    return units;
  }
};

// The global threshold must hold its default when a fixture starts.
TEST_F(LogPrintf, ThresholdStartsAtDefault) { EXPECT_EQ(severity_threshold, SEVERITY_THRESHOLD_DEFAULT); }

// Which messages appear at which threshold, with or without the prefix.
TEST_F(LogPrintf, LevelsAgainstThreshold_PrintOrDrop) {
  struct level_case {
    int32_t threshold;
    const char *format;
    std::string console;
    int result;
  };
  // A levelled message prints only when the threshold is above its severity: LOG_WARNING prints at
  // 5 and drops at 4, so its severity is 4. The result counts the formatted text without the
  // prefix and before each newline becomes CR LF. So "state\n" gives 6 while the console shows
  // "EFI stub: state\r\n". Bytes other than '0' to '7' and 'c' leave the marker as text, counted
  // in the result.
  const level_case cases[] = {
      {5, LOG_INFO "state\n", "", 0},
      {5, LOG_WARNING "WARNING: Failed to remap code region read-only\n",
       "EFI stub: WARNING: Failed to remap code region read-only\r\n", 47},
      {5, LOG_ERROR "ERROR: x\n", "EFI stub: ERROR: x\r\n", 9},
      {4, LOG_WARNING "WARNING: x\n", "", 0},
      {4, LOG_ERROR "ERROR: x\n", "EFI stub: ERROR: x\r\n", 9},
      {10, LOG_INFO "state\n", "EFI stub: state\r\n", 6},
      {10, SEVERITY_MARKER "7" "seven", "EFI stub: seven", 5},
      {5, SEVERITY_MARKER "5" "five", "", 0},
      {6, SEVERITY_MARKER "5" "five", "EFI stub: five", 4},
      {0, SEVERITY_MARKER "0" "zero", "", 0},
      {1, SEVERITY_MARKER "0" "zero", "EFI stub: zero", 4},
      // Without a level: never filtered, never prefixed.
      {5, "plain\n", "plain\r\n", 6},
      {4, "plain", "plain", 5},
      {10, "plain", "plain", 5},
      {0, "plain", "plain", 5},
      // 'c' is removed and gives no prefix; any other byte keeps the marker.
      {4, LOG_PLAIN "ab", "ab", 2},
      {10, LOG_PLAIN "ab", "ab", 2},
      {5, SEVERITY_MARKER "9" "ab", "\x01" "9ab", 4},
      {10, SEVERITY_MARKER "8" "ab", "\x01" "8ab", 4},
      {5, SEVERITY_MARKER, "\x01", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    SCOPED_TRACE(c.threshold);
    fw.clear_console();
    severity_threshold = c.threshold;
    EXPECT_EQ(log_printf(c.format), c.result);
    EXPECT_EQ(fw.console_text(), c.console);
  }
}

TEST_F(LogPrintf, PrefixTextAndNotice_GoOutAsSeparateWrites) {
  // 58 is the length of the formatted text alone; %lx prints the status as sixteen hex digits, and
  // the prefix goes out first as a chunk of its own.
  EXPECT_EQ(log_printf(LOG_ERROR "ERROR: efi_get_random_bytes() failed (0x%lx)\n", EFI_OUT_OF_RESOURCES), 58);
  const std::vector<std::u16string> expected = {u"EFI stub: ", u"ERROR: efi_get_random_bytes() failed (0x8000000000000009)\r\n"};
  EXPECT_EQ(fw.output_chunks(), expected);
}

TEST_F(LogPrintf, EmptyLevelledText_WritesPrefixAlone) {
  // An empty formatted text adds no write, so the single OutputString call carries the prefix.
  EXPECT_EQ(log_printf(LOG_ERROR "%s", ""), 0);
  const std::vector<std::u16string> expected = {u"EFI stub: "};
  EXPECT_EQ(fw.output_chunks(), expected);
  EXPECT_EQ(fw.call_count(service::OutputString), 1u);
}

TEST_F(LogPrintf, DroppedMessage_MakesNoFirmwareCall) {
  // Under the default threshold LOG_INFO is dropped; a dropped message returns 0 and makes no
  // firmware call.
  EXPECT_EQ(log_printf(LOG_INFO "Exiting boot services...\n"), 0);
  EXPECT_EQ(fw.call_count(service::OutputString), 0u);
}

TEST_F(LogPrintf, Utf16Argument_ReachesConsoleUnchanged) {
  const char16_t name[] = u"caf\u00e9 \u20ac \U0001F600";
  // 22 is the UTF-8 byte count of the text: 7 for "ERROR: ", 5 for "café", 3 for the euro sign, 4
  // for the emoji, plus two spaces and the newline. The UTF-16 argument arrives on the console
  // unchanged.
  EXPECT_EQ(log_printf(LOG_ERROR "ERROR: %ls\n", wide_text_argument(name)), 22);
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\r\n");
}

TEST_F(LogPrintf, TextAtBufferLimit_CutOnlyFrom256Bytes) {
  struct length_case {
    size_t length;
    int result;
    bool notice;
  };
  // 255 bytes is the most that passes whole. From 256 on, the text is cut to 255, the notice
  // follows and the result is -1. The kept 255 bytes go out as 126, 126 and 3 units, and the
  // 21-unit notice as a chunk of its own.
  const length_case cases[] = {{255, 255, false}, {256, -1, true}, {1000, -1, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    fw.clear_console();
    const std::string text(c.length, 'a');
    EXPECT_EQ(log_printf("%s", text.c_str()), c.result);
    const std::string shown = std::string(255, 'a') + (c.notice ? "[Message truncated]\r\n" : "");
    EXPECT_EQ(fw.console_text(), shown);
    std::vector<size_t> sizes;
    for (const auto &chunk : fw.output_chunks()) sizes.push_back(chunk.size());
    std::vector<size_t> expected_sizes = {126, 126, 3};
    if (c.notice) expected_sizes.push_back(21);
    EXPECT_EQ(sizes, expected_sizes);
  }
}

TEST_F(LogPrintf, CutThroughMultiByteSequence_ShowsItsBytesSingly) {
  // 254 'a' then U+00E9 as two bytes: the cut keeps only its first byte.
  const std::string text = std::string(254, 'a') + "\xc3\xa9";
  EXPECT_EQ(log_printf("%s", text.c_str()), -1);
  // The lone lead byte 0xC3 shows as U+00C3, which console_text gives back as the two bytes C3 83.
  EXPECT_EQ(fw.console_text(), std::string(254, 'a') + "\xc3\x83" "[Message truncated]\r\n");
}

TEST_F(LogPrintf, FailingOutputString_RestOfMessageStillWritten) {
  // Only the prefix write fails; the text is still written and the result is unchanged.
  fw.fail_call(service::OutputString, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(log_printf(LOG_ERROR "ERROR: x\n"), 9);
  EXPECT_EQ(fw.console_text(), "ERROR: x\r\n");
}

TEST(ReadSeverityMarker, LevelCharacters) {
  struct marker_case {
    std::string format;
    char level;
  };
  // Only '0' to '7' and 'c' after 0x01 count as a level; any other byte, uppercase 'C', or a
  // marker at the very end gives 0.
  const marker_case cases[] = {
      {"\x01" "0", '0'}, {"\x01" "3x", '3'}, {"\x01" "7", '7'}, {"\x01" "c", 'c'},
      {"\x01" "8", 0},   {"\x01" "9", 0},    {"\x01" "C", 0},   {"\x01"s, 0},
      {"\x01" "/", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(read_severity_marker(c.format.c_str()), c.level);
  }
}

// Each case is one chunk; expected units without the NUL.
TEST_F(ConsoleWriteUtf8, Decoding_AcceptsOnlyShortestFormScalarValues) {
  struct decode_case {
    std::string bytes;
    std::u16string units;
  };
  // A newline gains a CR before it even right after an existing CR, and a code point above U+FFFF
  // becomes a surrogate pair. A byte that opens no well-formed shortest-form sequence shows as the
  // unit of its own value, and decoding resumes at the next byte. So in E2 C3 A9 the E2 shows
  // alone and C3 A9 still decodes to é.
  const decode_case cases[] = {
      {"abc", u"abc"},
      {"%d%s", u"%d%s"},
      {"a\nb", u"a\r\nb"},
      {"\r\n", u"\r\r\n"},
      {"\n\n", u"\r\n\r\n"},
      {"\x01\x7f", u"\x01\x7f"},
      {"\xc3\xa9", u"\u00e9"},
      {"\xc2\x80", u"\u0080"},
      {"\xdf\xbf", u"\u07ff"},
      {"\xe0\xa0\x80", u"\u0800"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xef\xbf\xbf", std::u16string(1, u'\xffff')},
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
      {"\xf0\x90\x80\x80", u"\xd800\xdc00"},
      {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
      // Overlong, surrogate, beyond U+10FFFF, truncated: shown byte by byte.
      {"\xc0\x80", u"\u00c0\u0080"},
      {"\xc1\xbf", u"\u00c1\u00bf"},
      {"\xe0\x80\x80", u"\u00e0\u0080\u0080"},
      {"\xe0\x9f\xbf", u"\u00e0\u009f\u00bf"},
      {"\xf0\x8f\xbf\xbf", u"\u00f0\u008f\u00bf\u00bf"},
      {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
      {"\xed\xbf\xbf", u"\u00ed\u00bf\u00bf"},
      {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
      {"\xf5\x80\x80\x80", u"\u00f5\u0080\u0080\u0080"},
      {"\xe2\x82", u"\u00e2\u0082"},
      {"\xc3", u"\u00c3"},
      {"\xc3" "A", u"\u00c3" "A"},
      {"\xf0\x9f\x98" "A", u"\u00f0\u009f\u0098" "A"},
      {"\xe2\xc3\xa9", u"\u00e2\u00e9"},
      {"\x80\xbf", u"\u0080\u00bf"},
      {"\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},
      {"\xfe\xff", u"\u00fe\u00ff"},
      {"caf\xe9", u"caf\u00e9"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    fw.clear_console();
    console_write_utf8(c.bytes.c_str());
    ASSERT_EQ(fw.output_chunks().size(), 1u);
    EXPECT_EQ(fw.output_chunks()[0], c.units);
  }
}

TEST_F(ConsoleWriteUtf8, LongText_GoesOutInChunksOf126Units) {
  struct chunk_case {
    const char *name;
    std::string text;
    std::vector<size_t> sizes;
  };
  // A chunk closes at 126 units, but a two-unit item, CR LF or a surrogate pair, that starts at
  // unit 126 goes in whole, giving 127. A three-byte character after 125 units adds one unit and
  // fills the chunk at 126. 64 newlines are 128 units and split after 63 pairs into 126 and 2.
  const chunk_case cases[] = {
      {"300 ascii", std::string(300, 'x'), {126, 126, 48}},
      {"126 ascii", std::string(126, 'x'), {126}},
      {"127 ascii", std::string(127, 'x'), {126, 1}},
      {"125 then newline", std::string(125, 'x') + "\n", {127}},
      {"125 then newline then more", std::string(125, 'x') + "\nyz", {127, 2}},
      {"124 then newline", std::string(124, 'x') + "\nyz", {126, 2}},
      {"125 then surrogate pair", std::string(125, 'x') + "\xf0\x9f\x98\x80" "z", {127, 1}},
      {"125 then 3-byte", std::string(125, 'x') + "\xe2\x82\xac" "z", {126, 1}},
      {"newlines only", std::string(64, '\n'), {126, 2}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fw.clear_console();
    console_write_utf8(c.text.c_str());
    EXPECT_EQ(chunk_sizes(), c.sizes);
  }
}

TEST_F(ConsoleWriteUtf8, PairsNeverSplitAcrossChunks) {
  std::string text = std::string(125, 'x') + "\xf0\x9f\x98\x80";
  console_write_utf8(text.c_str());
  ASSERT_EQ(fw.output_chunks().size(), 1u);
  // Units 125 and 126, counted from zero, are the pair, both inside the one chunk.
  EXPECT_EQ(fw.output_chunks()[0].substr(125), u"\xd83d\xde00");
}

TEST_F(ConsoleWriteUtf8, EmptyOrNullText_MakesNoFirmwareCall) {
  console_write_utf8("");
  console_write_utf8(nullptr);
  EXPECT_EQ(fw.call_count(service::OutputString), 0u);
}

TEST_F(ConsoleWriteUtf8, FailingChunk_IsNotRetriedAndRestStillGoesOut) {
  fw.fail_call(service::OutputString, 1, EFI_DEVICE_ERROR);
  // The first of three chunks fails and is not sent again: three calls in all, and the fake
  // records only the two that succeeded.
  console_write_utf8(std::string(300, 'x').c_str());
  EXPECT_EQ(fw.call_count(service::OutputString), 3u);
  EXPECT_EQ(chunk_sizes(), (std::vector<size_t>{126, 48}));
}

TEST_F(ConsoleWriteUtf8, PercentSigns_AreNotFormatted) {
  // The text goes out as given, not used as a format string.
  console_write_utf8("100% %s %d\n");
  EXPECT_EQ(fw.console_text(), "100% %s %d\r\n");
}

TEST_F(ConsoleWriteUtf8, NoConsoleOutput_WritesNothingAndDoesNotCrash) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *saved = fw.system_table()->ConOut;
  // Without ConOut, efi_output_string reports EFI_UNSUPPORTED while console_write_utf8 runs and
  // log_printf still returns its usual 9, none of them reaching OutputString.
  fw.system_table()->ConOut = nullptr;
  EXPECT_EQ(efi_output_string(u"x"), EFI_UNSUPPORTED);
  console_write_utf8("text\n");
  EXPECT_EQ(log_printf(LOG_ERROR "ERROR: x\n"), 9);
  // ConOut goes back into the fake's table before the call count is checked.
  fw.system_table()->ConOut = saved;
  EXPECT_EQ(fw.call_count(service::OutputString), 0u);
}

TEST_F(LogPrintf, AfterExitBootServicesBegan_NothingReachesTheConsole) {
  // Once the boot-services-ending flag is set, neither log_printf nor efi_output_string makes an
  // OutputString call.
  efi_set_boot_services_ending(true);
  log_printf(LOG_ERROR "ERROR: late\n");
  EXPECT_EQ(efi_output_string(u"x"), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.call_count(service::OutputString), 0u);
  EXPECT_EQ(fw.console_text(), "");
}

TEST(EfiOutputString, NoSystemTable_ReturnsUnsupported) {
  fake::reset_system_globals();
  EXPECT_EQ(efi_output_string(u"x"), EFI_UNSUPPORTED);
}

TEST_F(ConsoleWriteUtf8, EfiOutputString_PassesFirmwareStatusUp) {
  // Only the first OutputString call fails: its status is returned and its units are not recorded,
  // while the next call succeeds.
  fw.fail_call(service::OutputString, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(efi_output_string(u"ab"), EFI_DEVICE_ERROR);
  EXPECT_EQ(efi_output_string(u"cd"), EFI_SUCCESS);
  EXPECT_EQ(all_units(), u"cd");
}

}  // namespace
