/*
 * Serves an in-memory volume of files through fake simple-file-system and file protocols.
 * OpenVolume and Open create open_file records owned by one process-wide map keyed by their
 * address. Each file callback recovers its record by looking This up in that map, so a pointer not
 * in the map is refused. Paths are reduced to components joined by '\' and compared with the
 * volume's stored names in upper case; a directory exists when some stored file lies below it. The
 * volume's destructor reports and drops any handles it still owns.
 */
#include "tests/fake_firmware/fake_file_system.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "tests/fake_firmware/fake_firmware_internal.h"

namespace fake {
namespace {

constexpr uint64_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint64_t FILE_ATTRIBUTE_ARCHIVE = 0x20;

// One open handle: a file, a directory or the root.
struct open_file {
  // Putting protocol first makes the EFI_FILE_PROTOCOL pointer handed out equal to the record's
  // address, which is the map key that from() uses.
  EFI_FILE_PROTOCOL protocol;  // first, so This leads back here
  simple_file_system *volume;
  std::u16string path;  // canonical: components joined by '\', no leading one ("" is the root)
  bool directory;
  // Byte offset of the next Read. SetPosition may place it past the end, where Read then delivers
  // zero bytes.
  uint64_t position = 0;
};

// Open handles of every volume, by address; a handle closed twice or never
// opened is a defect of the code under test.
std::map<const open_file *, std::unique_ptr<open_file>> &all_open() {
  // A function-local static, so the map is built on first use and shared by every volume.
  static std::map<const open_file *, std::unique_ptr<open_file>> open;
  return open;
}

// Returns null for any pointer not in the map, including one already closed, so callers answer
// EFI_INVALID_PARAMETER.
open_file *from(EFI_FILE_PROTOCOL *This) {
  auto &open = all_open();
  auto it = open.find(reinterpret_cast<const open_file *>(This));
  return it == open.end() ? nullptr : it->second.get();
}

// Only ASCII a to z are folded; this is the case rule every lookup uses.
std::u16string upper(std::u16string text) {
  for (char16_t &unit : text) {
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
  }
  return text;
}

std::vector<std::u16string> components(const std::u16string &path) {
  std::vector<std::u16string> out;
  std::u16string part;
  for (char16_t unit : path) {
    if (unit == u'\\') {
      if (!part.empty()) out.push_back(part);
      part.clear();
    } else {
      part.push_back(unit);
    }
  }
  if (!part.empty()) out.push_back(part);
  return out;
}

std::u16string join(const std::vector<std::u16string> &parts) {
  std::u16string out;
  for (const auto &part : parts) {
    if (!out.empty()) out.push_back(u'\\');
    out += part;
  }
  return out;
}

// The stored path (as written) that matches canonical without regard to case.
const std::pair<const std::u16string, fake_file> *find_file(const simple_file_system &volume,
                                                            const std::u16string &canonical) {
  // Stored names are canonicalised too, so a stored leading or doubled separator still matches.
  // When two stored names differ only in case, the first in map order wins.
  for (const auto &entry : volume.files) {
    if (upper(join(components(entry.first))) == upper(canonical)) return &entry;
  }
  return nullptr;
}

// Directory as written, or nothing when no file lies below it.
std::optional<std::u16string> find_directory(const simple_file_system &volume, const std::u16string &canonical) {
  // The root always exists, even on a volume with no files.
  if (canonical.empty()) return std::u16string();
  const std::vector<std::u16string> wanted = components(upper(canonical));
  for (const auto &entry : volume.files) {
    const std::vector<std::u16string> parts = components(entry.first);
    // Only a strictly longer file path can lie below the wanted directory; a path of equal length
    // would be a file, not a directory.
    if (parts.size() <= wanted.size()) continue;
    const auto same = [](const std::u16string &a, const std::u16string &b) { return a == upper(b); };
    // The returned prefix keeps the stored file's case. With EFI\Boot\x stored, canonical efi\BOOT
    // yields EFI\Boot, which GetInfo later reports as written.
    if (std::equal(wanted.begin(), wanted.end(), parts.begin(), same))
      return join(std::vector<std::u16string>(parts.begin(), parts.begin() + static_cast<long>(wanted.size())));
  }
  return std::nullopt;
}

EFI_FILE_PROTOCOL *new_handle(simple_file_system *volume, std::u16string path, bool directory);

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                            UINT64 OpenMode, UINT64 Attributes) {
  EFI_STATUS status = EFI_SUCCESS;
  // An injected fault returns its status before the arguments are checked, and the name is then
  // not logged.
  if (firmware::current().enter_call(service::Open, &status)) return status;
  (void)Attributes;
  open_file *self = from(This);
  if (self == nullptr || NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  // Names are logged before the mode check, so refused write opens still appear in opened_names.
  self->volume->opened_names.emplace_back(FileName);
  // Any mode other than exactly read, including read with write, is refused.
  if (OpenMode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
  if (!self->directory) return EFI_NOT_FOUND;
  const std::u16string name(FileName);
  // A leading '\' resolves from the root; any other name resolves against this directory's path.
  std::vector<std::u16string> parts = (!name.empty() && name[0] == u'\\') ? std::vector<std::u16string>{}
                                                                          : components(self->path);
  for (const auto &part : components(name)) {
    if (part == u".") continue;
    // A '..' at the root stays at the root instead of failing.
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  const std::u16string canonical = join(parts);
  // Files are tried before directories, so with both A and A\B stored, opening A gives the file.
  if (const auto *file = find_file(*self->volume, canonical)) {
    *NewHandle = new_handle(self->volume, join(components(file->first)), false);
  } else if (auto directory = find_directory(*self->volume, canonical)) {
    *NewHandle = new_handle(self->volume, *directory, true);
  } else {
    return EFI_NOT_FOUND;
  }
  // On_call hooks fire only after a successful open; every error returns before this point.
  firmware::current().leave_call(service::Open, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *This) {
  EFI_STATUS status = EFI_SUCCESS;
  if (firmware::current().enter_call(service::Close, &status)) return status;
  // Closing an unknown or already-closed handle fails the running test as well as returning an
  // error.
  if (from(This) == nullptr) {
    ADD_FAILURE() << "Close of a file handle that is not open";
    return EFI_INVALID_PARAMETER;
  }
  // Erasing the map entry destroys the record, so This must not be used after this line.
  all_open().erase(reinterpret_cast<const open_file *>(This));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  EFI_STATUS status = EFI_SUCCESS;
  // The requested size and buffer address are captured before the call runs, so the log shows what
  // was asked for, not what was delivered.
  call_record call{.service = service::Read,
                   .size = BufferSize != nullptr ? *BufferSize : 0,
                   .address = reinterpret_cast<uint64_t>(Buffer)};
  if (firmware::current().enter_call(std::move(call), &status)) return status;
  open_file *self = from(This);
  if (self == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (self->directory) return EFI_UNSUPPORTED;
  const auto *file = find_file(*self->volume, self->path);
  // A handle whose file left the volume after opening reads as a device error.
  if (file == nullptr) return EFI_DEVICE_ERROR;
  const std::vector<uint8_t> &bytes = file->second.bytes;
  // Remaining bytes, zero at or past the end. Example: 7 bytes, position 6, BufferSize 16,
  // read_chunk 3. Remaining is 1, min with 16 is 1, min with 3 is 1.
  uint64_t count = self->position < bytes.size() ? bytes.size() - self->position : 0;
  count = std::min<uint64_t>(count, *BufferSize);
  if (self->volume->read_chunk != 0) count = std::min(count, self->volume->read_chunk);
  // A null buffer is accepted only when nothing would be copied, such as at end of file.
  if (count != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (count != 0) std::memcpy(Buffer, bytes.data() + self->position, count);
  self->position += count;
  *BufferSize = count;
  firmware::current().leave_call(service::Read, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_get_position(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  EFI_STATUS status = EFI_SUCCESS;
  if (firmware::current().enter_call(service::GetPosition, &status)) return status;
  open_file *self = from(This);
  if (self == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  *Position = self->position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_set_position(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  EFI_STATUS status = EFI_SUCCESS;
  if (firmware::current().enter_call(service::SetPosition, &status)) return status;
  open_file *self = from(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // A directory accepts only a rewind to 0.
  if (self->directory && Position != 0) return EFI_UNSUPPORTED;
  const auto *file = self->directory ? nullptr : find_file(*self->volume, self->path);
  // UINT64_MAX moves a file handle to its end. Any other value, even one past the end, is stored
  // as given.
  self->position = Position == UINT64_MAX && file != nullptr ? file->second.bytes.size() : Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                                VOID *Buffer) {
  EFI_STATUS status = EFI_SUCCESS;
  // The GUID is logged only when one is given, so a null InformationType still records the call.
  call_record call{.service = service::GetInfo, .size = BufferSize != nullptr ? *BufferSize : 0};
  if (InformationType != nullptr) call.guid = *InformationType;
  if (firmware::current().enter_call(std::move(call), &status)) return status;
  open_file *self = from(This);
  if (self == nullptr || InformationType == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (!efi_guid_equal(*InformationType, EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  const std::vector<std::u16string> parts = components(self->path);
  const auto *entry = self->directory ? nullptr : find_file(*self->volume, self->path);
  // The root has no components and reports its name as a single '\'.
  std::u16string name = parts.empty() ? u"\\" : parts.back();
  if (entry != nullptr && entry->second.reported_name) name = *entry->second.reported_name;
  // The fixed record part plus the name with its NUL. For Initrd.img (10 units) this is
  // EFI_FILE_INFO_NAME_OFFSET + 22.
  const uint64_t needed = EFI_FILE_INFO_NAME_OFFSET + (name.size() + 1) * sizeof(CHAR16);
  // The size check comes before the Buffer check, so a caller can pass size 0 and a null buffer to
  // learn the size needed.
  if (*BufferSize < needed) {
    *BufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_FILE_INFO info{};
  info.Size = needed;
  if (self->directory) {
    info.Attribute = FILE_ATTRIBUTE_DIRECTORY;
  } else {
    const fake_file &file = entry->second;
    info.FileSize = file.reported_size.value_or(file.bytes.size());
    // Rounds up to whole 512-byte units: 7 bytes report 512, 513 report 1024, and 0 reports 0.
    info.PhysicalSize = (file.bytes.size() + 511) / 512 * 512;
    info.Attribute = FILE_ATTRIBUTE_ARCHIVE;
  }
  auto *out = static_cast<uint8_t *>(Buffer);
  // Only the fixed part comes from the local record. The name, whose length varies, is written
  // from name straight after it.
  std::memcpy(out, &info, EFI_FILE_INFO_NAME_OFFSET);
  std::memcpy(out + EFI_FILE_INFO_NAME_OFFSET, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
  *BufferSize = needed;
  firmware::current().leave_call(service::GetInfo, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_FILE_PROTOCOL *new_handle(simple_file_system *volume, std::u16string path, bool directory) {
  auto file = std::make_unique<open_file>();
  file->protocol.Revision = 0x00010000;
  file->protocol.Open = file_open;
  file->protocol.Close = file_close;
  file->protocol.Read = file_read;
  file->protocol.GetPosition = file_get_position;
  file->protocol.SetPosition = file_set_position;
  file->protocol.GetInfo = file_get_info;
  file->volume = volume;
  file->path = std::move(path);
  file->directory = directory;
  open_file *raw = file.get();
  // The map takes ownership. The returned pointer stays valid until Close, or until the volume's
  // destructor erases the entry.
  all_open()[raw] = std::move(file);
  return &raw->protocol;
}

EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  EFI_STATUS status = EFI_SUCCESS;
  if (firmware::current().enter_call(service::OpenVolume, &status)) return status;
  if (This == nullptr || Root == nullptr) return EFI_INVALID_PARAMETER;
  *Root = new_handle(reinterpret_cast<simple_file_system *>(This), u"", true);
  firmware::current().leave_call(service::OpenVolume, EFI_SUCCESS);
  return EFI_SUCCESS;
}

}  // namespace

simple_file_system::simple_file_system(firmware &fw, std::vector<uint8_t> path, EFI_HANDLE on_handle)
    : protocol{}, device_path(std::move(path)) {
  protocol.Revision = 0x00010000;
  protocol.OpenVolume = open_volume;
  // When on_handle is given, the protocols join a handle the test already has.
  handle = on_handle != nullptr ? on_handle : fw.add_handle();
  if (!device_path.empty()) fw.add_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, device_path.data());
  fw.add_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &protocol);
}

simple_file_system::~simple_file_system() {
  const uint64_t left = open_handles();
  if (left != 0 && !open_allowed_at_end) {
    detail::report(std::to_string(left) + " file handles still open when the volume ends");
  }
  // Handles are dropped even after being reported, so none outlives the volume it points to.
  std::erase_if(all_open(), [this](const auto &entry) { return entry.second->volume == this; });
}

uint64_t simple_file_system::open_handles() const {
  // Counts only this volume's entries in the shared map, so handles of different volumes are kept
  // apart.
  return static_cast<uint64_t>(
      std::count_if(all_open().begin(), all_open().end(), [this](const auto &e) { return e.second->volume == this; }));
}

}  // namespace fake
