// Fuzzes the "efifb:" grammar against a reference parser written here.
//
// Input: 17 bytes of a starting record (what earlier options left), then one
// or more texts separated by NUL bytes, each handed to read_efifb_items in
// turn as the values of successive "video" options are.
//
// The reference splits a text at ',' and matches every item as a whole:
//   mode        "mode=" and a base-0 number that fills the rest (or nothing)
//   resolution  digits 'x' digits, optionally '-' and "rgb", "bgr" or digits
//   auto, list  the word alone
// A recognised item writes the fields its form writes (the rest keep what
// they held); anything else is skipped. Properties: the record equals the
// reference's after every text; the text is never written; and
// read_resolution_item, called on each item, agrees with the reference's
// resolution form, writes nothing when it refuses and otherwise points next
// behind the item.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "graphics/video_request.h"

#include "tests/support/fuzz_input.h"

namespace {

constexpr size_t RECORD_INPUT_BYTES = 17;

bool decimal(char c) { return c >= '0' && c <= '9'; }
bool octal(char c) { return c >= '0' && c <= '7'; }
bool hexadecimal(char c) { return decimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned digit_value(char c) {
  if (decimal(c)) return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// The value of a non-empty run of digits of base, modulo 2^64.
uint64_t value_of(const std::string &digits, unsigned base) {
  uint64_t value = 0;
  for (char c : digits) value = value * base + digit_value(c);
  return value;
}

bool all_of(const std::string &text, bool (*is_digit)(char)) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return !text.empty();
}

// A base-0 number filling text: empty (0), 0x/0X and hex digits, 0 and octal
// digits, or decimal digits not starting with 0.
std::optional<uint64_t> whole_base0_number(const std::string &text) {
  if (text.empty()) return 0;
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && all_of(text.substr(2), hexadecimal)) {
    return value_of(text.substr(2), 16);
  }
  if (text[0] == '0') return all_of(text, octal) ? std::optional<uint64_t>(value_of(text, 8)) : std::nullopt;
  return all_of(text, decimal) ? std::optional<uint64_t>(value_of(text, 10)) : std::nullopt;
}

// The resolution form of a whole item, applied to record; false when the
// item does not have it.
bool resolution_form(const std::string &item, video_request_record *record) {
  const size_t x = item.find('x');
  if (x == std::string::npos) return false;
  const std::string width = item.substr(0, x);
  std::string rest = item.substr(x + 1);
  const size_t dash = rest.find('-');
  const std::string height = rest.substr(0, dash);
  if (!all_of(width, decimal) || !all_of(height, decimal)) return false;
  int32_t order = VIDEO_PIXEL_ORDER_ANY;
  uint64_t depth = 0;
  if (dash != std::string::npos) {
    const std::string suffix = rest.substr(dash + 1);
    if (suffix == "rgb") {
      order = VIDEO_PIXEL_ORDER_RGB;
    } else if (suffix == "bgr") {
      order = VIDEO_PIXEL_ORDER_BGR;
    } else if (all_of(suffix, decimal)) {
      depth = value_of(suffix, 10);
    } else {
      return false;
    }
  }
  record->request_kind = VIDEO_REQUEST_RESOLUTION;
  record->mode_number_or_width = static_cast<uint32_t>(value_of(width, 10));
  record->requested_height = static_cast<uint32_t>(value_of(height, 10));
  record->pixel_order = order;
  record->requested_depth = static_cast<uint8_t>(depth);
  return true;
}

void apply_item(const std::string &item, video_request_record *record) {
  if (item.rfind("mode=", 0) == 0) {
    if (const std::optional<uint64_t> mode = whole_base0_number(item.substr(5))) {
      record->request_kind = VIDEO_REQUEST_MODE;
      record->mode_number_or_width = static_cast<uint32_t>(*mode);
      return;
    }
  }
  if (resolution_form(item, record)) return;
  if (item == "auto") record->request_kind = VIDEO_REQUEST_AUTO;
  if (item == "list") record->request_kind = VIDEO_REQUEST_LIST;
}

std::vector<std::string> items_of(const std::string &text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start < text.size()) {
    const size_t comma = text.find(',', start);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

bool same(const video_request_record &a, const video_request_record &b) {
  return a.request_kind == b.request_kind && a.mode_number_or_width == b.mode_number_or_width &&
         a.requested_height == b.requested_height && a.pixel_order == b.pixel_order &&
         a.requested_depth == b.requested_depth;
}

// read_resolution_item on the item starting at offset of text.
void check_resolution_item(const std::vector<char> &text, size_t offset, const std::string &item,
                           const video_request_record &before) {
  video_request_record expected = before;
  const bool form = resolution_form(item, &expected);
  video_mode_request = before;
  const char *sentinel = "";
  const char *next = sentinel;
  const bool read = read_resolution_item(text.data() + offset, &next);
  FUZZ_CHECK(read == form);
  FUZZ_CHECK(same(video_mode_request, expected));
  if (!read) {
    FUZZ_CHECK(next == sentinel);
    return;
  }
  const size_t end = offset + item.size();
  FUZZ_CHECK(next == text.data() + (text[end] == ',' ? end + 1 : end));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < RECORD_INPUT_BYTES) return 0;
  video_request_record start{};
  std::memcpy(&start.request_kind, data, 4);
  std::memcpy(&start.mode_number_or_width, data + 4, 4);
  std::memcpy(&start.requested_height, data + 8, 4);
  std::memcpy(&start.pixel_order, data + 12, 4);
  start.requested_depth = data[16];
  video_request_record reference = start;
  video_request_record live = start;

  const std::string all(reinterpret_cast<const char *>(data + RECORD_INPUT_BYTES), size - RECORD_INPUT_BYTES);
  size_t from = 0;
  do {
    const size_t nul = all.find('\0', from);
    const std::string value = all.substr(from, nul == std::string::npos ? std::string::npos : nul - from);
    from = nul == std::string::npos ? all.size() + 1 : nul + 1;

    // Heap text of exactly the value and its NUL, so a read past it is caught.
    std::vector<char> text(value.begin(), value.end());
    text.push_back('\0');
    const std::vector<char> original = text;

    size_t offset = 0;
    for (const std::string &item : items_of(value)) {
      check_resolution_item(text, offset, item, reference);
      apply_item(item, &reference);
      offset += item.size() + 1;
    }

    video_mode_request = live;
    read_efifb_items(text.data());
    live = video_mode_request;
    FUZZ_CHECK(text == original);
    FUZZ_CHECK(same(live, reference));
  } while (from <= all.size());
  return 0;
}
