/*
 * Checks efi_fill_framebuffer_info against a fake firmware, and split_color_mask and
 * pixel_depth_bits directly. Each test builds one or more fake graphics devices with their own
 * mode lists and sets the global video_mode_request. It then calls the fill function with a
 * handle-buffer size and checks four things: the returned status, the 64-byte
 * framebuffer_info_record, any error text on the console, and the fake's logs of queried modes,
 * SetMode calls and pool blocks. Tests that loop over cases first end the fixture's shared
 * firmware, because only one firmware may live at a time. Each case then gets a fresh firmware,
 * whose end checks that its pool came back.
 */
#include "graphics/graphics_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/log.h"
#include "graphics/video_request.h"
#include "tests/graphics/graphics_test_support.h"

namespace service = fake::service;

namespace {

using fake::bit_masks;
using fake::graphics_device;
using fake::graphics_device_setup;
using fake::graphics_mode;
using graphics_test::record_bytes;

// Masks for PixelBitMask modes: 24-bit 8:8:8 with no spare bits, 32-bit 8:8:8:8 with the top byte
// spare, and 16-bit 5:6:5. Red sits highest in each, so red's shift is 16, 16 and 11 respectively.
constexpr EFI_PIXEL_BITMASK MASKS_888 = {0xff0000, 0xff00, 0xff, 0};
constexpr EFI_PIXEL_BITMASK MASKS_8888 = {0xff0000, 0xff00, 0xff, 0xff000000};
constexpr EFI_PIXEL_BITMASK MASKS_565 = {0xf800, 0x7e0, 0x1f, 0};

// The masks default to all zero, which only matters for PixelBitMask modes; the other formats
// ignore them.
graphics_mode mode_of(uint32_t width, uint32_t height, EFI_GRAPHICS_PIXEL_FORMAT format,
                      EFI_PIXEL_BITMASK masks = {}) {
  return {width, height, format, masks, 0};
}

// The marker defaults to set, so a lone device counts as the marked one. A base of 0 leaves the
// frame buffer address to the fake, which then backs it with host memory.
graphics_device_setup device_of(std::vector<graphics_mode> modes, uint32_t current, bool marker = true,
                                uint64_t base = 0) {
  graphics_device_setup setup;
  setup.modes = std::move(modes);
  setup.current = current;
  setup.console_out_marker = marker;
  setup.frame_buffer_base = base;
  return setup;
}

// Writes only the kind and the number. The height, order and depth fields keep whatever an earlier
// request left in them.
void request_mode(uint32_t number) {
  video_mode_request.request_kind = VIDEO_REQUEST_MODE;
  video_mode_request.mode_number_or_width = number;
}

// Overwrites all five fields in order: kind, width, height, order (-1 any, 0 rgb, 1 bgr, as the
// resolution cases use them) and depth (0 for any).
void request_resolution(uint32_t width, uint32_t height, int32_t order, uint8_t depth) {
  video_mode_request = {VIDEO_REQUEST_RESOLUTION, width, height, order, depth};
}

class GraphicsSetup : public graphics_test::firmware_fixture {
 protected:
  // Zero-initialised, so record_untouched can tell whether the fill wrote anything at all.
  framebuffer_info_record record{};

  // Sizes the handle buffer the way a caller would: it asks LocateHandle with no buffer and a size
  // of 0, and ignores the status because only the reported size matters.
  EFI_STATUS fill() {
    UINTN bytes = 0;
    (void)fw.system_table()->BootServices->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                                         &bytes, nullptr);
    // With no graphics handle nothing is reported. Falling back to one handle's worth lets the
    // fill run anyway and return LocateHandle's own status, as the no-handle test expects.
    if (bytes == 0) bytes = sizeof(EFI_HANDLE);
    return efi_fill_framebuffer_info(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, bytes);
  }

  // Compares all 64 bytes of the record with zeros, so even a partial write counts as touched.
  bool record_untouched() const { return record_bytes(record) == std::array<uint8_t, 64>{}; }
};

// ---- The record's bytes -------------------------------------------------------------------------

TEST_F(GraphicsSetup, Rgb1024x768At2GiB_GivesTheDocumentedBytes) {
  // One RGB 1024x768 mode with its frame buffer at 0x80000000. The whole record is then matched
  // byte for byte, which pins every field's offset and width at once.
  graphics_device device(fw, device_of({mode_of(1024, 768, PixelRedGreenBlueReserved8BitPerColor)}, 0, true,
                                       0x80000000));
  ASSERT_EQ(fill(), EFI_SUCCESS);
  const std::array<uint8_t, 64> expected = {
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70,
      0x00, 0x00, 0x00, 0x04, 0x00, 0x03, 0x20, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x30, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x08, 0x00, 0x08, 0x08, 0x08, 0x10, 0x08, 0x18, 0x00, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(record_bytes(record), expected);
}

// One pixel format with every channel's expected width and shift, the expected bits per pixel, row
// size and depth.
struct format_case {
  const char *name;
  EFI_GRAPHICS_PIXEL_FORMAT format;
  EFI_PIXEL_BITMASK masks;
  uint8_t red[2], green[2], blue[2], spare[2];  // width, shift
  uint16_t pixel_bits;
  uint32_t bytes_per_pixel_x8;  // bytes_per_row = this x PixelsPerScanLine / 8
  // What pixel_depth_bits should return. It can differ from pixel_bits when channel masks overlap.
  uint8_t depth;
};

TEST_F(GraphicsSetup, PixelFormats_FillChannelsBitsAndRowBytes) {
  // Each case below makes its own firmware, so the fixture's must end first.
  end_shared_firmware();
  // Channel widths span from a mask's lowest to its highest set bit, so 0x81 gives width 8, not 2.
  // pixel_bits adds the four widths: overlapping 0xff masks give 8+8+8 = 24, while the depth
  // counts the shared bits once and gives 8. For 565, 0xf800 gives width 5 and shift 11, 0x7e0
  // gives 6 and 5, and rows take 16 x 832 / 8 = 1664 bytes.
  const format_case cases[] = {
      {"rgb", PixelRedGreenBlueReserved8BitPerColor, {}, {8, 0}, {8, 8}, {8, 16}, {8, 24}, 32, 32, 32},
      {"bgr", PixelBlueGreenRedReserved8BitPerColor, {}, {8, 16}, {8, 8}, {8, 0}, {8, 24}, 32, 32, 32},
      {"bitmask 888", PixelBitMask, MASKS_888, {8, 16}, {8, 8}, {8, 0}, {0, 0}, 24, 24, 24},
      {"bitmask 8888", PixelBitMask, MASKS_8888, {8, 16}, {8, 8}, {8, 0}, {8, 24}, 32, 32, 32},
      {"bitmask 565", PixelBitMask, MASKS_565, {5, 11}, {6, 5}, {5, 0}, {0, 0}, 16, 16, 16},
      {"overlapping masks", PixelBitMask, bit_masks(0xff, 0xff, 0xff, 0), {8, 0}, {8, 0}, {8, 0}, {0, 0}, 24, 24, 8},
      {"gap inside a mask", PixelBitMask, bit_masks(0x81, 0, 0, 0), {8, 0}, {0, 0}, {0, 0}, {0, 0}, 8, 8, 8},
      {"no mask bits", PixelBitMask, {}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, 0, 0, 0},
  };
  for (const format_case &c : cases) {
    SCOPED_TRACE(c.name);
    fake::firmware local{16ull << 20};
    graphics_mode m = mode_of(800, 600, c.format, c.masks);
    // A scan line longer than the width. Row bytes must follow the 832 pixels, not the 800: a
    // 32-bit format gives 4 x 832 = 3328.
    m.pixels_per_scan_line = 832;
    graphics_device device(local, device_of({m}, 0, true, 0x40000000));
    framebuffer_info_record filled{};
    // sizeof(EFI_HANDLE) leaves room for exactly the one handle this case registers.
    ASSERT_EQ(efi_fill_framebuffer_info(&filled, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, sizeof(EFI_HANDLE)),
              EFI_SUCCESS);
    // Unary plus makes each field a promoted value, so gtest compares and prints numbers rather
    // than characters and binds no reference to the record's own fields.
    EXPECT_EQ(+filled.display_kind, DISPLAY_KIND_EFI_FRAMEBUFFER);
    EXPECT_EQ(+filled.pixels_across, 800);
    EXPECT_EQ(+filled.pixels_down, 600);
    EXPECT_EQ(+filled.red_width, c.red[0]);
    EXPECT_EQ(+filled.red_shift, c.red[1]);
    EXPECT_EQ(+filled.green_width, c.green[0]);
    EXPECT_EQ(+filled.green_shift, c.green[1]);
    EXPECT_EQ(+filled.blue_width, c.blue[0]);
    EXPECT_EQ(+filled.blue_shift, c.blue[1]);
    EXPECT_EQ(+filled.spare_width, c.spare[0]);
    EXPECT_EQ(+filled.spare_shift, c.spare[1]);
    EXPECT_EQ(+filled.pixel_bits, c.pixel_bits);
    EXPECT_EQ(+filled.bytes_per_row, c.bytes_per_pixel_x8 * 832 / 8);
    // The buffer size is rows times row bytes. For the 32-bit cases that is 600 x 3328 = 1996800.
    EXPECT_EQ(+filled.buffer_bytes, 600u * filled.bytes_per_row);
    EXPECT_EQ(+filled.video_page_count, 1);
    EXPECT_EQ(+filled.feature_flags, FRAMEBUFFER_FEATURE_FILLED);
    EXPECT_EQ(pixel_depth_bits(c.format, c.masks), c.depth);
    // Nothing the fill allocated from the pool may still be held once it returns.
    EXPECT_EQ(local.pool_blocks_held(), 0u);
  }
}

// A base up to 0xffffffff fits in base_low, and only bases from 4 GiB up set BASE_HIGH.
// 0x8012345678 splits into a low word of 0x12345678 and a high word of 0x80.
TEST_F(GraphicsSetup, FrameBufferBase_SplitsIntoLowAndHighWithFlag) {
  end_shared_firmware();
  const struct {
    uint64_t base;
    uint32_t low, high, flags;
  } cases[] = {
      {0xfffff000, 0xfffff000, 0, FRAMEBUFFER_FEATURE_FILLED},
      {0x100000000, 0, 1, FRAMEBUFFER_FEATURE_FILLED | FRAMEBUFFER_FEATURE_BASE_HIGH},
      {0x8012345678, 0x12345678, 0x80, FRAMEBUFFER_FEATURE_FILLED | FRAMEBUFFER_FEATURE_BASE_HIGH},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.base);
    fake::firmware local{16ull << 20};
    graphics_device device(local, device_of({mode_of(640, 480, PixelBlueGreenRedReserved8BitPerColor)}, 0, true,
                                            c.base));
    framebuffer_info_record filled{};
    ASSERT_EQ(efi_fill_framebuffer_info(&filled, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 8), EFI_SUCCESS);
    EXPECT_EQ(+filled.base_low, c.low);
    EXPECT_EQ(+filled.base_high, c.high);
    EXPECT_EQ(+filled.feature_flags, c.flags);
  }
}

struct large_mode_case {
  const char *name;
  EFI_GRAPHICS_PIXEL_FORMAT format;
  EFI_PIXEL_BITMASK masks;
  uint16_t bytes_per_row;
};

class GraphicsSetupLargeMode : public GraphicsSetup, public testing::WithParamInterface<large_mode_case> {};

// Sizes and row bytes keep their low 16 bits, as the record's fields hold
// them (70000 x 66000 gives 4464 x 464), and the buffer size is computed
// from the stored fields.
TEST_P(GraphicsSetupLargeMode, SixteenBitFieldsKeepTheLowBits) {
  const large_mode_case &c = GetParam();
  graphics_device device(fw, device_of({mode_of(70000, 66000, c.format, c.masks)}, 0, true, 0x80000000));
  ASSERT_EQ(fill(), EFI_SUCCESS);
  EXPECT_EQ(+record.pixels_across, 4464);
  EXPECT_EQ(+record.pixels_down, 464);
  EXPECT_EQ(+record.bytes_per_row, c.bytes_per_row);
  // The buffer size comes from the truncated fields: 464 x 17856 = 8285184 for Bgr, not 66000 x
  // 280000.
  EXPECT_EQ(+record.buffer_bytes, 464u * c.bytes_per_row);
}

// Row bytes: 4 x 70000 = 280000, and 15 x 70000 / 8 = 131250, each cut to 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Formats, GraphicsSetupLargeMode,
    testing::Values(large_mode_case{"Bgr", PixelBlueGreenRedReserved8BitPerColor, {}, 17856},
                    large_mode_case{"BitMask555", PixelBitMask, bit_masks(0x7c00, 0x3e0, 0x1f, 0), 178}),
    [](const auto &info) { return std::string(info.param.name); });

// The shift is the lowest set bit and the width runs from there to the highest set bit. A zero
// mask gives 0 and 0, and 0x8001 gives width 16 across the gap.
TEST(SplitColorMask, LowestBitAndSpan) {
  const struct {
    uint32_t mask;
    uint8_t shift, width;
  } cases[] = {{0, 0, 0}, {0x1, 0, 1}, {0x80000000, 31, 1}, {0xffffffff, 0, 32}, {0x7e0, 5, 6}, {0x8001, 0, 16}};
  for (const auto &c : cases) {
    // Seeded with 0xee so that a call leaving either output unwritten fails, including for the
    // zero mask, whose outputs must become 0.
    UINT8 shift = 0xee, width = 0xee;
    split_color_mask(c.mask, &shift, &width);
    EXPECT_EQ(shift, c.shift) << c.mask;
    EXPECT_EQ(width, c.width) << c.mask;
  }
}

// ---- Device choice ----------------------------------------------------------------------------

TEST_F(GraphicsSetup, DeviceChoice_MarkerWinsElseFirstUsable) {
  // The first device sits at 0x10000000 and the second at 0x20000000, so base_low names the device
  // that was chosen. A marked device wins, an unmarked pair falls to the first, and a marked
  // device whose only mode is Blt-only loses to the unmarked second.
  end_shared_firmware();
  const struct {
    const char *name;
    bool first_marker, second_marker;
    bool first_blt;
    uint64_t chosen_base;
  } cases[] = {
      {"second marked", false, true, false, 0x20000000},
      {"first marked", true, false, false, 0x10000000},
      {"neither marked", false, false, false, 0x10000000},
      {"marked first is Blt-only", true, false, true, 0x20000000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::firmware local{16ull << 20};
    graphics_device first(local, device_of({mode_of(640, 480, c.first_blt ? PixelBltOnly
                                                                           : PixelBlueGreenRedReserved8BitPerColor)},
                                           0, c.first_marker, 0x10000000));
    graphics_device second(local, device_of({mode_of(800, 600, PixelBlueGreenRedReserved8BitPerColor)}, 0,
                                            c.second_marker, 0x20000000));
    framebuffer_info_record filled{};
    // Sixteen bytes hold both handles where EFI_HANDLE is an 8-byte pointer.
    ASSERT_EQ(efi_fill_framebuffer_info(&filled, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 16), EFI_SUCCESS);
    EXPECT_EQ(+filled.base_low, c.chosen_base);
    EXPECT_EQ(local.pool_blocks_held(), 0u);
  }
}

TEST_F(GraphicsSetup, HandleProtocolFailsOnFirstDevice_NextDeviceChosen) {
  graphics_device first(fw, device_of({mode_of(640, 480, PixelBlueGreenRedReserved8BitPerColor)}, 0, true,
                                      0x10000000));
  graphics_device second(fw, device_of({mode_of(800, 600, PixelBlueGreenRedReserved8BitPerColor)}, 0, false,
                                       0x20000000));
  // The failing HandleProtocol call hits the marked first device. That device is skipped rather
  // than ending the search, so the unmarked second one is described.
  fw.fail_call(service::HandleProtocol, 1, EFI_DEVICE_ERROR);
  ASSERT_EQ(fill(), EFI_SUCCESS);
  EXPECT_EQ(+record.base_low, 0x20000000u);
  EXPECT_EQ(+record.pixels_across, 800);
}

TEST_F(GraphicsSetup, RamfbBehindSplitter_ChoosesTheMarkedRamfb) {
  // Among the devices registered here, the marked ramfb must be described and no error printed.
  // red_shift 16 and its own base show which device it was.
  fake::ramfb_with_splitter devices = fake::add_ramfb_with_splitter(fw);
  ASSERT_EQ(fill(), EFI_SUCCESS);
  EXPECT_EQ(+record.pixels_across, 800);
  EXPECT_EQ(+record.pixels_down, 600);
  EXPECT_EQ(+record.red_shift, 16);
  EXPECT_EQ(+record.base_low, static_cast<uint32_t>(devices.ramfb->frame_buffer_base));
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(GraphicsSetup, OnlyBltDevice_NotFoundAndRecordUntouched) {
  // The device's modes are only usable through Blt, so there is nothing to describe: the result is
  // EFI_NOT_FOUND with nothing written and nothing printed.
  graphics_device gpu(fw, fake::virtio_gpu_setup());
  EXPECT_EQ(fill(), EFI_NOT_FOUND);
  EXPECT_TRUE(record_untouched());
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(GraphicsSetup, NoGraphicsHandle_LocateHandleStatusAndRecordUntouched) {
  // No device is registered. fill() then passes one handle's worth, and LocateHandle's
  // EFI_NOT_FOUND comes back unchanged.
  EXPECT_EQ(fill(), EFI_NOT_FOUND);
  EXPECT_TRUE(record_untouched());
}

TEST_F(GraphicsSetup, DeviceWithoutModeInformation_IsNotUsable) {
  graphics_device device(fw, fake::ramfb_setup());
  // A missing mode information pointer makes the device unusable.
  device.mode.Info = nullptr;
  EXPECT_EQ(fill(), EFI_NOT_FOUND);
  device.mode.Info = &device.info;
  // With the pointer restored, a SizeOfInfo of 8 is too short to hold the information, and that
  // alone also rejects the device.
  device.mode.SizeOfInfo = 8;
  EXPECT_EQ(fill(), EFI_NOT_FOUND);
  EXPECT_TRUE(record_untouched());
}

// ---- The handle buffer ------------------------------------------------------------------------

TEST_F(GraphicsSetup, HandleBufferFailures_ReturnStatusAndReleaseBuffer) {
  end_shared_firmware();
  const struct {
    const char *service;
    EFI_STATUS status;
  } cases[] = {{service::AllocatePool, EFI_OUT_OF_RESOURCES}, {service::LocateHandle, EFI_DEVICE_ERROR}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.service);
    fake::firmware local{16ull << 20};
    graphics_device device(local, fake::ramfb_setup());
    local.fail_call(c.service, 1, c.status);
    framebuffer_info_record filled{};
    EXPECT_EQ(efi_fill_framebuffer_info(&filled, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 8), c.status);
    EXPECT_EQ(record_bytes(filled), (std::array<uint8_t, 64>{}));
    EXPECT_EQ(local.pool_blocks_held(), 0u);
  }
}

TEST_F(GraphicsSetup, HandlesAppearedAfterProbe_BufferTooSmallAndReleased) {
  // More handles exist than the 8 bytes passed below can hold, so LocateHandle's
  // EFI_BUFFER_TOO_SMALL is returned unchanged and the record stays zero.
  fake::ramfb_with_splitter devices = fake::add_ramfb_with_splitter(fw);
  EXPECT_EQ(efi_fill_framebuffer_info(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 8), EFI_BUFFER_TOO_SMALL);
  EXPECT_TRUE(record_untouched());
}

TEST_F(GraphicsSetup, ImplausibleHandleBytes_RefusedWithoutAllocating) {
  graphics_device device(fw, fake::ramfb_setup());
  // Zero, fewer bytes than one handle, more than GRAPHICS_HANDLE_BYTES_LIMIT, and the largest
  // UINTN are each refused before any allocation.
  for (UINTN bytes : {UINTN{0}, UINTN{7}, GRAPHICS_HANDLE_BYTES_LIMIT + 8, ~UINTN{0}}) {
    EXPECT_EQ(efi_fill_framebuffer_info(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, bytes), EFI_BAD_BUFFER_SIZE)
        << bytes;
  }
  EXPECT_EQ(fw.call_count(service::AllocatePool), 0u);
  EXPECT_TRUE(record_untouched());
}

TEST_F(GraphicsSetup, FirmwareReportsMoreHandleBytesThanBuffer_WalksOnlyTheBuffer) {
  graphics_device device(fw, fake::ramfb_setup());
  // LocateHandle claims a larger size than the block it was given.
  EFI_BOOT_SERVICES *boot = fw.system_table()->BootServices;
  // Static because the replacement must be a captureless lambda to convert to the firmware's
  // function pointer type, and it still needs the real LocateHandle.
  static EFI_STATUS(EFIAPI * real_locate)(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, VOID *, UINTN *, EFI_HANDLE *);
  real_locate = boot->LocateHandle;
  boot->LocateHandle = [](EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, VOID *key, UINTN *size,
                          EFI_HANDLE *buffer) -> EFI_STATUS {
    const EFI_STATUS status = real_locate(type, guid, key, size, buffer);
    // Only successful calls get the inflated size. The fill must walk only the handles its own
    // buffer holds and ignore the larger count.
    if (status == EFI_SUCCESS) *size = 4096;
    return status;
  };
  EXPECT_EQ(efi_fill_framebuffer_info(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 8), EFI_SUCCESS);
  EXPECT_EQ(fw.call_count(service::HandleProtocol), 2u);  // the one handle: protocol and marker
  // Puts the real service back so the firmware is left as the test found it.
  boot->LocateHandle = real_locate;
}

// ---- Mode by number ---------------------------------------------------------------------------

TEST_F(GraphicsSetup, ModeRequests_SwitchOrReportAndKeepCurrent) {
  // Modes 0 to 3 are 640x480 bgr, 800x600 bgr (current), 1024x768 rgb and 1280x1024 Blt-only.
  // Requesting the current mode does nothing. A number at or past MaxMode, even 0xffffffff, is
  // refused without a query. A failed query or an unusable format is reported, and the mode is
  // never set. The fill succeeds every time, describing whichever mode is in force.
  end_shared_firmware();
  const struct {
    const char *name;
    uint32_t request;
    uint32_t broken;  // mode whose QueryMode fails (~0: none)
    uint32_t in_force;
    const char *message;
    std::vector<uint32_t> queried;
    std::vector<uint32_t> set;
  } cases[] = {
      {"current", 1, ~0u, 1, "", {}, {}},
      {"valid", 2, ~0u, 2, "", {2}, {2}},
      {"not below MaxMode", 4, ~0u, 1, "EFI stub: ERROR: Requested mode is invalid\r\n", {}, {}},
      {"huge number", 0xffffffff, ~0u, 1, "EFI stub: ERROR: Requested mode is invalid\r\n", {}, {}},
      {"QueryMode fails", 0, 0, 1, "EFI stub: ERROR: Couldn't get mode information\r\n", {0}, {}},
      {"Blt-only", 3, ~0u, 1, "EFI stub: ERROR: Invalid PixelFormat\r\n", {3}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::firmware local{16ull << 20};
    graphics_device device(local, device_of({mode_of(640, 480, PixelBlueGreenRedReserved8BitPerColor),
                                             mode_of(800, 600, PixelBlueGreenRedReserved8BitPerColor),
                                             mode_of(1024, 768, PixelRedGreenBlueReserved8BitPerColor),
                                             mode_of(1280, 1024, PixelBltOnly)},
                                            1));
    if (c.broken != ~0u) device.broken_modes.push_back(c.broken);
    request_mode(c.request);
    framebuffer_info_record filled{};
    ASSERT_EQ(efi_fill_framebuffer_info(&filled, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 8), EFI_SUCCESS);
    EXPECT_EQ(device.mode.Mode, c.in_force);
    // The record describes the mode actually in force, not the one requested.
    EXPECT_EQ(uint32_t{filled.pixels_across}, device.modes[c.in_force].width);
    EXPECT_EQ(local.console_text(), c.message);
    EXPECT_EQ(device.queried, c.queried);
    EXPECT_EQ(device.set_calls, c.set);
    EXPECT_EQ(local.pool_blocks_held(), 0u);
  }
}

// The frame buffer is the one of the mode in force after the switch.
TEST_F(GraphicsSetup, DeviceMovesFrameBufferOnSwitch_RecordHasTheNewBase) {
  std::vector<graphics_mode> modes = {mode_of(640, 480, PixelBlueGreenRedReserved8BitPerColor),
                                      mode_of(800, 600, PixelBlueGreenRedReserved8BitPerColor),
                                      mode_of(1024, 768, PixelBlueGreenRedReserved8BitPerColor)};
  // Each mode has its own frame buffer base, so base_low shows which mode the record describes.
  modes[0].frame_buffer_base = 0x10000000;
  modes[1].frame_buffer_base = 0x20000000;
  modes[2].frame_buffer_base = 0x30000000;
  graphics_device device(fw, device_of(modes, 0));
  request_mode(2);
  ASSERT_EQ(fill(), EFI_SUCCESS);
  EXPECT_EQ(device.set_calls, std::vector<uint32_t>{2});
  EXPECT_EQ(+record.base_low, 0x30000000u);
  EXPECT_EQ(+record.pixels_across, 1024);
}

TEST_F(GraphicsSetup, QueryModeGivesShortBlock_TreatedAsFailureAndReleased) {
  graphics_device device(fw, fake::ramfb_setup());
  // A 20-byte information block is too short and counts as a failed QueryMode. Mode 1 stays, and
  // the one block handed out must still go back to the pool for the firmware's end check.
  device.info_block_bytes = 20;
  request_mode(2);
  ASSERT_EQ(fill(), EFI_SUCCESS);
  EXPECT_EQ(device.mode.Mode, 1u);
  EXPECT_EQ(device.info_blocks_handed_out, 1u);
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Couldn't get mode information\r\n");
}

TEST_F(GraphicsSetup, SetModeFails_SuccessWithModeInForce) {
  graphics_device device(fw, fake::ramfb_setup());
  // A failing SetMode is printed but is not an error for the fill: the record describes the mode
  // still in force, 800x600.
  fw.fail_call(service::SetMode, 1, EFI_DEVICE_ERROR);
  request_mode(2);
  ASSERT_EQ(fill(), EFI_SUCCESS);
  EXPECT_EQ(device.set_calls, std::vector<uint32_t>{2});
  EXPECT_EQ(+record.pixels_across, 800);
  EXPECT_EQ(+record.pixels_down, 600);
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to set requested mode\r\n");
}

TEST_F(GraphicsSetup, SetModeFailsIntoBltOnlyMode_NotDescribed) {
  graphics_device device(fw, device_of({mode_of(640, 480, PixelBlueGreenRedReserved8BitPerColor),
                                        mode_of(800, 600, PixelBltOnly), mode_of(1024, 768, PixelBitMask, MASKS_888)},
                                       0));
  fw.fail_call(service::SetMode, 1, EFI_DEVICE_ERROR);
  // Just before the failing SetMode, the device moves to the Blt-only mode 1. The fill reads the
  // mode in force after the switch, finds it unusable, and returns EFI_NOT_FOUND without writing.
  fw.before_call(service::SetMode, [&device](const fake::call_record &) { device.switch_to(1); });
  request_mode(2);
  EXPECT_EQ(fill(), EFI_NOT_FOUND);
  EXPECT_TRUE(record_untouched());
}

// ---- Mode by resolution -----------------------------------------------------------------------

TEST_F(GraphicsSetup, ResolutionRequests_FirstMatchElseCurrent) {
  // Modes 2 to 5 all have 1024x768, as rgb, bgr, 888 bitmask and 8888 bitmask; mode 1 is current.
  // The first mode in number order that meets size, order and depth wins. Depth 24 can only match
  // the 888 bitmask. Depth 32 takes the 8-bit formats first, then the 8888 bitmask once modes 2
  // and 3 fail. A failed match keeps mode 1 and prints one error.
  end_shared_firmware();
  const struct {
    const char *name;
    uint32_t width, height;
    int32_t order;
    uint8_t depth;
    std::vector<uint32_t> broken;
    uint32_t in_force;
    bool error;
  } cases[] = {
      {"any order", 1024, 768, -1, 0, {}, 2, false},
      {"bgr", 1024, 768, 1, 0, {}, 3, false},
      {"rgb", 1024, 768, 0, 0, {}, 2, false},
      {"rgb never matches bgr or bitmask", 1024, 768, 0, 0, {2}, 1, true},
      {"depth 24 matches only bitmask", 1024, 768, -1, 24, {}, 4, false},
      {"depth 32 matches 8-bit formats first", 1024, 768, -1, 32, {}, 2, false},
      {"depth 32 matches bitmask spanning 32", 1024, 768, -1, 32, {2, 3}, 5, false},
      {"depth 16 nowhere", 1024, 768, -1, 16, {}, 1, true},
      {"Blt-only never matches", 1280, 1024, -1, 0, {}, 1, true},
      {"current matches", 800, 600, -1, 0, {}, 1, false},
      {"width only", 1024, 600, -1, 0, {}, 1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::firmware local{16ull << 20};
    graphics_device device(local, device_of({mode_of(640, 480, PixelBlueGreenRedReserved8BitPerColor),
                                             mode_of(800, 600, PixelBlueGreenRedReserved8BitPerColor),
                                             mode_of(1024, 768, PixelRedGreenBlueReserved8BitPerColor),
                                             mode_of(1024, 768, PixelBlueGreenRedReserved8BitPerColor),
                                             mode_of(1024, 768, PixelBitMask, MASKS_888),
                                             mode_of(1024, 768, PixelBitMask, MASKS_8888),
                                             mode_of(1280, 1024, PixelBltOnly)},
                                            1));
    // Broken modes fail QueryMode and so cannot match. This is how a case hides the earlier
    // candidates.
    device.broken_modes = c.broken;
    request_resolution(c.width, c.height, c.order, c.depth);
    framebuffer_info_record filled{};
    ASSERT_EQ(efi_fill_framebuffer_info(&filled, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 8), EFI_SUCCESS);
    EXPECT_EQ(device.mode.Mode, c.in_force);
    EXPECT_EQ(local.console_text(), c.error ? "EFI stub: ERROR: Couldn't find requested mode\r\n" : "");
    for (uint32_t queried : device.queried) EXPECT_NE(queried, 1u);  // the current mode is never queried
    EXPECT_EQ(local.pool_blocks_held(), 0u);
  }
}

TEST_F(GraphicsSetup, ResolutionMatchedByCurrentAndLowerMode_KeepsCurrentWithoutQuery) {
  // Both modes have 800x600, and mode 1 is current.
  graphics_device device(fw, device_of({mode_of(800, 600, PixelBlueGreenRedReserved8BitPerColor),
                                        mode_of(800, 600, PixelBlueGreenRedReserved8BitPerColor)},
                                       1));
  request_resolution(800, 600, -1, 0);
  ASSERT_EQ(fill(), EFI_SUCCESS);
  EXPECT_EQ(device.mode.Mode, 1u);
  // The current mode satisfies the request before lower-numbered modes are looked at, so nothing
  // is queried and nothing is set.
  EXPECT_TRUE(device.queried.empty());
  EXPECT_TRUE(device.set_calls.empty());
}

// ---- Automatic choice -------------------------------------------------------------------------

TEST_F(GraphicsSetup, AutoChoice_LargestAreaThenDepthTiesKeepEarlier) {
  // The largest area wins, then the greater depth. A full tie keeps the current mode if it is
  // among the tied, and otherwise the lower-numbered mode. 1280x1024 at 16 bits therefore beats
  // 1024x768 at 32 bits. Blt-only modes and modes whose query fails are never candidates.
  end_shared_firmware();
  const graphics_mode small = mode_of(640, 480, PixelBlueGreenRedReserved8BitPerColor);
  const graphics_mode rgb_1024 = mode_of(1024, 768, PixelRedGreenBlueReserved8BitPerColor);
  const graphics_mode bgr_1024 = mode_of(1024, 768, PixelBlueGreenRedReserved8BitPerColor);
  const graphics_mode bits16_1024 = mode_of(1024, 768, PixelBitMask, MASKS_565);
  const struct {
    const char *name;
    std::vector<graphics_mode> modes;
    uint32_t current;
    std::vector<uint32_t> broken;
    uint32_t in_force;
  } cases[] = {
      {"equal area: 32-bit beats 16-bit bitmask",
       {small, bits16_1024, bgr_1024}, 0, {}, 2},
      {"equal area: bitmask 16 after 32-bit loses",
       {small, bgr_1024, bits16_1024}, 0, {}, 1},
      {"equal area and depth: current wins",
       {rgb_1024, bgr_1024}, 1, {}, 1},
      {"equal area and depth: lower number wins",
       {small, rgb_1024, bgr_1024}, 0, {}, 1},
      {"larger area beats depth",
       {small, mode_of(1280, 1024, PixelBitMask, MASKS_565), bgr_1024}, 0, {}, 1},
      {"Blt-only skipped", {small, mode_of(1920, 1080, PixelBltOnly)}, 0, {}, 0},
      {"failing query skipped",
       {small, mode_of(1920, 1080, PixelBlueGreenRedReserved8BitPerColor), bgr_1024}, 0, {1}, 2},
      {"current already largest", {small, mode_of(320, 200, PixelBlueGreenRedReserved8BitPerColor)}, 0, {}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake::firmware local{16ull << 20};
    graphics_device device(local, device_of(c.modes, c.current));
    device.broken_modes = c.broken;
    video_mode_request.request_kind = VIDEO_REQUEST_AUTO;
    framebuffer_info_record filled{};
    ASSERT_EQ(efi_fill_framebuffer_info(&filled, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 8), EFI_SUCCESS);
    EXPECT_EQ(device.mode.Mode, c.in_force);
    // SetMode is called once only when the winner differs from the current mode, and never
    // otherwise.
    EXPECT_EQ(device.set_calls.size(), c.in_force == c.current ? 0u : 1u);
    EXPECT_EQ(local.console_text(), "");
    EXPECT_EQ(local.pool_blocks_held(), 0u);
  }
}

TEST_F(GraphicsSetup, AutoChoiceWithHugeMaxMode_WalkIsBounded) {
  graphics_device device(fw, fake::ramfb_setup());
  // A MaxMode of 0xffffffff must not lead to four billion queries.
  device.mode.MaxMode = 0xffffffff;
  video_mode_request.request_kind = VIDEO_REQUEST_AUTO;
  ASSERT_EQ(fill(), EFI_SUCCESS);
  // The queries stop one short of GRAPHICS_MODE_WALK_LIMIT, and mode 2, the largest real mode,
  // still wins.
  EXPECT_EQ(device.queried.size(), GRAPHICS_MODE_WALK_LIMIT - 1);
  EXPECT_EQ(device.mode.Mode, 2u);
}

struct wrap_case {
  const char *name;
  uint32_t height;
  uint32_t in_force;
};

class GraphicsSetupAreaWrap : public GraphicsSetup, public testing::WithParamInterface<wrap_case> {};

// Areas are 32-bit products that wrap: 65536 x 65537 counts as 65536 pixels
// and loses to 640 x 480; 65536 x 65541 counts as 327680 and wins.
TEST_P(GraphicsSetupAreaWrap, AutoChoice_ComparesWrappedAreas) {
  const wrap_case &c = GetParam();
  // A base of its own: the fake would otherwise back the huge mode with host memory.
  graphics_device device(fw, device_of({mode_of(640, 480, PixelBlueGreenRedReserved8BitPerColor),
                                        mode_of(65536, c.height, PixelBlueGreenRedReserved8BitPerColor)},
                                       0, true, 0x80000000));
  video_mode_request.request_kind = VIDEO_REQUEST_AUTO;
  ASSERT_EQ(fill(), EFI_SUCCESS);
  EXPECT_EQ(device.mode.Mode, c.in_force);
}

INSTANTIATE_TEST_SUITE_P(Cases, GraphicsSetupAreaWrap,
                         testing::Values(wrap_case{"WrappedBelowCurrentArea", 65537, 0},
                                         wrap_case{"WrappedAboveCurrentArea", 65541, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GraphicsSetup, NoRequest_KeepsCurrentAndQueriesNothing) {
  // No request is made here, and the fill only reads the current mode: no QueryMode, no SetMode,
  // 800 pixels across.
  graphics_device device(fw, fake::ramfb_setup());
  ASSERT_EQ(fill(), EFI_SUCCESS);
  EXPECT_TRUE(device.queried.empty());
  EXPECT_TRUE(device.set_calls.empty());
  EXPECT_EQ(+record.pixels_across, 800);
}

}  // namespace
