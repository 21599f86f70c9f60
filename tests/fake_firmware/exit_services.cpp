// Leaving boot services: ExitBootServices, then the runtime phase with
// SetVirtualAddressMap.
#include <cstring>

#include "tests/fake_firmware/fake_firmware_internal.h"

namespace fake {
namespace detail {
namespace {

using state = firmware::state;

// Ends boot services once the caller presents the current map key. It first runs the
// exit-boot-services notifications while notifying is set, then marks the phase exited, clears the
// boot-services and console pointers in the system table and reseals it. The attempted flag marks
// the window opened by a failed first call. SetVirtualAddressMap then accepts one map after exit
// and keeps a copy of its descriptors, and the inspection calls expose the phase, that map and the
// collected violations.
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE image, UINTN key) {
  EFI_STATUS status;
  uint64_t ordinal;
  const bool stop =
      state::begin({.service = service::ExitBootServices, .map_key = key, .handle = image}, &status, &ordinal);
  state &s = state::live();
  // Even a failed first call may have shut part of the boot services down.
  if (!s.exit.exited) s.exit.attempted = true;
  if (stop) return status;
  // Like real firmware, only the key is checked; the handle is not.
  if (key != s.memory.map_key) return EFI_INVALID_PARAMETER;
  // A notification may close events; walk a copy.
  std::vector<event_record *> to_notify;
  for (const auto &e : s.events.events) {
    if (e->type == EVT_SIGNAL_EXIT_BOOT_SERVICES && e->notify != nullptr) to_notify.push_back(e.get());
  }
  s.exit.notifying = true;
  for (event_record *e : to_notify) {
    // Skips any record that an earlier notification closed.
    if (s.events.find(e) != nullptr) e->notify(e, e->context);
  }
  s.exit.notifying = false;
  s.exit.exited = true;
  s.system.BootServices = nullptr;
  s.system.ConIn = nullptr;
  s.system.ConsoleInHandle = nullptr;
  s.system.ConOut = nullptr;
  s.system.ConsoleOutHandle = nullptr;
  s.system.StdErr = nullptr;
  s.system.StandardErrorHandle = nullptr;
  // Reseals the table after its pointers have changed.
  s.seal_system_table();
  return state::finish(service::ExitBootServices, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size, UINT32 version,
                                       EFI_MEMORY_DESCRIPTOR *virtual_map_in) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::SetVirtualAddressMap, &status, &ordinal, false)) return status;
  exit_state &s = state::live().exit;
  // Allowed once, and only after ExitBootServices.
  if (!s.exited || s.virtual_map) return EFI_UNSUPPORTED;
  // The stride may be larger than the structure but must be a multiple of 8.
  if (version != EFI_MEMORY_DESCRIPTOR_VERSION || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ||
      descriptor_size % 8 != 0)
    return EFI_INVALID_PARAMETER;
  if (map_size != 0 && virtual_map_in == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_MEMORY_DESCRIPTOR> taken;
  const auto *bytes = reinterpret_cast<const uint8_t *>(virtual_map_in);
  // Only whole descriptors are read. With a stride of 48 and a map size of 96, the descriptors at
  // offsets 0 and 48 are taken and nothing else.
  for (uint64_t offset = 0; offset + sizeof(EFI_MEMORY_DESCRIPTOR) <= map_size; offset += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR d;
    // Copies only the structure's bytes from each stride.
    std::memcpy(&d, bytes + offset, sizeof d);
    taken.push_back(d);
  }
  s.virtual_map = std::move(taken);
  return state::finish(service::SetVirtualAddressMap, ordinal, EFI_SUCCESS);
}

}  // namespace

void install_exit_services(EFI_BOOT_SERVICES &boot, EFI_RUNTIME_SERVICES &runtime) {
  boot.ExitBootServices = ExitBootServices;
  runtime.SetVirtualAddressMap = SetVirtualAddressMap;
}

}  // namespace detail

// ---- Inspection -------------------------------------------------------------------------------------

bool firmware::boot_services_exited() const { return s_->exit.exited; }

std::optional<std::vector<EFI_MEMORY_DESCRIPTOR>> firmware::virtual_address_map() const {
  // Empty until SetVirtualAddressMap has succeeded.
  return s_->exit.virtual_map;
}

const std::vector<std::string> &firmware::violations() const { return s_->exit.violations; }

std::vector<std::string> firmware::take_violations() {
  // Moving the list out and clearing it leaves nothing behind, so violations a test has taken do
  // not fail it when the firmware is destroyed.
  std::vector<std::string> taken = std::move(s_->exit.violations);
  s_->exit.violations.clear();
  return taken;
}

}  // namespace fake
