/*
 * Tests efi_apply_boot_options, which reads a command line into the globals boot_option_flags,
 * severity_threshold and video_mode_request. A parameterized table gives each text together with
 * the flags to start from and the expected results. Each table case sets the start flags, parses
 * under a fresh fake firmware, and then checks the globals, the caller's text, the pool and the
 * console. Separate tests cover null text, the size and type of the pool copy, the 2047-byte
 * limit, refused allocations, a failing FreePool, and avoid_specific_purpose_memory.
 */
#include "cmdline/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/command_line.h"
#include "console/log.h"
#include "graphics/video_request.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/granted_with_warning.h"

#include "tests/support/escaped.h"

namespace service = fake::service;

namespace {

using test_text::escaped;

// Holds the six flag fields as one comparable value, so that EXPECT_EQ can report a whole set.
// Every braced row in the table uses this field order.
struct flags {
  uint8_t nosoftreserve, nokaslr, noinitrd, nochunk, novamap, disable_early_pci_dma;
  bool operator==(const flags &) const = default;
};

// Copies the global record field by field, so a later change to the global leaves the snapshot as
// it was.
flags current_flags() {
  const boot_option_flags_record &f = boot_option_flags;
  return {f.nosoftreserve, f.nokaslr, f.noinitrd, f.nochunk, f.novamap, f.disable_early_pci_dma};
}

// Casts each field to int, because a uint8_t is otherwise printed as a character.
std::ostream &operator<<(std::ostream &out, const flags &f) {
  return out << "{nosoftreserve " << int(f.nosoftreserve) << ", nokaslr " << int(f.nokaslr) << ", noinitrd "
             << int(f.noinitrd) << ", nochunk " << int(f.nochunk) << ", novamap " << int(f.novamap)
             << ", disable_early_pci_dma " << int(f.disable_early_pci_dma) << "}";
}

constexpr flags NONE = {0, 0, 0, 0, 0, 0};
constexpr flags ALL = {1, 1, 1, 1, 1, 1};

// start is written into the global before the parse and expected is compared after it.
// video_number is checked only when video_kind is VIDEO_REQUEST_MODE, so it defaults to 0.
struct option_case {
  const char *command_line;  // Q stands for the double quote
  flags start;
  flags expected;
  int32_t threshold;
  uint32_t video_kind;
  uint32_t video_number = 0;
};

// Prints only the escaped command line, so that a failing parameter reads as its text and not as a
// byte dump.
void PrintTo(const option_case &c, std::ostream *out) { *out << "'" + escaped(c.command_line) + "'"; }

constexpr int32_t DEFAULT = SEVERITY_THRESHOLD_DEFAULT;
constexpr int32_t QUIET = SEVERITY_THRESHOLD_QUIET;
constexpr int32_t DEBUG = SEVERITY_THRESHOLD_DEBUG;

// The rows pin down the parser's behaviour: a value on a plain word is ignored, and "nokaslr=0"
// still sets nokaslr. A bare "--" ends parsing, but "--=x" does not. Matching is exact and
// case-sensitive. Each efi= list clears nosoftreserve, nochunk and novamap before applying its own
// words. For example, "efi=novamap efi=debug" ends with novamap at 0. disable_early_pci_dma
// changes only by name, and no_disable wins in either order. The last quiet or debug wins. For
// video, only "efifb:" plus list, auto or mode=N counts, and N may be hexadecimal (0x10 gives 16).
const option_case OPTION_CASES[] = {
    {"", NONE, NONE, DEFAULT, VIDEO_REQUEST_NONE},
    {"   ", NONE, NONE, DEFAULT, VIDEO_REQUEST_NONE},
    {"console=ttyAMA0", NONE, NONE, DEFAULT, VIDEO_REQUEST_NONE},
    {"nokaslr", NONE, {0, 1, 0, 0, 0, 0}, DEFAULT, VIDEO_REQUEST_NONE},
    {"nokaslr=0", NONE, {0, 1, 0, 0, 0, 0}, DEFAULT, VIDEO_REQUEST_NONE},
    {"quiet=no", NONE, NONE, QUIET, VIDEO_REQUEST_NONE},
    {"noinitrd", NONE, {0, 0, 1, 0, 0, 0}, DEFAULT, VIDEO_REQUEST_NONE},
    {"NOKASLR nokaslrx xnokaslr", NONE, NONE, DEFAULT, VIDEO_REQUEST_NONE},
    {"-- nokaslr", NONE, NONE, DEFAULT, VIDEO_REQUEST_NONE},
    {"quiet -- nokaslr", NONE, NONE, QUIET, VIDEO_REQUEST_NONE},
    {"--=x nokaslr", NONE, {0, 1, 0, 0, 0, 0}, DEFAULT, VIDEO_REQUEST_NONE},
    {"efi", ALL, ALL, DEFAULT, VIDEO_REQUEST_NONE},
    {"efi=", ALL, {0, 1, 1, 0, 0, 1}, DEFAULT, VIDEO_REQUEST_NONE},
    {"efi=nochunk", NONE, {0, 0, 0, 1, 0, 0}, DEFAULT, VIDEO_REQUEST_NONE},
    {"efi=nosoftreserve", NONE, {1, 0, 0, 0, 0, 0}, DEFAULT, VIDEO_REQUEST_NONE},
    {"efi=novamap efi=debug", NONE, NONE, DEBUG, VIDEO_REQUEST_NONE},
    {"efi=disable_early_pci_dma efi=debug", NONE, {0, 0, 0, 0, 0, 1}, DEBUG, VIDEO_REQUEST_NONE},
    {"efi=no_disable_early_pci_dma,disable_early_pci_dma", NONE, NONE, DEFAULT, VIDEO_REQUEST_NONE},
    {"efi=disable_early_pci_dma,no_disable_early_pci_dma", NONE, NONE, DEFAULT, VIDEO_REQUEST_NONE},
    {"efi=no_disable_early_pci_dma", ALL, {0, 1, 1, 0, 0, 0}, DEFAULT, VIDEO_REQUEST_NONE},
    {"efi=novamapx", ALL, {0, 1, 1, 0, 0, 1}, DEFAULT, VIDEO_REQUEST_NONE},
    {"efi=NoVaMap", NONE, NONE, DEFAULT, VIDEO_REQUEST_NONE},
    {"efi=nochunk,novamap,nosoftreserve,disable_early_pci_dma,debug", NONE, {1, 0, 0, 1, 1, 1}, DEBUG,
     VIDEO_REQUEST_NONE},
    {"efi=Qnochunk,novamapQ", NONE, {0, 0, 0, 1, 1, 0}, DEFAULT, VIDEO_REQUEST_NONE},
    {"Qefi=nosoftreserveQ QnokaslrQ", NONE, {1, 1, 0, 0, 0, 0}, DEFAULT, VIDEO_REQUEST_NONE},
    {"efi=Qnovamap debugQ", NONE, NONE, DEFAULT, VIDEO_REQUEST_NONE},
    {"efi=novamap, debug", NONE, {0, 0, 0, 0, 1, 0}, DEFAULT, VIDEO_REQUEST_NONE},
    {"quiet efi=debug", NONE, NONE, DEBUG, VIDEO_REQUEST_NONE},
    {"efi=debug quiet", NONE, NONE, QUIET, VIDEO_REQUEST_NONE},
    {"\tnokaslr\r\vnoinitrd\f", NONE, {0, 1, 1, 0, 0, 0}, DEFAULT, VIDEO_REQUEST_NONE},
    {"x\xc2\xa0nokaslr", NONE, {0, 1, 0, 0, 0, 0}, DEFAULT, VIDEO_REQUEST_NONE},
    {"video=efifb:list", NONE, NONE, DEFAULT, VIDEO_REQUEST_LIST},
    {"video=efifb:", NONE, NONE, DEFAULT, VIDEO_REQUEST_NONE},
    {"video=efifb video video=vesafb:list video=EFIFB:list", NONE, NONE, DEFAULT, VIDEO_REQUEST_NONE},
    {"video=efifb:auto video=efifb:junk", NONE, NONE, DEFAULT, VIDEO_REQUEST_AUTO},
    {"video=efifb:list video=efifb:mode=2", NONE, NONE, DEFAULT, VIDEO_REQUEST_MODE, 2},
    {"Qvideo=efifb:mode=0x10Q", NONE, NONE, DEFAULT, VIDEO_REQUEST_MODE, 16},
    {"video=Qefifb:mode=7Q", NONE, NONE, DEFAULT, VIDEO_REQUEST_MODE, 7},
    {"video=efifb:auto -- video=efifb:list", NONE, NONE, DEFAULT, VIDEO_REQUEST_AUTO},
};

// Every Q becomes a double quote, so no row can contain a literal Q.
std::string with_quotes(std::string text) {
  for (char &c : text) {
    if (c == 'Q') c = '"';
  }
  return text;
}

// Relies on boot_option_flags_record listing its fields in the same order as flags.
void set_flags(const flags &f) {
  boot_option_flags = {f.nosoftreserve, f.nokaslr, f.noinitrd, f.nochunk, f.novamap, f.disable_early_pci_dma};
}

// The fixture member gives each parameter run a firmware of its own.
class ApplyBootOptionsTest : public testing::TestWithParam<option_case> {
 protected:
  fake::firmware fw;
};

TEST_P(ApplyBootOptionsTest, SetsFlagsThresholdAndRequest) {
  const option_case &c = GetParam();
  set_flags(c.start);
  const std::string source = with_quotes(c.command_line);
  // Copies the text with its NUL into an exactly sized buffer. The check at the end compares this
  // buffer with source to prove the parser wrote nothing into it.
  const std::vector<char> text(source.c_str(), source.c_str() + source.size() + 1);

  EXPECT_EQ(efi_apply_boot_options(text.data()), EFI_SUCCESS);

  EXPECT_EQ(current_flags(), c.expected) << c.command_line;
  EXPECT_EQ(severity_threshold, c.threshold) << c.command_line;
  EXPECT_EQ(video_mode_request.request_kind, c.video_kind) << c.command_line;
  // mode_number_or_width is compared only for mode requests, since the other kinds carry no
  // number.
  if (c.video_kind == VIDEO_REQUEST_MODE) EXPECT_EQ(video_mode_request.mode_number_or_width, c.video_number);
  EXPECT_EQ(std::string(text.data()), source) << "the caller's text must stay unchanged";
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
  // Any console output would mean the parser warned or failed on input that every row treats as
  // valid.
  EXPECT_EQ(fw.console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, ApplyBootOptionsTest, testing::ValuesIn(OPTION_CASES));

// A null line is accepted as empty, and no pool copy is ever requested for it.
TEST(BootOptionParserTest, NullText_SucceedsWithoutAllocating) {
  fake::firmware fw;
  EXPECT_EQ(efi_apply_boot_options(nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.call_count(service::AllocatePool), 0u);
}

// The copy is the text length plus its NUL, capped at 2048. So "" gives 1, "nokaslr" (7) gives 8,
// 2047 bytes give 2048, and 5000 bytes also give 2048. Each case checks for exactly one allocation
// of type EfiLoaderData, released by exactly one FreePool.
TEST(BootOptionParserTest, Copy_IsBoundedLoaderDataAndReleased) {
  struct size_case {
    std::string text;
    uint64_t copy_bytes;
  };
  const std::vector<size_case> cases = {
      {"", 1}, {"nokaslr", 8}, {std::string(2047, 'a'), 2048}, {std::string(5000, 'a'), 2048}};
  for (const size_case &c : cases) {
    fake::firmware fw;
    std::vector<fake::pool_block> copies;
    // On each AllocatePool call, records the last block that the fake lists, so the size and type
    // of the copy can be checked after the parse.
    fw.on_call(service::AllocatePool, [&](uint64_t) { copies.push_back(fw.pool_blocks().back()); });
    EXPECT_EQ(efi_apply_boot_options(c.text.c_str()), EFI_SUCCESS);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].size, c.copy_bytes);
    EXPECT_EQ(copies[0].type, EfiLoaderData);
    EXPECT_EQ(fw.call_count(service::FreePool), 1u);
    EXPECT_EQ(fw.pool_blocks_held(), 0u);
  }
}

// Only the first 2047 bytes are parsed. In the first case, 2039 + 1 + 7 = 2047, so "nokaslr" fits
// exactly. With 2040 x's, the last 'r' is cut off. In the last case, 2032 x's and a space leave 14
// bytes, so only "efi=novamap,de" is read and debug is lost.
TEST(BootOptionParserTest, LongCommandLine_OnlyFirst2047BytesParsed) {
  struct long_case {
    std::string text;
    flags expected;
    int32_t threshold;
  };
  const std::vector<long_case> cases = {
      // The word ends exactly at byte 2047.
      {std::string(2039, 'x') + " nokaslr", {0, 1, 0, 0, 0, 0}, DEFAULT},
      // The word runs past: parsed as "nokasl".
      {std::string(2040, 'x') + " nokaslr", NONE, DEFAULT},
      // The word begins behind the limit.
      {std::string(2047, 'x') + " nokaslr", NONE, DEFAULT},
      // The list is cut to "novamap,de".
      {std::string(2047 - 1 - 14, 'x') + " efi=novamap,debug", {0, 0, 0, 0, 1, 0}, DEFAULT},
  };
  for (const long_case &c : cases) {
    fake::firmware fw;
    EXPECT_EQ(efi_apply_boot_options(c.text.c_str()), EFI_SUCCESS);
    EXPECT_EQ(current_flags(), c.expected) << c.text.size();
    EXPECT_EQ(severity_threshold, c.threshold);
  }
}

// A warning is no grant of the copy: the parse fails like on an error, with
// the firmware's status, and a block that came with the warning is given back.
class BootOptionParserAllocation : public testing::TestWithParam<fake::allocation_refusal> {};

// Starts from nochunk and novamap set. It then refuses the first AllocatePool with the injected
// status, possibly handing over a block anyway. The parser must return that status and apply none
// of the four options. It must also give back any granted block and print nothing.
TEST_P(BootOptionParserAllocation, Fails_ReturnsStatusChangesNothingHoldsNothing) {
  const fake::allocation_refusal &c = GetParam();
  fake::firmware fw;
  set_flags({0, 0, 0, 1, 1, 0});
  fake::refuse_call(fw, service::AllocatePool, 1, c.injected, c.granted);
  EXPECT_EQ(efi_apply_boot_options("nokaslr quiet efi=debug video=efifb:list"), c.injected);
  EXPECT_EQ(current_flags(), (flags{0, 0, 0, 1, 1, 0}));
  EXPECT_EQ(severity_threshold, DEFAULT);
  EXPECT_EQ(video_mode_request.request_kind, VIDEO_REQUEST_NONE);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
  EXPECT_EQ(fw.console_text(), "");
}

// Each refusal's own name becomes the suffix of its generated test name.
INSTANTIATE_TEST_SUITE_P(Cases, BootOptionParserAllocation, testing::ValuesIn(fake::ALLOCATION_REFUSALS),
                         [](const auto &info) { return std::string(info.param.name); });

// Only the first FreePool fails, with EFI_INVALID_PARAMETER. The options are still applied and the
// status is still EFI_SUCCESS, so a release failure does not undo the parse.
TEST(BootOptionParserTest, FreePoolFails_StillSucceeds) {
  fake::firmware fw;
  fw.fail_call(service::FreePool, 1, EFI_INVALID_PARAMETER);
  EXPECT_EQ(efi_apply_boot_options("nokaslr"), EFI_SUCCESS);
  EXPECT_EQ(boot_option_flags.nokaslr, 1);
  // The copy whose release was refused, and nothing else.
  EXPECT_EQ(fw.pool_blocks_held(), 1u);
  fw.allow_held_at_end();
}

// The value is true under each fresh fake firmware, checked before parsing. It turns false only
// when the last efi= list contains nosoftreserve. A later "efi=debug" turns it back to true, and
// the bare word "nosoftreserve" has no effect.
TEST(AvoidSpecificPurposeMemoryTest, FollowsNosoftreserve) {
  struct sp_case {
    const char *command_line;
    bool avoid;
  };
  const sp_case cases[] = {
      {"", true},
      {"efi=nosoftreserve", false},
      {"efi=nosoftreserve efi=debug", true},
      {"efi=debug,nosoftreserve", false},
      {"nosoftreserve", true},
  };
  for (const sp_case &c : cases) {
    fake::firmware fw;
    EXPECT_TRUE(avoid_specific_purpose_memory());
    ASSERT_EQ(efi_apply_boot_options(c.command_line), EFI_SUCCESS);
    EXPECT_EQ(avoid_specific_purpose_memory(), c.avoid) << c.command_line;
  }
}

}  // namespace
