/*
 * Exercises the fake graphics devices through their protocol entry points and the fake firmware's
 * boot services. The tests cover the seeded ramfb and splitter pair, QueryMode's pool blocks and
 * failure paths, SetMode's effect on the mode in force, per-mode frame buffer bases, and calls
 * made after ExitBootServices. Each test builds its own firmware, so pool counts and call logs
 * start empty.
 */
#include "tests/fake_firmware/fake_graphics.h"

#include <gtest/gtest.h>

namespace service = fake::service;

namespace {

TEST(FakeGraphics, Ramfb_SeededAsTheFirmwareHasIt) {
  fake::firmware fw{16ull << 20};
  fake::ramfb_with_splitter devices = fake::add_ramfb_with_splitter(fw);
  fake::graphics_device &ramfb = *devices.ramfb;
  EXPECT_EQ(ramfb.mode.MaxMode, 3u);
  EXPECT_EQ(ramfb.mode.Mode, 1u);
  EXPECT_EQ(ramfb.info.HorizontalResolution, 800u);
  EXPECT_EQ(ramfb.info.PixelFormat, PixelBlueGreenRedReserved8BitPerColor);
  // No base was given in ramfb_setup, so the device reports its own host buffer.
  EXPECT_EQ(ramfb.mode.FrameBufferBase, reinterpret_cast<uint64_t>(ramfb.frame_buffer.data()));
  // 800 × 600 pixels × 4 bytes is 1,920,000.
  EXPECT_EQ(ramfb.mode.FrameBufferSize, 800u * 600 * 4);
  void *interface = nullptr;
  EFI_BOOT_SERVICES *boot = fw.system_table()->BootServices;
  EXPECT_EQ(boot->HandleProtocol(ramfb.handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &interface), EFI_SUCCESS);
  // The splitter handle carries neither the console-out marker nor a device path, so
  // HandleProtocol finds neither.
  EXPECT_EQ(boot->HandleProtocol(devices.splitter->handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &interface), EFI_UNSUPPORTED);
  EXPECT_EQ(boot->HandleProtocol(devices.splitter->handle, &fake::EFI_DEVICE_PATH_PROTOCOL_GUID, &interface),
            EFI_UNSUPPORTED);
  // A null buffer of size 0 makes LocateHandle report the size it needs: ramfb and the splitter
  // give two GOP handles.
  UINTN bytes = 0;
  EXPECT_EQ(boot->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &bytes, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(bytes, 2 * sizeof(EFI_HANDLE));
}

TEST(FakeGraphics, QueryMode_HandsOutPoolBlockTheCallerFrees) {
  fake::firmware fw{16ull << 20};
  fake::graphics_device ramfb(fw, fake::ramfb_setup());
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  ASSERT_EQ(ramfb.protocol.QueryMode(&ramfb.protocol, 2, &size, &info), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(*info));
  EXPECT_EQ(info->HorizontalResolution, 1024u);
  // pixels_per_scan_line is 0 in the setup, so the width is reported.
  EXPECT_EQ(info->PixelsPerScanLine, 1024u);
  EXPECT_EQ(fw.pool_blocks_held(), 1u);
  EXPECT_EQ(fw.system_table()->BootServices->FreePool(info), EFI_SUCCESS);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
  // ramfb_setup has three modes, so 3 is past the end.
  EXPECT_EQ(ramfb.protocol.QueryMode(&ramfb.protocol, 3, &size, &info), EFI_INVALID_PARAMETER);
  ramfb.broken_modes = {0};
  EXPECT_EQ(ramfb.protocol.QueryMode(&ramfb.protocol, 0, &size, &info), EFI_DEVICE_ERROR);
  fw.fail_call(service::QueryMode, 4, EFI_NOT_READY);
  // The injected failure answers before QueryMode allocates, so the pool count stays at 0.
  EXPECT_EQ(ramfb.protocol.QueryMode(&ramfb.protocol, 1, &size, &info), EFI_NOT_READY);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
  // Of the four calls, only the first succeeded and handed out a block.
  EXPECT_EQ(ramfb.info_blocks_handed_out, 1u);
  const auto calls = fw.calls_of(service::QueryMode);
  // The firmware's log holds all four calls, the failing ones included. Each record's size field
  // is the mode number.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].handle, ramfb.handle);
  EXPECT_EQ(calls[0].size, 2u);
}

TEST(FakeGraphics, SetMode_SwitchesModeInForce_BltOnlyHasNoFrameBuffer) {
  fake::firmware fw{16ull << 20};
  fake::graphics_device_setup setup = fake::ramfb_setup();
  // The pushed mode becomes number 3 and is the only Blt-only one.
  setup.modes.push_back({1280, 800, PixelBltOnly});
  fake::graphics_device device(fw, setup);
  ASSERT_EQ(device.protocol.SetMode(&device.protocol, 2), EFI_SUCCESS);
  EXPECT_EQ(device.mode.Mode, 2u);
  EXPECT_EQ(device.info.VerticalResolution, 768u);
  ASSERT_EQ(device.protocol.SetMode(&device.protocol, 3), EFI_SUCCESS);
  // A Blt-only mode reports neither a base nor a size.
  EXPECT_EQ(device.mode.FrameBufferBase, 0u);
  EXPECT_EQ(device.protocol.SetMode(&device.protocol, 4), EFI_UNSUPPORTED);
  fw.fail_call(service::SetMode, 4, EFI_DEVICE_ERROR);
  EXPECT_EQ(device.protocol.SetMode(&device.protocol, 0), EFI_DEVICE_ERROR);
  // The injected failure stops the call before the switch, so mode 3 stays in force.
  EXPECT_EQ(device.mode.Mode, 3u);
  // set_calls lists every attempt, including the out-of-range 4 and the injected failure.
  EXPECT_EQ(device.set_calls, (std::vector<uint32_t>{2, 3, 4, 0}));
}

TEST(FakeGraphics, ModeWithItsOwnBase_SwitchMovesTheFrameBuffer) {
  fake::firmware fw{16ull << 20};
  fake::graphics_device_setup setup;
  setup.modes = {{640, 480}, {800, 600}};
  setup.modes[1].frame_buffer_base = 0x90000000;
  setup.frame_buffer_base = 0x80000000;
  fake::graphics_device device(fw, setup);
  // Mode 0 has no base of its own, so the setup's device base is used.
  EXPECT_EQ(device.mode.FrameBufferBase, 0x80000000u);
  ASSERT_EQ(device.protocol.SetMode(&device.protocol, 1), EFI_SUCCESS);
  EXPECT_EQ(device.mode.FrameBufferBase, 0x90000000u);
  ASSERT_EQ(device.protocol.SetMode(&device.protocol, 0), EFI_SUCCESS);
  EXPECT_EQ(device.mode.FrameBufferBase, 0x80000000u);
}

TEST(FakeGraphics, AfterExitBootServices_CallsAreViolations) {
  fake::firmware fw{16ull << 20};
  fake::graphics_device ramfb(fw, fake::ramfb_setup());
  // ExitBootServices needs the firmware's current map key to succeed.
  UINTN key = fw.map_key();
  ASSERT_EQ(fw.system_table()->BootServices->ExitBootServices(fw.image_handle(), key), EFI_SUCCESS);
  EXPECT_EQ(ramfb.protocol.SetMode(&ramfb.protocol, 0), EFI_UNSUPPORTED);
  // The firmware records one violation for the SetMode call.
  EXPECT_EQ(fw.take_violations().size(), 1u);
}

}  // namespace
