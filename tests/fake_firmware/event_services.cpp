// Events and time on a virtual clock (100 ns units): timers, waiting, Stall,
// the task priority level and the monotonic count.
#include <algorithm>
#include <cstdio>

#include "tests/fake_firmware/fake_firmware_internal.h"

namespace fake {
namespace detail {

// Simulates events and time on a virtual clock that counts 100 ns units and moves only through
// advance_to. Event records are owned by event_state; the EFI_EVENT handed out is the raw record
// pointer, and find maps it back. Stall, CheckEvent and WaitForEvent drive the clock: timers fall
// due in order of their due time, and WaitForEvent jumps straight to the next moment anything it
// waits on can change. Every service first calls state::begin, which may stop the call with its
// own status, and passes its result through state::finish. This constant is the
// virtual-address-change type accepted by create_event.
constexpr uint32_t EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

// Linear search by pointer identity, so a handle that was never created or has been closed yields
// null, which the services report as EFI_INVALID_PARAMETER.
event_record *event_state::find(EFI_EVENT event) const {
  for (const auto &e : events) {
    if (e.get() == event) return e.get();
  }
  return nullptr;
}

}  // namespace detail

using detail::event_record;

// Only the front of the scripted key queue counts, and only once the clock has reached its arrival
// time; a key scheduled for later is not yet waiting.
bool firmware::state::key_waiting() const {
  return !console.keys.empty() && console.keys.front().arrival <= events.now;
}

bool firmware::state::is_signaled(const event_record &e) const {
  // The WaitForKey event's state comes from the key queue, not from its signaled flag.
  return &e == events.wait_for_key ? key_waiting() : e.signaled;
}

void firmware::state::signal(event_record &e) {
  if ((e.type & EVT_NOTIFY_SIGNAL) != 0 && e.notify != nullptr) {
    // Signal-notify events are never waited on; their function runs instead.
    e.notify(&e, e.context);
    return;
  }
  // The flag stays set until WaitForEvent or CheckEvent reports the event and clears it.
  e.signaled = true;
}

// Moves the clock to `target`, firing every timer that falls due on the way
// in order of its due time.
void firmware::state::advance_to(uint64_t target) {
  // Each pass picks the earliest armed timer due by target; because the comparison is strict, ties
  // go to the record that comes first in the list. For example, a periodic timer with period 5
  // that is due at 10 and a target of 22 fires at 10, 15 and 20, and the clock then ends at 22.
  for (;;) {
    event_record *next = nullptr;
    for (const auto &e : events.events) {
      if (e->armed && e->due <= target && (next == nullptr || e->due < next->due)) next = e.get();
    }
    if (next == nullptr) break;
    // The max keeps the clock from moving backwards when a timer was already due before now.
    events.now = std::max(events.now, next->due);
    // SetTimer gives every periodic timer a period of at least 1, so each firing pushes due
    // forward and the loop ends for any finite target.
    if (next->period != 0) {
      next->due += next->period;
    } else {
      next->armed = false;
    }
    // The timer is rescheduled before it is signalled, so a notify function that calls SetTimer
    // replaces the new schedule instead of having it overwritten.
    signal(*next);
  }
  events.now = std::max(events.now, target);
}

// The next moment something a waiter looks at can change, if any.
std::optional<uint64_t> firmware::state::next_change(const std::vector<event_record *> &waited) const {
  // Result is the earliest due time of any armed waited timer and, for WaitForKey, of the first
  // key in the queue still in the future. An empty result means nothing waited on can ever change.
  std::optional<uint64_t> next;
  for (const event_record *e : waited) {
    if (e->armed) next = next ? std::min(*next, e->due) : e->due;
    if (e == events.wait_for_key) {
      for (const detail::scripted_key &k : console.keys) {
        if (k.arrival > events.now) {
          next = next ? std::min(*next, k.arrival) : k.arrival;
          break;
        }
      }
    }
  }
  return next;
}

namespace detail {
namespace {

using state = firmware::state;

// The result of begin is ignored because RaiseTPL returns a TPL and has no status to report. The
// call is still recorded, any value is stored, and the previous level is returned.
EFI_TPL EFIAPI RaiseTPL(EFI_TPL new_tpl) {
  EFI_STATUS status;
  uint64_t ordinal;
  event_state &s = state::live().events;
  (void)state::begin(service::RaiseTPL, &status, &ordinal);
  const EFI_TPL old = s.tpl;
  s.tpl = new_tpl;
  return old;
}

VOID EFIAPI RestoreTPL(EFI_TPL old_tpl) {
  EFI_STATUS status;
  uint64_t ordinal;
  (void)state::begin(service::RestoreTPL, &status, &ordinal);
  // Sets the level to whatever the caller passes back.
  state::live().events.tpl = old_tpl;
}

// Shared by CreateEvent and CreateEventEx. Only the listed type combinations are accepted, and an
// event with a wait or signal notification needs a function and one of the three listed levels.
EFI_STATUS create_event(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                        EFI_EVENT *event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  switch (type) {
    case 0:
    case EVT_TIMER:
    case EVT_NOTIFY_WAIT:
    case EVT_NOTIFY_SIGNAL:
    case EVT_TIMER | EVT_NOTIFY_WAIT:
    case EVT_TIMER | EVT_NOTIFY_SIGNAL:
    case EVT_SIGNAL_EXIT_BOOT_SERVICES:
    case EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    if (notify == nullptr) return EFI_INVALID_PARAMETER;
    if (notify_tpl != 4 && notify_tpl != 8 && notify_tpl != 16) return EFI_INVALID_PARAMETER;
  }
  // The vector owns the record; the handle written to *event stays valid until CloseEvent erases
  // it.
  auto record = std::make_unique<event_record>();
  record->type = type;
  record->notify_tpl = notify_tpl;
  record->notify = notify;
  // The cast lets CreateEventEx's const context reach notify functions, which receive it as
  // non-const.
  record->context = const_cast<VOID *>(context);
  *event = record.get();
  state::live().events.events.push_back(std::move(record));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                              EFI_EVENT *event) {
  EFI_STATUS status;
  uint64_t ordinal;
  // When begin stops the call, its status is returned as it is and create_event does not run.
  if (state::begin(service::CreateEvent, &status, &ordinal)) return status;
  return state::finish(service::CreateEvent, ordinal, create_event(type, notify_tpl, notify, context, event));
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                const EFI_GUID *group, EFI_EVENT *event) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::CreateEventEx, &status, &ordinal)) return status;
  // Event groups are not simulated.
  if (group != nullptr) return EFI_UNSUPPORTED;
  return state::finish(service::CreateEventEx, ordinal, create_event(type, notify_tpl, notify, context, event));
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::SetTimer, &status, &ordinal)) return status;
  event_state &s = state::live().events;
  event_record *e = s.find(event);
  // Any value past TimerRelative is not one of the three timer kinds.
  if (e == nullptr || (e->type & EVT_TIMER) == 0 || type > TimerRelative) return EFI_INVALID_PARAMETER;
  // Disarming first means every valid call replaces the previous schedule, and TimerCancel simply
  // leaves the timer disarmed; the signaled flag is left alone.
  e->armed = false;
  if (type != TimerCancel) {
    e->armed = true;
    // Due time is relative to the current clock: at now 1000, a trigger time of 500 makes the
    // timer due at 1500.
    e->due = s.now + trigger_time;
    // A period of 0 means every timer tick; one clock unit stands for it.
    e->period = type == TimerPeriodic ? std::max<uint64_t>(trigger_time, 1) : 0;
  }
  return state::finish(service::SetTimer, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT *list, UINTN *index) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::WaitForEvent, &status, &ordinal)) return status;
  state &s = state::live();
  if (count == 0 || list == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<event_record *> waited;
  for (UINTN i = 0; i < count; ++i) {
    event_record *e = s.events.find(list[i]);
    // A bad entry reports its position through index before anything is waited on.
    if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL) != 0) {
      *index = i;
      return EFI_INVALID_PARAMETER;
    }
    waited.push_back(e);
  }
  for (;;) {
    // Fires timers already due at the current time, such as one armed with a delay of 0, before
    // any check is made.
    s.advance_to(s.events.now);
    for (UINTN i = 0; i < count; ++i) {
      event_record *e = waited[i];
      // An unsignaled wait-notify event gets its function run on each pass so that it can signal
      // itself. The first signaled event in list order wins and its flag is cleared; for
      // WaitForKey this does not consume the key, only ReadKeyStroke does.
      if (!s.is_signaled(*e) && (e->type & EVT_NOTIFY_WAIT) != 0 && e->notify != nullptr) e->notify(e, e->context);
      if (s.is_signaled(*e)) {
        e->signaled = false;
        *index = i;
        return state::finish(service::WaitForEvent, ordinal, EFI_SUCCESS);
      }
    }
    const auto next = s.next_change(waited);
    if (!next) {
      // Real firmware would hang here; the test gets an error instead.
      std::fprintf(stderr, "fake firmware: WaitForEvent would wait forever\n");
      return EFI_DEVICE_ERROR;
    }
    // The clock jumps straight to the next change. With a key at 5 s and a timer at 10 s, the
    // clock moves to 5 s and the wait returns index 0.
    s.advance_to(*next);
  }
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::SignalEvent, &status, &ordinal)) return status;
  state &s = state::live();
  event_record *e = s.events.find(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  // For a signal-notify event, this runs its function at once instead of setting a flag.
  s.signal(*e);
  return state::finish(service::SignalEvent, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::CloseEvent, &status, &ordinal)) return status;
  event_state &s = state::live().events;
  event_record *e = s.find(event);
  // Firmware-owned events cannot be closed. After erase the handle is unknown, so closing it a
  // second time returns EFI_INVALID_PARAMETER.
  if (e == nullptr || e->firmware_owned) return EFI_INVALID_PARAMETER;
  // find_if cannot reach end here, because find has just located the record in the same vector.
  s.events.erase(std::find_if(s.events.begin(), s.events.end(), [&](const auto &p) { return p.get() == e; }));
  return state::finish(service::CloseEvent, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::CheckEvent, &status, &ordinal)) return status;
  state &s = state::live();
  event_record *e = s.events.find(event);
  // A single non-blocking pass of the WaitForEvent logic: the clock catches up to now, the
  // wait-notify function gets one chance, and a reported signal is cleared.
  if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
  s.advance_to(s.events.now);
  if (!s.is_signaled(*e) && (e->type & EVT_NOTIFY_WAIT) != 0 && e->notify != nullptr) e->notify(e, e->context);
  if (!s.is_signaled(*e)) return EFI_NOT_READY;
  e->signaled = false;
  return state::finish(service::CheckEvent, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *count) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::GetNextMonotonicCount, &status, &ordinal)) return status;
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  *count = ++state::live().events.monotonic_count;
  return state::finish(service::GetNextMonotonicCount, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI Stall(UINTN microseconds) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::Stall, &status, &ordinal)) return status;
  state &s = state::live();
  // One microsecond is 10 clock units. The 128-bit sum cannot overflow and is clamped to
  // UINT64_MAX, so Stall(100) at time 0 moves the clock to 1000.
  const u128 target = static_cast<u128>(s.events.now) + static_cast<u128>(microseconds) * 10;
  s.advance_to(target > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(target));
  return state::finish(service::Stall, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN data_size, CHAR16 *data) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::SetWatchdogTimer, &status, &ordinal)) return status;
  (void)timeout;
  (void)code;
  (void)data_size;
  (void)data;
  return state::finish(service::SetWatchdogTimer, ordinal, EFI_SUCCESS);
}

}  // namespace

// Fills the boot services table with this file's functions.
void install_event_services(EFI_BOOT_SERVICES &boot) {
  boot.RaiseTPL = RaiseTPL;
  boot.RestoreTPL = RestoreTPL;
  boot.CreateEvent = CreateEvent;
  boot.SetTimer = SetTimer;
  boot.WaitForEvent = WaitForEvent;
  boot.SignalEvent = SignalEvent;
  boot.CloseEvent = CloseEvent;
  boot.CheckEvent = CheckEvent;
  boot.GetNextMonotonicCount = GetNextMonotonicCount;
  boot.Stall = Stall;
  boot.SetWatchdogTimer = SetWatchdogTimer;
  boot.CreateEventEx = CreateEventEx;
}

}  // namespace detail

// ---- Inspection -------------------------------------------------------------------------------------

uint64_t firmware::now_100ns() const { return s_->events.now; }

// Counts only records the firmware does not own, so a test sees just the events that the code
// under test created and has not closed.
uint64_t firmware::events_open() const {
  return static_cast<uint64_t>(std::count_if(s_->events.events.begin(), s_->events.events.end(),
                                             [](const auto &e) { return !e->firmware_owned; }));
}

}  // namespace fake
