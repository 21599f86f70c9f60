// The console: text output recorded chunk by chunk, keys arriving at
// scripted virtual times. Services are logged under their protocol names
// ("OutputString", "ReadKeyStroke"; "Reset" for both consoles).
#include <algorithm>

#include "tests/fake_firmware/fake_firmware_internal.h"

namespace fake {
namespace detail {
namespace {

// UEFI's Simple Text Input and Simple Text Output protocol GUIDs, attached to the console handles
// in build_console.
constexpr EFI_GUID SIMPLE_TEXT_INPUT_GUID = {0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID SIMPLE_TEXT_OUTPUT_GUID = {
    0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Picks 1 to 4 bytes by code point range. For example, U+00E9 becomes 0xc3 0xa9. Callers pass at
// most U+10FFFF, the largest value a surrogate pair can form.
void append_utf8(std::string &out, uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  }
}

using state = firmware::state;

EFI_STATUS EFIAPI InputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
  EFI_STATUS status;
  uint64_t ordinal;
  // A true result from begin means begin has already chosen the status to return, and the service
  // body never runs. Otherwise the ordinal is passed to finish together with the real result.
  if (state::begin(service::Reset, &status, &ordinal)) return status;
  state &s = state::live();
  while (s.key_waiting()) s.console.keys.pop_front();
  return state::finish(service::Reset, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::ReadKeyStroke, &status, &ordinal)) return status;
  state &s = state::live();
  if (key == nullptr) return EFI_INVALID_PARAMETER;
  // *key is left unwritten when nothing is waiting.
  if (!s.key_waiting()) return EFI_NOT_READY;
  *key = s.console.keys.front().key;
  s.console.keys.pop_front();
  return state::finish(service::ReadKeyStroke, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI OutputReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::Reset, &status, &ordinal)) return status;
  return state::finish(service::Reset, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::OutputString, &status, &ordinal)) return status;
  if (text == nullptr) return EFI_INVALID_PARAMETER;
  // Each call is stored as its own chunk, which output_chunks exposes unchanged.
  state::live().console.chunks.push_back(text_of(text));
  return state::finish(service::OutputString, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::TestString, &status, &ordinal)) return status;
  if (text == nullptr) return EFI_INVALID_PARAMETER;
  return state::finish(service::TestString, ordinal, EFI_SUCCESS);
}

// One text mode, 80 x 25, as a serial console offers.
EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns, UINTN *rows) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::QueryMode, &status, &ordinal)) return status;
  if (columns == nullptr || rows == nullptr) return EFI_INVALID_PARAMETER;
  // Only mode 0, the 80 x 25 mode, exists.
  if (mode != 0) return EFI_UNSUPPORTED;
  *columns = 80;
  *rows = 25;
  return state::finish(service::QueryMode, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::SetMode, &status, &ordinal)) return status;
  if (mode != 0) return EFI_UNSUPPORTED;
  return state::finish(service::SetMode, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN attribute) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::SetAttribute, &status, &ordinal)) return status;
  // 0x7f is the largest attribute: a 4-bit foreground plus a 3-bit background in bits 4 to 6.
  if (attribute > 0x7f) return EFI_UNSUPPORTED;
  state::live().console.out_mode.Attribute = static_cast<INT32>(attribute);
  return state::finish(service::SetAttribute, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::ClearScreen, &status, &ordinal)) return status;
  console_state &c = state::live().console;
  // Only the cursor moves home. Recorded chunks stay as they are.
  c.out_mode.CursorColumn = 0;
  c.out_mode.CursorRow = 0;
  return state::finish(service::ClearScreen, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN column, UINTN row) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::SetCursorPosition, &status, &ordinal)) return status;
  // The bounds match the single 80 x 25 mode.
  if (column >= 80 || row >= 25) return EFI_UNSUPPORTED;
  console_state &c = state::live().console;
  c.out_mode.CursorColumn = static_cast<INT32>(column);
  c.out_mode.CursorRow = static_cast<INT32>(row);
  return state::finish(service::SetCursorPosition, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::EnableCursor, &status, &ordinal)) return status;
  state::live().console.out_mode.CursorVisible = visible;
  return state::finish(service::EnableCursor, ordinal, EFI_SUCCESS);
}

}  // namespace
}  // namespace detail

// The console protocols on handles of their own; ConIn's WaitForKey is a
// firmware-owned event signalled while a key is waiting.
void firmware::state::build_console() {
  using namespace detail;
  // SIMPLE_TEXT_OUTPUT_MODE fields in order: MaxMode 1, Mode 0, Attribute 0x07, cursor at 0,0,
  // cursor visible.
  console.out_mode = {1, 0, 0x07, 0, 0, 1};
  console.con_out = {OutputReset, OutputString, TestString, QueryMode, SetMode, SetAttribute, ClearScreen,
                     SetCursorPosition, EnableCursor, &console.out_mode};
  // events.events owns the event, while con_in and wait_for_key keep raw pointers to it. The event
  // must therefore stay in that list as long as the state lives.
  auto wait_event = std::make_unique<event_record>();
  wait_event->type = EVT_NOTIFY_WAIT;
  wait_event->notify_tpl = 8;
  wait_event->firmware_owned = true;
  events.wait_for_key = wait_event.get();
  events.events.push_back(std::move(wait_event));
  console.con_in = {InputReset, ReadKeyStroke, events.wait_for_key};

  console.in_handle = handles.create();
  console.out_handle = handles.create();
  handles.find(console.in_handle)->protocols.emplace_back(SIMPLE_TEXT_INPUT_GUID, &console.con_in);
  handles.find(console.out_handle)->protocols.emplace_back(SIMPLE_TEXT_OUTPUT_GUID, &console.con_out);
}

// ---- Setup and inspection -----------------------------------------------------------------------

const std::vector<std::u16string> &firmware::output_chunks() const { return s_->console.chunks; }

// Chunks are joined before decoding, so a surrogate pair split across two OutputString calls still
// combines. For example, D83D DE00 gives 0x10000 + (0x3d << 10) + 0x200 = U+1F600. A lone
// surrogate becomes U+FFFD.
std::string firmware::console_text() const {
  std::u16string all;
  for (const auto &chunk : s_->console.chunks) all += chunk;
  std::string out;
  for (size_t i = 0; i < all.size(); ++i) {
    const uint32_t unit = all[i];
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < all.size() && all[i + 1] >= 0xdc00 && all[i + 1] <= 0xdfff) {
      detail::append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (all[i + 1] - 0xdc00u));
      ++i;
    } else if (unit >= 0xd800 && unit <= 0xdfff) {
      detail::append_utf8(out, 0xfffd);
    } else {
      detail::append_utf8(out, unit);
    }
  }
  return out;
}

// Only the recorded text is cleared. The cursor and attribute are kept.
void firmware::clear_console() { s_->console.chunks.clear(); }

void firmware::push_key(EFI_INPUT_KEY key, uint64_t arrival_100ns) {
  // Keys stay in arrival order; equal arrivals keep the order they were pushed in.
  std::deque<detail::scripted_key> &keys = s_->console.keys;
  // upper_bound finds the first key that arrives strictly later. With arrivals 10, 20, 20, a new
  // key at 20 goes at index 3.
  auto it = std::upper_bound(keys.begin(), keys.end(), arrival_100ns,
                             [](uint64_t t, const detail::scripted_key &k) { return t < k.arrival; });
  keys.insert(it, {key, arrival_100ns});
}

void firmware::remove_console_input() {
  // Only the system table stops pointing at the input console. Its handle and protocol stay
  // registered.
  s_->system.ConIn = nullptr;
  s_->system.ConsoleInHandle = nullptr;
  // Resealed after the edit, so the seal covers the cleared fields.
  s_->seal_system_table();
}

}  // namespace fake
