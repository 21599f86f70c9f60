/*
 * Checks print_mode_table and the list request. The function prints a header and one line per mode
 * whose query succeeds: a star marks the current mode, a dash an unusable format, and the line
 * gives the resolution with the format word or the bitmask depth. It then prompts and waits for a
 * key or ten seconds and returns the current mode number. Expected console text is written with
 * plain newlines and run through crlf. The fake firmware's clock, Stall count and event count show
 * how the wait ended.
 */
#include "graphics/mode_list.h"

#include <gtest/gtest.h>

#include <string>

#include "console/log.h"
#include "graphics/graphics_setup.h"
#include "graphics/video_request.h"
#include "tests/graphics/graphics_test_support.h"

namespace service = fake::service;

namespace {

using fake::graphics_device;
using fake::graphics_device_setup;
using fake::graphics_mode;

// Ten seconds in the 100 ns units the firmware's clock uses.
constexpr uint64_t TEN_SECONDS_100NS = 100'000'000;

// The console writes every newline as a carriage return plus line feed, so expected text is
// converted the same way.
std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const std::string HEADER_0_3 = "Available graphics modes are 0-3\n  * = current mode\n  - = unusable mode\n";
const std::string PROMPT = "\nPress any key to continue (or wait 10 seconds)\n";

// One mode of each kind, with mode 1 current: rgb, bgr, a 5:6:5 bitmask printed by depth as 16,
// and Blt-only, which is marked unusable.
graphics_device_setup example_device() {
  graphics_device_setup setup;
  setup.modes = {{1024, 768, PixelRedGreenBlueReserved8BitPerColor},
                 {1920, 1080, PixelBlueGreenRedReserved8BitPerColor},
                 {640, 480, PixelBitMask, {0xf800, 0x7e0, 0x1f, 0}},
                 {800, 600, PixelBltOnly}};
  setup.current = 1;
  return setup;
}

const std::string EXAMPLE_LINES =
    "Mode   0   : Resolution 1024x768-rgb\n"
    "Mode   1 * : Resolution 1920x1080-bgr\n"
    "Mode   2   : Resolution 640x480-16\n"
    "Mode   3  -: Resolution 800x600-blt\n";

// Every mode-information block goes back: each firmware checks its pool at
// its end.
class ModeList : public graphics_test::firmware_fixture {};

TEST_F(ModeList, Example_PrintsEveryModeAndPrompt_KeyEndsWaitAtOnce) {
  graphics_device device(fw, example_device());
  fw.push_key({0, u' '}, 0);
  // Returns the current mode's number, 1. The key queued for time 0 ends the wait at once, so the
  // clock stays at 0; each of the four modes' information blocks is handed out once.
  EXPECT_EQ(print_mode_table(&device.protocol), 1u);
  EXPECT_EQ(fw.console_text(), crlf(HEADER_0_3 + EXAMPLE_LINES + PROMPT));
  EXPECT_EQ(fw.now_100ns(), 0u);
  EXPECT_EQ(device.info_blocks_handed_out, 4u);
  EXPECT_TRUE(device.set_calls.empty());
}

TEST_F(ModeList, UnderQuiet_StillPrintsEverything) {
  // Even the quietest severity threshold does not hide the table. The key arrives at 2 s, before
  // the ten seconds run out, and the clock stops there.
  severity_threshold = SEVERITY_THRESHOLD_QUIET;
  graphics_device device(fw, example_device());
  fw.push_key({0, u'x'}, 20'000'000);
  EXPECT_EQ(print_mode_table(&device.protocol), 1u);
  EXPECT_EQ(fw.console_text(), crlf(HEADER_0_3 + EXAMPLE_LINES + PROMPT));
  EXPECT_EQ(fw.now_100ns(), 20'000'000u);
}

TEST_F(ModeList, NoKey_GoesOnAfterTenSeconds) {
  graphics_device device(fw, example_device());
  EXPECT_EQ(print_mode_table(&device.protocol), 1u);
  // With no key, the wait ends after exactly ten seconds on a timer event rather than Stall, and
  // closes every event it opened.
  EXPECT_EQ(fw.now_100ns(), TEN_SECONDS_100NS);
  EXPECT_EQ(fw.call_count(service::Stall), 0u);
  EXPECT_EQ(fw.events_open(), 0u);
}

TEST_F(ModeList, NoConsoleInput_ErrorThenTenSecondStall) {
  graphics_device device(fw, example_device());
  // Without a console input device the key cannot be read. An error is printed, and a single
  // ten-second Stall replaces the wait.
  fw.remove_console_input();
  EXPECT_EQ(print_mode_table(&device.protocol), 1u);
  EXPECT_EQ(fw.console_text(),
            crlf(HEADER_0_3 + EXAMPLE_LINES + PROMPT +
                 "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n"));
  EXPECT_EQ(fw.now_100ns(), TEN_SECONDS_100NS);
  EXPECT_EQ(fw.call_count(service::Stall), 1u);
}

TEST_F(ModeList, FailingQueries_LeaveGaps_CurrentWithoutMarker) {
  graphics_device device(fw, example_device());
  // Modes whose query fails are left out altogether. As the current mode 1 is among them, no line
  // carries the star.
  device.broken_modes = {1, 3};
  fw.push_key({0, u' '}, 0);
  EXPECT_EQ(print_mode_table(&device.protocol), 1u);
  EXPECT_EQ(fw.console_text(), crlf(HEADER_0_3 +
                                    "Mode   0   : Resolution 1024x768-rgb\n"
                                    "Mode   2   : Resolution 640x480-16\n" +
                                    PROMPT));
}

TEST_F(ModeList, PixelFormats_WordDepthAndMarker) {
  // Bitmask modes print their depth, which is 8 for overlapping masks and empty when no bits are
  // set. rgb, bgr and blt print words, and any format past the known ones, even 0xffffffff, prints
  // xxx and is marked unusable.
  end_shared_firmware();
  const struct {
    const char *name;
    graphics_mode mode;
    const char *line;
  } cases[] = {
      {"rgb", {640, 480, PixelRedGreenBlueReserved8BitPerColor}, "Mode   0 * : Resolution 640x480-rgb\n"},
      {"bgr", {640, 480, PixelBlueGreenRedReserved8BitPerColor}, "Mode   0 * : Resolution 640x480-bgr\n"},
      {"bitmask 24", {640, 480, PixelBitMask, {0xff0000, 0xff00, 0xff, 0}}, "Mode   0 * : Resolution 640x480-24\n"},
      {"bitmask 32", {640, 480, PixelBitMask, {0xff, 0xff00, 0xff0000, 0xff000000}},
       "Mode   0 * : Resolution 640x480-32\n"},
      {"bitmask overlapping", {640, 480, PixelBitMask, {0xff, 0xff, 0xff, 0}}, "Mode   0 * : Resolution 640x480-8\n"},
      {"bitmask no bits", {640, 480, PixelBitMask, {}}, "Mode   0 * : Resolution 640x480-\n"},
      {"blt", {640, 480, PixelBltOnly}, "Mode   0 *-: Resolution 640x480-blt\n"},
      {"past the enumeration", {640, 480, 7}, "Mode   0 *-: Resolution 640x480-xxx\n"},
      {"negative", {640, 480, 0xffffffff}, "Mode   0 *-: Resolution 640x480-xxx\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::firmware local{16ull << 20};
    graphics_device_setup setup;
    setup.modes = {c.mode};
    graphics_device device(local, setup);
    local.push_key({0, u' '}, 0);
    EXPECT_EQ(print_mode_table(&device.protocol), 0u);
    EXPECT_EQ(local.console_text(),
              crlf(std::string("Available graphics modes are 0-0\n  * = current mode\n  - = unusable mode\n") +
                   c.line + PROMPT));
    // The marker and the setup agree on what is usable.
    EXPECT_EQ(pixel_format_usable(c.mode.format), std::string(c.line).find("*-") == std::string::npos);
    EXPECT_EQ(local.pool_blocks_held(), 0u);
  }
}

TEST_F(ModeList, WideNumbersAndResolutions_Printed) {
  graphics_device_setup setup;
  // 1001 modes, so the number column reaches four digits. Only the last is usable and current; the
  // other 1000 are broken, so only its line prints and 1000 is returned.
  for (uint32_t i = 0; i < 1001; ++i) setup.modes.push_back({4096, 2160, PixelBltOnly});
  setup.modes.back().format = PixelBlueGreenRedReserved8BitPerColor;
  setup.current = 1000;
  graphics_device device(fw, setup);
  device.broken_modes.resize(1000);
  for (uint32_t i = 0; i < 1000; ++i) device.broken_modes[i] = i;
  fw.push_key({0, u' '}, 0);
  EXPECT_EQ(print_mode_table(&device.protocol), 1000u);
  EXPECT_EQ(fw.console_text(), crlf("Available graphics modes are 0-1000\n  * = current mode\n  - = unusable mode\n"
                                    "Mode 1000 * : Resolution 4096x2160-bgr\n" +
                                    PROMPT));
}

TEST_F(ModeList, ListRequest_KeepsCurrentModeAndFillsRecord) {
  graphics_device device(fw, fake::ramfb_setup());
  // A list request prints the table and waits for the key, then fills the record from the current
  // mode without calling SetMode.
  video_mode_request.request_kind = VIDEO_REQUEST_LIST;
  fw.push_key({0, u'\r'}, 0);
  framebuffer_info_record record{};
  ASSERT_EQ(efi_fill_framebuffer_info(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 8), EFI_SUCCESS);
  EXPECT_TRUE(device.set_calls.empty());
  EXPECT_EQ(+record.pixels_across, 800);
  EXPECT_EQ(fw.console_text(), crlf("Available graphics modes are 0-2\n  * = current mode\n  - = unusable mode\n"
                                    "Mode   0   : Resolution 640x480-bgr\n"
                                    "Mode   1 * : Resolution 800x600-bgr\n"
                                    "Mode   2   : Resolution 1024x768-bgr\n" +
                                    PROMPT));
}

}  // namespace
