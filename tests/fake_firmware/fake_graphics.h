// Fake EFI_GRAPHICS_OUTPUT_PROTOCOL devices: a list of modes of any pixel
// format, a current mode, and a frame buffer in host memory. QueryMode hands
// out firmware pool blocks (counted by the firmware's pool accounting) that
// the caller must free; SetMode switches the mode in force. Both go through
// the firmware's fault injection and call log under their UEFI names, with
// the device's handle in the record.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "firmware/efi_graphics.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace fake {

// {09576e91-6d3f-11d2-8e39-00a0c969723b}
inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct graphics_mode {
  uint32_t width = 0;
  uint32_t height = 0;
  EFI_GRAPHICS_PIXEL_FORMAT format = PixelBlueGreenRedReserved8BitPerColor;
  EFI_PIXEL_BITMASK masks{};        // PixelBitMask only
  uint32_t pixels_per_scan_line = 0;  // 0: the width
  // Frame buffer address while this mode is in force (a device may move its
  // frame buffer on a switch); 0: the device's.
  uint64_t frame_buffer_base = 0;
};

struct graphics_device_setup {
  std::vector<graphics_mode> modes;
  uint32_t current = 0;
  // Frame buffer address reported for the usable modes; 0: host memory of the
  // device, large enough for its largest mode.
  uint64_t frame_buffer_base = 0;
  bool console_out_marker = false;  // EFI_CONSOLE_OUT_DEVICE_GUID on the handle
  bool device_path = true;          // EFI_DEVICE_PATH_PROTOCOL on the handle
};

struct graphics_device {
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;  // first, so This leads back here
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  std::vector<graphics_mode> modes;
  EFI_HANDLE handle = nullptr;
  uint64_t frame_buffer_base = 0;
  std::vector<uint8_t> frame_buffer;
  uint8_t device_path[4] = {0x7f, 0xff, 4, 0};  // end node only

  // What the code did: mode numbers passed to QueryMode and to SetMode (also
  // the failing ones), and how many information blocks QueryMode handed out.
  std::vector<uint32_t> queried;
  std::vector<uint32_t> set_calls;
  uint64_t info_blocks_handed_out = 0;
  // The size QueryMode reports for (and allocates as) its block; shorter than
  // the information tests a firmware that gives too little.
  uint64_t info_block_bytes = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  // Mode numbers whose QueryMode fails with EFI_DEVICE_ERROR.
  std::vector<uint32_t> broken_modes;

  graphics_device(firmware &fw, const graphics_device_setup &setup);
  graphics_device(const graphics_device &) = delete;
  graphics_device &operator=(const graphics_device &) = delete;

  // Makes mode number the one in force (as a successful SetMode does).
  void switch_to(uint32_t number);
};

// As the firmware under QEMU has them: "-device ramfb" (640x480, 800x600 and
// 1024x768 BGR, 800x600 current, with the console-out marker) and
// "-device virtio-gpu-pci" (current mode Blt-only).
graphics_device_setup ramfb_setup();
graphics_device_setup virtio_gpu_setup();

// The ramfb device and, behind it, the console splitter's handle that
// mirrors it (no device path, no marker), as the firmware shows them.
struct ramfb_with_splitter {
  std::unique_ptr<graphics_device> ramfb;
  std::unique_ptr<graphics_device> splitter;
};
ramfb_with_splitter add_ramfb_with_splitter(firmware &fw);

// The same bits of a PixelBitMask mode from its masks.
EFI_PIXEL_BITMASK bit_masks(uint32_t red, uint32_t green, uint32_t blue, uint32_t reserved);

}  // namespace fake
