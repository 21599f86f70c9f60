#include "console/key_wait.h"

namespace {

// SetTimer counts in 100 ns units. Saturates rather than wrapping into a short
// wait.
uint64_t timer_ticks(uint64_t microseconds) {
  constexpr uint64_t TICKS_PER_MICROSECOND = 10;
  if (microseconds > UINT64_MAX / TICKS_PER_MICROSECOND) return UINT64_MAX;
  return microseconds * TICKS_PER_MICROSECOND;
}

void close_timer(EFI_EVENT timer) { (void)firmware_system_table->BootServices->CloseEvent(timer); }

}  // namespace

EFI_STATUS efi_read_key_timed(uint64_t microseconds, EFI_INPUT_KEY *key) {
  if (!efi_boot_services_available()) return EFI_UNSUPPORTED;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *input = firmware_system_table->ConIn;
  if (input == nullptr) return EFI_UNSUPPORTED;
  if (key == nullptr) return EFI_INVALID_PARAMETER;

  // Index 0 is the key, index 1 the timer: WaitForEvent reports which fired.
  EFI_EVENT events[2] = {input->WaitForKey, nullptr};
  EFI_EVENT timer = nullptr;
  EFI_STATUS status = firmware_system_table->BootServices->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (EFI_ERROR(status)) return status;

  // Unless the timer is surely armed, the wait would be for the key alone.
  status = firmware_system_table->BootServices->SetTimer(timer, TimerRelative, timer_ticks(microseconds));
  if (status != EFI_SUCCESS) {
    close_timer(timer);
    return status;
  }

  events[1] = timer;
  UINTN index = 0;
  status = firmware_system_table->BootServices->WaitForEvent(2, events, &index);
  if (EFI_ERROR(status)) {
    close_timer(timer);
    return status;
  }

  status = index == 0 ? input->ReadKeyStroke(input, key) : EFI_TIMEOUT;
  close_timer(timer);
  return status;
}
