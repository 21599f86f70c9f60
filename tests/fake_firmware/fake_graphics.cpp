/*
 * Fake UEFI graphics output devices whose QueryMode and SetMode are plain C entry points. They get
 * back to their graphics_device by casting This, which works because the protocol is the object's
 * first member. The constructor sizes a zeroed host frame buffer for the largest mode unless the
 * setup supplies a base. It then publishes the protocol, and optionally a device path and the
 * console-out marker, on a new firmware handle. switch_to is the one place that rewrites the mode
 * and info structures; both the constructor and a successful SetMode use it. QueryMode allocates
 * its answer from the firmware's pool, so the caller must free it.
 */
#include "tests/fake_firmware/fake_graphics.h"

#include <algorithm>
#include <cstring>

#include "tests/fake_firmware/fake_firmware_internal.h"

namespace fake {
namespace {

// Valid only for pointers to graphics_device::protocol: that member sits at offset 0, so its
// address is the device's address.
graphics_device &self(EFI_GRAPHICS_OUTPUT_PROTOCOL *This) { return *reinterpret_cast<graphics_device *>(This); }

// Four bytes per pixel across the scan line, which falls back to the width when it is 0. For
// example, 800 wide gives 3200 bytes, and a padded line of 832 pixels gives 3328.
uint64_t row_bytes(const graphics_mode &m) {
  const uint64_t pixels = m.pixels_per_scan_line != 0 ? m.pixels_per_scan_line : m.width;
  return pixels * 4;
}

// The three UEFI formats numbered 0 to 2 (RGB, BGR and bit mask) have a linear frame buffer;
// PixelBltOnly, numbered 3, does not.
bool has_frame_buffer(const graphics_mode &m) { return static_cast<int32_t>(m.format) <= 2; }

EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 number, UINTN *size,
                             EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  graphics_device &device = self(This);
  EFI_STATUS status = EFI_SUCCESS;
  // When fault injection answers, the call returns at once, so nothing below runs: no number is
  // added to queried and no pool block is allocated.
  if (firmware::current().enter_call(
          call_record{.service = service::QueryMode, .size = number, .handle = device.handle}, &status)) {
    return status;
  }
  // Recorded before validation, so out-of-range and broken mode numbers are listed too.
  device.queried.push_back(number);
  if (size == nullptr || info == nullptr || number >= device.modes.size()) return EFI_INVALID_PARAMETER;
  if (std::find(device.broken_modes.begin(), device.broken_modes.end(), number) != device.broken_modes.end()) {
    return EFI_DEVICE_ERROR;
  }
  void *block = nullptr;
  // Allocated as EfiBootServicesData from the firmware's own pool, so pool_blocks_held counts it
  // until the caller's FreePool. An allocation failure is passed straight back.
  status = firmware::state::live().memory.allocate_pool(EfiBootServicesData, device.info_block_bytes, &block);
  if (status != EFI_SUCCESS) return status;
  const graphics_mode &m = device.modes[number];
  // The full structure is built first and then only min(sizeof, info_block_bytes) bytes are
  // copied. A deliberately short block therefore receives just the leading fields.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION whole{};
  whole.HorizontalResolution = m.width;
  whole.VerticalResolution = m.height;
  whole.PixelFormat = m.format;
  whole.PixelInformation = m.masks;
  whole.PixelsPerScanLine = m.pixels_per_scan_line != 0 ? m.pixels_per_scan_line : m.width;
  std::memcpy(block, &whole, std::min<uint64_t>(sizeof(whole), device.info_block_bytes));
  // Counts successful answers only; the early returns above never reach here.
  ++device.info_blocks_handed_out;
  *size = device.info_block_bytes;
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(block);
  firmware::current().leave_call(service::QueryMode, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 number) {
  graphics_device &device = self(This);
  EFI_STATUS status = EFI_SUCCESS;
  // Logged before fault injection, unlike QueryMode's list, so injected failures also appear in
  // set_calls.
  device.set_calls.push_back(number);
  if (firmware::current().enter_call(call_record{.service = service::SetMode, .size = number, .handle = device.handle},
                                     &status)) {
    return status;
  }
  // An out-of-range number leaves the mode in force unchanged.
  if (number >= device.modes.size()) return EFI_UNSUPPORTED;
  device.switch_to(number);
  firmware::current().leave_call(service::SetMode, EFI_SUCCESS);
  return EFI_SUCCESS;
}

}  // namespace

graphics_device::graphics_device(firmware &fw, const graphics_device_setup &setup)
    : protocol{query_mode, set_mode, nullptr, &mode}, modes(setup.modes) {
  uint64_t largest = 0;
  // Covers every mode, Blt-only ones too. For ramfb_setup, 1024 × 4 × 768 gives 3,145,728 bytes.
  for (const graphics_mode &m : modes) largest = std::max(largest, row_bytes(m) * m.height);
  // With a supplied base no host memory is allocated, so frame_buffer stays empty.
  if (setup.frame_buffer_base != 0) {
    frame_buffer_base = setup.frame_buffer_base;
  } else {
    frame_buffer.assign(largest, 0);
    // With no modes (or only zero-sized ones) the buffer is empty and the base is 0.
    frame_buffer_base = frame_buffer.empty() ? 0 : reinterpret_cast<uint64_t>(frame_buffer.data());
  }
  mode.MaxMode = static_cast<UINT32>(modes.size());
  mode.Info = &info;
  mode.SizeOfInfo = sizeof(info);
  // switch_to uses at(), so a setup.current past the end throws std::out_of_range.
  if (!modes.empty()) switch_to(setup.current);
  handle = fw.add_handle();
  fw.add_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &protocol);
  if (setup.device_path) fw.add_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, device_path);
  // The marker carries no interface; a non-null one keeps the fake's lookups simple.
  if (setup.console_out_marker) fw.add_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, device_path);
}

void graphics_device::switch_to(uint32_t number) {
  const graphics_mode &m = modes.at(number);
  mode.Mode = number;
  info = {};
  info.HorizontalResolution = m.width;
  info.VerticalResolution = m.height;
  info.PixelFormat = m.format;
  info.PixelInformation = m.masks;
  info.PixelsPerScanLine = m.pixels_per_scan_line != 0 ? m.pixels_per_scan_line : m.width;
  const bool linear = has_frame_buffer(m);
  // A mode's own base wins over the device's. In the tests, mode 1's 0x90000000 replaces the
  // device's 0x80000000 only while mode 1 is in force.
  const uint64_t base = m.frame_buffer_base != 0 ? m.frame_buffer_base : frame_buffer_base;
  mode.FrameBufferBase = linear ? base : 0;
  // For 800 × 600: 3200 bytes per row × 600 rows gives 1,920,000.
  mode.FrameBufferSize = linear ? row_bytes(m) * m.height : 0;
  // Clears the host buffer on every switch; when the base was supplied externally, frame_buffer is
  // empty and this does nothing.
  std::fill(frame_buffer.begin(), frame_buffer.end(), 0);
}

graphics_device_setup ramfb_setup() {
  graphics_device_setup setup;
  // These modes take the default BGR format; current 1 selects 800 × 600.
  setup.modes = {{640, 480}, {800, 600}, {1024, 768}};
  setup.current = 1;
  setup.console_out_marker = true;
  return setup;
}

graphics_device_setup virtio_gpu_setup() {
  graphics_device_setup setup;
  // Every mode is Blt-only, so no mode in force ever reports a frame buffer.
  setup.modes = {{1280, 800, PixelBltOnly}, {640, 480, PixelBltOnly}, {800, 600, PixelBltOnly},
                 {1024, 768, PixelBltOnly}};
  setup.current = 0;
  setup.console_out_marker = true;
  return setup;
}

ramfb_with_splitter add_ramfb_with_splitter(firmware &fw) {
  ramfb_with_splitter both;
  // The ramfb device is built first because the splitter copies its frame buffer base.
  both.ramfb = std::make_unique<graphics_device>(fw, ramfb_setup());
  graphics_device_setup splitter = ramfb_setup();
  splitter.console_out_marker = false;
  splitter.device_path = false;
  // Because this base is non-zero, the splitter allocates no buffer of its own and reports ramfb's
  // address for its usable modes.
  splitter.frame_buffer_base = both.ramfb->frame_buffer_base;
  both.splitter = std::make_unique<graphics_device>(fw, splitter);
  return both;
}

EFI_PIXEL_BITMASK bit_masks(uint32_t red, uint32_t green, uint32_t blue, uint32_t reserved) {
  // Fields go in red, green, blue, reserved order, as in EFI_PIXEL_BITMASK.
  return {red, green, blue, reserved};
}

}  // namespace fake
