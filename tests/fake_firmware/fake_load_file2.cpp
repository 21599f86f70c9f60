/*
 * Fake initrd loader whose LoadFile entry point finds its load_file2_protocol by casting This,
 * since the protocol is the first member. Every call first passes the firmware's fault injection.
 * It then records the first file-path node and the boot policy. Finally it either answers a size
 * probe or copies the bytes and reports probe_size or delivered_size when those overrides are set.
 * The constructor registers a vendor media device path and the protocol on a fresh handle.
 */
#include "tests/fake_firmware/fake_load_file2.h"

#include <cstring>

#include "tests/fake_firmware/fake_device_path_text.h"

namespace fake {
namespace {

// {5568e427-68fc-4f3d-ac74-ca555231cc68}: the initrd's vendor media GUID.
constexpr EFI_GUID INITRD_MEDIA_GUID = {0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                            UINTN *BufferSize, VOID *Buffer) {
  EFI_STATUS status = EFI_SUCCESS;
  // Size is *BufferSize as it was on entry, before any answer overwrites it.
  call_record call{.service = service::LoadFile,
                   .size = BufferSize != nullptr ? *BufferSize : 0,
                   .address = reinterpret_cast<uint64_t>(Buffer)};
  if (firmware::current().enter_call(std::move(call), &status)) return status;
  auto &self = *reinterpret_cast<load_file2_protocol *>(This);
  // Checked after fault injection and before recording, so null arguments leave no trace in
  // file_path_nodes.
  if (FilePath == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  self.file_path_nodes.emplace_back(FilePath->Type, FilePath->SubType);
  self.boot_policies.push_back(BootPolicy);
  // LoadFile2 never loads boot options.
  if (BootPolicy != 0) return EFI_UNSUPPORTED;
  // A buffer of exactly bytes.size() succeeds. For 3 bytes, a probe with size 0 gets back 3; with
  // empty bytes, only a null buffer probes.
  if (Buffer == nullptr || *BufferSize < self.bytes.size()) {
    *BufferSize = self.probe_size.value_or(self.bytes.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!self.bytes.empty()) std::memcpy(Buffer, self.bytes.data(), self.bytes.size());
  *BufferSize = self.delivered_size.value_or(self.bytes.size());
  firmware::current().leave_call(service::LoadFile, EFI_SUCCESS);
  return EFI_SUCCESS;
}

}  // namespace

load_file2_protocol::load_file2_protocol(firmware &fw, std::vector<uint8_t> data, const EFI_GUID &vendor)
    : protocol{}, bytes(std::move(data)) {
  protocol.LoadFile = load_file;
  // The GUID's 16 bytes become the vendor node's payload, which follows the node's 4-byte header.
  std::vector<uint8_t> guid(sizeof(EFI_GUID));
  std::memcpy(guid.data(), &vendor, sizeof(EFI_GUID));
  device_path = fake::device_path({device_path_node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, guid)});
  handle = fw.add_handle();
  // The handle points at device_path's storage, so that vector must not be reassigned or resized
  // afterwards.
  fw.add_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, device_path.data());
  fw.add_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &protocol);
}

load_file2_protocol::load_file2_protocol(firmware &fw, std::vector<uint8_t> data)
    : load_file2_protocol(fw, std::move(data), INITRD_MEDIA_GUID) {}

}  // namespace fake
