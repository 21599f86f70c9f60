// A fake firmware and the arguments the entry hands to the boot sequence
// after decompression, for the tests of that sequence.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "arch_cpu.h"
#include "boot/continue_boot.h"
#include "tests/fake_firmware/fake_firmware.h"

class continue_boot_fixture : public testing::Test {
 protected:
  static constexpr uint64_t KERNEL_BASE = 0x48000000;

  fake::firmware fw{64ull << 20};
  char command_line[16] = "console=ttyS0";

  void SetUp() override { host_cpu = {}; }

  EFI_STATUS run() { return efi_continue_boot(fw.image_handle(), &fw.loaded_image(), KERNEL_BASE, command_line); }
};
