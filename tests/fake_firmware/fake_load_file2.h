// Fake initrd loader: EFI_LOAD_FILE2_PROTOCOL on a handle whose device path
// is a vendor media node and the end node (the initrd's vendor GUID unless
// another is given). LoadFile answers a size probe (null buffer, or a
// buffer smaller than the file) with EFI_BUFFER_TOO_SMALL and the size, and
// a load by copying the bytes. probe_size and delivered_size make it answer
// short or long. Calls go through the firmware's fault injection as
// "LoadFile" (size: *BufferSize on entry, address: Buffer).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "firmware/efi_file.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace fake {

struct load_file2_protocol {
  EFI_LOAD_FILE2_PROTOCOL protocol;  // first, so This leads back here
  EFI_HANDLE handle = nullptr;
  std::vector<uint8_t> device_path;
  std::vector<uint8_t> bytes;
  // Size the probe reports instead of bytes.size().
  std::optional<uint64_t> probe_size;
  // *BufferSize after a successful load instead of bytes.size().
  std::optional<uint64_t> delivered_size;
  // What each call got: the file path's first node (Type, SubType) and BootPolicy.
  std::vector<std::pair<uint8_t, uint8_t>> file_path_nodes;
  std::vector<BOOLEAN> boot_policies;

  load_file2_protocol(firmware &fw, std::vector<uint8_t> data, const EFI_GUID &vendor);
  load_file2_protocol(firmware &fw, std::vector<uint8_t> data);
};

}  // namespace fake
