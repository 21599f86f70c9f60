// Fake EFI_SIMPLE_FILE_SYSTEM_PROTOCOL: a volume of files in directories.
// Paths are matched as FAT matches them (ASCII case ignored; '\' separates
// directories, empty components are skipped). Every open handle (the root
// from OpenVolume, files and directories from Open) is counted until Close,
// so a test sees whether everything was closed. Calls go through the
// firmware's fault injection under their UEFI names ("OpenVolume", "Open",
// "GetInfo", "Read", "SetPosition", "Close"). GetInfo answers EFI_FILE_INFO
// as the firmware does: EFI_BUFFER_TOO_SMALL with the size needed when the
// record with its FileName does not fit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "firmware/efi_file.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace fake {

struct fake_file {
  std::vector<uint8_t> bytes;
  // FileSize that GetInfo reports, when it differs from the bytes held (a
  // file that shrank, a corrupt directory entry).
  std::optional<uint64_t> reported_size;
  // FileName that GetInfo reports instead of the last path component (a
  // file system whose names run longer than FAT's 255 units).
  std::optional<std::u16string> reported_name;
};

struct simple_file_system {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;  // first, so This leads back here
  EFI_HANDLE handle = nullptr;
  std::vector<uint8_t> device_path;  // installed as the handle's EFI_DEVICE_PATH_PROTOCOL
  // Files by their path from the root, with '\' separators and no leading
  // one, as written (GetInfo reports the last component as written).
  std::map<std::u16string, fake_file> files;
  // Most bytes one Read delivers (0: no limit).
  uint64_t read_chunk = 0;

  // Publishes the protocol (and the device path, when not empty) on a new
  // handle of fw; on_handle instead puts both on that handle.
  simple_file_system(firmware &fw, std::vector<uint8_t> path, EFI_HANDLE on_handle = nullptr);
  ~simple_file_system();
  simple_file_system(const simple_file_system &) = delete;
  simple_file_system &operator=(const simple_file_system &) = delete;

  void add_file(const std::u16string &path, std::vector<uint8_t> bytes) { files[path] = {std::move(bytes), {}, {}}; }
  // Handles opened and not yet closed. Any left when the volume ends fail
  // the test (the code under test closes what it opens), unless
  // allow_open_at_end() was called (a test where a Close is refused).
  uint64_t open_handles() const;
  void allow_open_at_end() { open_allowed_at_end = true; }
  bool open_allowed_at_end = false;
  // Every name passed to Open, as passed.
  std::vector<std::u16string> opened_names;
};

}  // namespace fake
