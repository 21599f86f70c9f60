// Handles and protocols: creation order is the order LocateHandle and
// LocateProtocol see.
#include <algorithm>
#include <cstring>

#include "tests/fake_firmware/fake_firmware_internal.h"

namespace fake {
namespace detail {
namespace {

constexpr EFI_GUID DEVICE_PATH_GUID = {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7f;
constexpr uint64_t MAX_DEVICE_PATH_BYTES = 1u << 16;

// Bytes of a device path up to its first end node (end of instance or of the
// whole path), or nothing when a node is malformed or the path runs too long.
std::optional<uint64_t> device_path_bytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(path);
  uint64_t offset = 0;
  // The 64 KiB cap treats a path with no end node within that span as malformed instead of walking
  // on.
  while (offset < MAX_DEVICE_PATH_BYTES) {
    const uint8_t *node = bytes + offset;
    // Each node keeps a little-endian 16-bit Length in bytes 2 and 3. For example, a 12-byte node
    // followed by an end node gives 12, and the end node is not counted.
    const uint64_t length = node[2] | static_cast<uint64_t>(node[3]) << 8;
    // A Length below the 4-byte node header would never advance the walk, so it counts as
    // malformed.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return std::nullopt;
    if (node[0] == END_DEVICE_PATH_TYPE) return offset;
    offset += length;
  }
  return std::nullopt;
}

}  // namespace

// Handles are the addresses of the owned records, so lookup is a linear scan comparing pointers. A
// handle not created here gives null.
handle_record *handle_state::find(EFI_HANDLE handle) const {
  for (const auto &h : handles) {
    if (h.get() == handle) return h.get();
  }
  return nullptr;
}

// Returns the interface of the first entry with that GUID. It may itself be null even when
// has_protocol is true.
void *handle_state::protocol_on(const handle_record &h, const EFI_GUID &guid) {
  for (const auto &p : h.protocols) {
    if (efi_guid_equal(p.first, guid)) return p.second;
  }
  return nullptr;
}

bool handle_state::has_protocol(const handle_record &h, const EFI_GUID &guid) {
  return std::any_of(h.protocols.begin(), h.protocols.end(),
                     [&](const auto &p) { return efi_guid_equal(p.first, guid); });
}

// Each record is heap-allocated through unique_ptr, so a handle's address stays fixed as the
// vector grows.
EFI_HANDLE handle_state::create() {
  handles.push_back(std::make_unique<handle_record>());
  return handles.back().get();
}

std::vector<EFI_HANDLE> handle_state::with(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid) const {
  std::vector<EFI_HANDLE> out;
  for (const auto &h : handles) {
    // A handle with no protocols, such as one whose last protocol was uninstalled, is skipped by
    // both search types.
    if (h->protocols.empty()) continue;
    if (type == ByProtocol && !has_protocol(*h, *guid)) continue;
    out.push_back(h.get());
  }
  return out;
}

namespace {

using state = firmware::state;

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                           VOID *interface) {
  EFI_STATUS status;
  uint64_t ordinal;
  // The handle and interface are captured before any argument check, so refused calls are recorded
  // too.
  call_record call{.service = service::InstallProtocolInterface,
                   .address = reinterpret_cast<uint64_t>(interface),
                   .handle = handle != nullptr ? *handle : nullptr};
  if (protocol != nullptr) call.guid = *protocol;
  // When begin reports an injected answer, that status is returned and no handle is touched.
  if (state::begin(std::move(call), &status, &ordinal)) return status;
  handle_state &s = state::live().handles;
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  handle_record *h = nullptr;
  // A non-null *handle must name an existing handle that lacks this GUID. A null one gets a fresh
  // handle, which is written back through *handle.
  if (*handle != nullptr) {
    h = s.find(*handle);
    if (h == nullptr || handle_state::has_protocol(*h, *protocol)) return EFI_INVALID_PARAMETER;
  } else {
    // create hands out the record's address as an opaque handle; the cast recovers the record.
    h = static_cast<handle_record *>(s.create());
  }
  // New entries go last, so a handle's protocols keep their installation order.
  h->protocols.emplace_back(*protocol, interface);
  *handle = h;
  return state::finish(service::InstallProtocolInterface, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface) {
  EFI_STATUS status;
  uint64_t ordinal;
  call_record call{.service = service::UninstallProtocolInterface,
                   .address = reinterpret_cast<uint64_t>(interface),
                   .handle = handle};
  if (protocol != nullptr) call.guid = *protocol;
  if (state::begin(std::move(call), &status, &ordinal)) return status;
  handle_record *h = state::live().handles.find(handle);
  if (h == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  // Both the GUID and the interface pointer must match. Uninstalling with another interface gives
  // EFI_NOT_FOUND and leaves the entry in place.
  auto it = std::find_if(h->protocols.begin(), h->protocols.end(),
                         [&](const auto &p) { return efi_guid_equal(p.first, *protocol) && p.second == interface; });
  if (it == h->protocols.end()) return EFI_NOT_FOUND;
  h->protocols.erase(it);
  return state::finish(service::UninstallProtocolInterface, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  EFI_STATUS status;
  uint64_t ordinal;
  call_record call{.service = service::HandleProtocol, .handle = handle};
  if (protocol != nullptr) call.guid = *protocol;
  if (state::begin(std::move(call), &status, &ordinal)) return status;
  const handle_record *h = state::live().handles.find(handle);
  if (h == nullptr || protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  // *interface is cleared before EFI_UNSUPPORTED, so the caller does not keep a stale pointer.
  if (!handle_state::has_protocol(*h, *protocol)) {
    *interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  *interface = handle_state::protocol_on(*h, *protocol);
  return state::finish(service::HandleProtocol, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface, EFI_HANDLE agent,
                               EFI_HANDLE controller, UINT32 attributes) {
  EFI_STATUS status;
  uint64_t ordinal;
  call_record call{.service = service::OpenProtocol, .handle = handle};
  if (protocol != nullptr) call.guid = *protocol;
  if (state::begin(std::move(call), &status, &ordinal)) return status;
  (void)agent;
  (void)controller;
  (void)attributes;
  // Agent, controller and attributes are not tracked and no open state is kept. A valid handle
  // carrying the protocol succeeds whatever the attributes.
  const handle_record *h = state::live().handles.find(handle);
  if (h == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (!handle_state::has_protocol(*h, *protocol)) {
    // interface may be null, in which case only the protocol's presence is reported.
    if (interface != nullptr) *interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  if (interface != nullptr) *interface = handle_state::protocol_on(*h, *protocol);
  return state::finish(service::OpenProtocol, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                EFI_HANDLE controller) {
  EFI_STATUS status;
  uint64_t ordinal;
  call_record call{.service = service::CloseProtocol, .handle = handle};
  if (protocol != nullptr) call.guid = *protocol;
  if (state::begin(std::move(call), &status, &ordinal)) return status;
  (void)agent;
  (void)controller;
  const handle_record *h = state::live().handles.find(handle);
  if (h == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  // Closing checks only that the handle carries the protocol, since no opens are recorded.
  if (!handle_state::has_protocol(*h, *protocol)) return EFI_NOT_FOUND;
  return state::finish(service::CloseProtocol, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *search_key,
                               UINTN *buffer_size, EFI_HANDLE *buffer) {
  EFI_STATUS status;
  uint64_t ordinal;
  call_record call{.service = service::LocateHandle, .handle = nullptr};
  if (protocol != nullptr) call.guid = *protocol;
  if (state::begin(std::move(call), &status, &ordinal)) return status;
  (void)search_key;
  // A zero *buffer_size with a null buffer is accepted; that is how a caller asks for the size it
  // needs.
  if (buffer_size == nullptr || (*buffer_size > 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
  // ByRegisterNotify is answered with EFI_UNSUPPORTED, while any other unknown type gets
  // EFI_INVALID_PARAMETER.
  if (type == ByRegisterNotify) return EFI_UNSUPPORTED;
  if (type != AllHandles && type != ByProtocol) return EFI_INVALID_PARAMETER;
  if (type == ByProtocol && protocol == nullptr) return EFI_INVALID_PARAMETER;
  const std::vector<EFI_HANDLE> found = state::live().handles.with(type, protocol);
  // On a 64-bit host, three matching handles need 24 bytes. A caller offering 16 gets *buffer_size
  // 24 and EFI_BUFFER_TOO_SMALL, and nothing is copied.
  const uint64_t needed = found.size() * sizeof(EFI_HANDLE);
  // No match writes a size of 0 and returns EFI_NOT_FOUND, whatever buffer was offered.
  if (found.empty()) {
    *buffer_size = 0;
    return EFI_NOT_FOUND;
  }
  if (*buffer_size < needed) {
    *buffer_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::copy(found.begin(), found.end(), buffer);
  *buffer_size = needed;
  return state::finish(service::LocateHandle, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *search_key,
                                     UINTN *count, EFI_HANDLE **buffer) {
  EFI_STATUS status;
  uint64_t ordinal;
  call_record call{.service = service::LocateHandleBuffer, .handle = nullptr};
  if (protocol != nullptr) call.guid = *protocol;
  if (state::begin(std::move(call), &status, &ordinal)) return status;
  (void)search_key;
  state &s = state::live();
  // Unlike LocateHandle, both output pointers are required here.
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (type == ByRegisterNotify) return EFI_UNSUPPORTED;
  if ((type != AllHandles && type != ByProtocol) || (type == ByProtocol && protocol == nullptr))
    return EFI_INVALID_PARAMETER;
  const std::vector<EFI_HANDLE> found = s.handles.with(type, protocol);
  *count = 0;
  *buffer = nullptr;
  if (found.empty()) return EFI_NOT_FOUND;
  void *block = nullptr;
  // The array comes from the fake pool as EfiBootServicesData, so it is tracked like any other
  // pool block. A refused allocation's status is passed back unchanged.
  const EFI_STATUS allocated = s.memory.allocate_pool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &block);
  if (allocated != EFI_SUCCESS) return allocated;
  std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE *>(block));
  *buffer = static_cast<EFI_HANDLE *>(block);
  *count = found.size();
  return state::finish(service::LocateHandleBuffer, ordinal, EFI_SUCCESS);
}

// The handle carrying `protocol` whose device path is the longest leading
// part of *path; *path then points past that part.
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
  EFI_STATUS status;
  uint64_t ordinal;
  call_record call{.service = service::LocateDevicePath, .handle = nullptr};
  if (protocol != nullptr) call.guid = *protocol;
  if (state::begin(std::move(call), &status, &ordinal)) return status;
  if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr) return EFI_INVALID_PARAMETER;
  // The searched path is measured up to its first end node; a malformed or overlong path matches
  // nothing.
  const auto source_bytes = device_path_bytes(*path);
  if (!source_bytes) return EFI_NOT_FOUND;
  handle_record *best = nullptr;
  uint64_t best_bytes = 0;
  for (const auto &h : state::live().handles.handles) {
    if (!handle_state::has_protocol(*h, *protocol)) continue;
    const auto *own = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(handle_state::protocol_on(*h, DEVICE_PATH_GUID));
    if (own == nullptr) continue;
    const auto own_bytes = device_path_bytes(own);
    // A handle path longer than the searched one cannot be its leading part. The memcmp then tests
    // the prefix directly, with end nodes excluded.
    if (!own_bytes || *own_bytes > *source_bytes) continue;
    if (std::memcmp(own, *path, *own_bytes) != 0) continue;
    // The strict comparison keeps the earlier-created handle when two paths tie in length.
    if (best == nullptr || *own_bytes > best_bytes) {
      best = h.get();
      best_bytes = *own_bytes;
    }
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) + best_bytes);
  *device = best;
  return state::finish(service::LocateDevicePath, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin({.service = service::DisconnectController, .handle = controller}, &status, &ordinal)) return status;
  (void)driver;
  (void)child;
  handle_state &s = state::live().handles;
  // Only the controller must exist, and driver and child are ignored. Each success is appended,
  // repeats included, for disconnected_controllers.
  if (s.find(controller) == nullptr) return EFI_INVALID_PARAMETER;
  s.disconnected.push_back(controller);
  return state::finish(service::DisconnectController, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface) {
  EFI_STATUS status;
  uint64_t ordinal;
  call_record call{.service = service::LocateProtocol, .handle = nullptr};
  if (protocol != nullptr) call.guid = *protocol;
  if (state::begin(std::move(call), &status, &ordinal)) return status;
  (void)registration;
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  // Handles are scanned in creation order, so the first handle given the protocol wins.
  for (const auto &h : state::live().handles.handles) {
    if (handle_state::has_protocol(*h, *protocol)) {
      *interface = handle_state::protocol_on(*h, *protocol);
      return state::finish(service::LocateProtocol, ordinal, EFI_SUCCESS);
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace

// Points these boot-services entries at this file's implementations and leaves the other members
// of boot as they are.
void install_handle_services(EFI_BOOT_SERVICES &boot) {
  boot.InstallProtocolInterface = InstallProtocolInterface;
  boot.UninstallProtocolInterface = UninstallProtocolInterface;
  boot.HandleProtocol = HandleProtocol;
  boot.LocateHandle = LocateHandle;
  boot.LocateDevicePath = LocateDevicePath;
  boot.DisconnectController = DisconnectController;
  boot.OpenProtocol = OpenProtocol;
  boot.CloseProtocol = CloseProtocol;
  boot.LocateHandleBuffer = LocateHandleBuffer;
  boot.LocateProtocol = LocateProtocol;
}

}  // namespace detail

// ---- Setup and inspection -----------------------------------------------------------------------

EFI_HANDLE firmware::add_handle() { return s_->handles.create(); }

// Unlike InstallProtocolInterface, a GUID already on the handle has its interface replaced rather
// than refused. No call is recorded or fault-injected.
void firmware::add_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  detail::handle_record *h = s_->handles.find(handle);
  if (h == nullptr) detail::misuse("add_protocol on an unknown handle");
  for (auto &p : h->protocols) {
    if (efi_guid_equal(p.first, guid)) {
      p.second = interface;
      return;
    }
  }
  h->protocols.emplace_back(guid, interface);
}

void firmware::remove_protocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  detail::handle_record *h = s_->handles.find(handle);
  if (h == nullptr) detail::misuse("remove_protocol on an unknown handle");
  // Removes every entry with that GUID, whatever its interface. A GUID that is not present is not
  // an error.
  std::erase_if(h->protocols, [&](const auto &p) { return efi_guid_equal(p.first, guid); });
}

// The list is returned by value, so later disconnects do not change a copy already taken.
std::vector<EFI_HANDLE> firmware::disconnected_controllers() const { return s_->handles.disconnected; }

}  // namespace fake
