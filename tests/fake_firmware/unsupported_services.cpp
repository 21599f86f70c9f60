// Services the fake does not simulate: each is logged (so it can be made to
// fail) and returns EFI_UNSUPPORTED. The boot services among them follow the
// rules of leaving boot services like any other.
#include "tests/fake_firmware/fake_firmware_internal.h"

namespace fake {
namespace detail {
namespace {

using state = firmware::state;

// The true flag is passed only by the boot-service entries; the runtime ones below leave it at its
// default.
EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE, const EFI_GUID *, VOID *, VOID *) {
  return state::unsupported(service::ReinstallProtocolInterface, true);
}
EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *, EFI_EVENT, VOID **) {
  return state::unsupported(service::RegisterProtocolNotify, true);
}
EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, EFI_HANDLE *) {
  return state::unsupported(service::LoadImage, true);
}
// StartImage, Exit and UnloadImage are logged and refused like the rest; no image is ever run.
EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN *, CHAR16 **) { return state::unsupported(service::StartImage, true); }
EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) { return state::unsupported(service::Exit, true); }
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE) { return state::unsupported(service::UnloadImage, true); }
EFI_STATUS EFIAPI ConnectController(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
  return state::unsupported(service::ConnectController, true);
}
EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE, EFI_GUID ***, UINTN *) {
  return state::unsupported(service::ProtocolsPerHandle, true);
}

// Runtime services call unsupported with the flag left at its default, unlike the eight
// boot-service entries above.
EFI_STATUS EFIAPI GetTime(EFI_TIME *, EFI_TIME_CAPABILITIES *) { return state::unsupported(service::GetTime); }
EFI_STATUS EFIAPI SetTime(EFI_TIME *) { return state::unsupported(service::SetTime); }
EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return state::unsupported(service::GetWakeupTime); }
EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME *) { return state::unsupported(service::SetWakeupTime); }
EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID **) { return state::unsupported(service::ConvertPointer); }
EFI_STATUS EFIAPI GetNextVariableName(UINTN *, CHAR16 *, EFI_GUID *) {
  return state::unsupported(service::GetNextVariableName);
}
EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *) { return state::unsupported(service::GetNextHighMonotonicCount); }
// ResetSystem returns VOID, so the status is dropped and the caller simply gets control back
// instead of a reset.
VOID EFIAPI ResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *) { (void)state::unsupported(service::ResetSystem); }
EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
  return state::unsupported(service::UpdateCapsule);
}
EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
  return state::unsupported(service::QueryCapsuleCapabilities);
}
EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) {
  return state::unsupported(service::QueryVariableInfo);
}

}  // namespace

// Fills eight boot-service slots and eleven runtime-service slots with the handlers above; each
// slot is given one handler.
void install_unsupported_services(EFI_BOOT_SERVICES &boot, EFI_RUNTIME_SERVICES &runtime) {
  boot.ReinstallProtocolInterface = ReinstallProtocolInterface;
  boot.RegisterProtocolNotify = RegisterProtocolNotify;
  boot.LoadImage = LoadImage;
  boot.StartImage = StartImage;
  boot.Exit = Exit;
  boot.UnloadImage = UnloadImage;
  boot.ConnectController = ConnectController;
  boot.ProtocolsPerHandle = ProtocolsPerHandle;
  runtime.GetTime = GetTime;
  runtime.SetTime = SetTime;
  runtime.GetWakeupTime = GetWakeupTime;
  runtime.SetWakeupTime = SetWakeupTime;
  runtime.ConvertPointer = ConvertPointer;
  runtime.GetNextVariableName = GetNextVariableName;
  runtime.GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  runtime.ResetSystem = ResetSystem;
  runtime.UpdateCapsule = UpdateCapsule;
  runtime.QueryCapsuleCapabilities = QueryCapsuleCapabilities;
  runtime.QueryVariableInfo = QueryVariableInfo;
}

}  // namespace detail
}  // namespace fake
