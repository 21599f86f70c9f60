// Feeds arbitrary text to the "efifb:" grammar. Traps when the grammar reads
// outside the text (ASan), writes into it, or leaves a request no item can make.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "graphics/video_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const std::vector<char> original = text;

  video_mode_request = {};
  read_efifb_items(text.data());

  if (text != original) std::abort();
  const video_request_record &r = video_mode_request;
  if (r.request_kind > VIDEO_REQUEST_LIST) std::abort();
  if (r.pixel_order < VIDEO_PIXEL_ORDER_ANY || r.pixel_order > VIDEO_PIXEL_ORDER_BGR) std::abort();
  if (r.pixel_order != VIDEO_PIXEL_ORDER_ANY && r.requested_depth != 0) std::abort();
  // Every recognised item names its kind in the text.
  const bool names_something = std::memchr(text.data(), 'x', size) != nullptr ||
                               std::memchr(text.data(), '=', size) != nullptr ||
                               std::memchr(text.data(), 'o', size) != nullptr ||
                               std::memchr(text.data(), 's', size) != nullptr;
  if (r.request_kind != VIDEO_REQUEST_NONE && !names_something) std::abort();
  return 0;
}
