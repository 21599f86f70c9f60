/*
 * Parses the comma-separated items behind "efifb:" into the single global video_mode_request.
 * read_efifb_items tries each item as "mode=N", then as a resolution, then as "auto" or "list",
 * and otherwise skips it. Each reader that succeeds overwrites the record and moves the cursor
 * past the item's comma, so the last recognised item wins. All readers share one rule: an item
 * ends at ',' or at the NUL.
 */
#include "graphics/video_request.h"

#include "lib/string.h"

// Zero-initialised, so request_kind starts as VIDEO_REQUEST_NONE.
constinit video_request_record video_mode_request{};

namespace {
bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

bool ends_item(char c) { return c == '\0' || c == ','; }

// Behind an item's end: past its ',' or on the text's NUL.
const char *behind_item_end(const char *end) { return *end == ',' ? end + 1 : end; }

// A word that must fill the whole item ("auto", "list").
bool read_word_item(const char **cursor, const char *word, uint32_t kind) {
  if (!text_starts_with(*cursor, word)) return false;
  const char *end = *cursor + text_length(word);
  // "autox" fails here, because the word must be followed by ',' or the NUL.
  if (!ends_item(*end)) return false;
  // Only the kind is written; the other fields keep whatever an earlier item left in them.
  video_mode_request.request_kind = kind;
  *cursor = behind_item_end(end);
  return true;
}

// Guarantees progress for an unrecognised item, such as "foo" in "foo,auto".
void skip_item(const char **cursor) {
  const char *p = *cursor;
  while (!ends_item(*p)) ++p;
  *cursor = behind_item_end(p);
}
}  // namespace

bool read_resolution_item(const char *item, const char **next) {
  const char *p = item;
  if (!is_decimal_digit(*p)) return false;
  const uint64_t width = text_to_u64(p, &p, 10);
  // Only a lowercase 'x' with a digit behind it is accepted, so "800X600" and "800x" both fail
  // here.
  if (p[0] != 'x' || !is_decimal_digit(p[1])) return false;
  const uint64_t height = text_to_u64(p + 1, &p, 10);

  int32_t pixel_order = VIDEO_PIXEL_ORDER_ANY;
  uint64_t depth = 0;
  // "1024x768-bgr" gives order BGR and depth 0; "1920x1080-32" gives order ANY and depth 32.
  if (*p == '-') {
    ++p;
    if (text_starts_with(p, "rgb")) {
      pixel_order = VIDEO_PIXEL_ORDER_RGB;
      p += 3;
    } else if (text_starts_with(p, "bgr")) {
      pixel_order = VIDEO_PIXEL_ORDER_BGR;
      p += 3;
    } else if (is_decimal_digit(*p)) {
      depth = text_to_u64(p, &p, 10);
    } else {
      return false;
    }
  }
  // Trailing bytes such as in "800x600-rgbx" reject the whole item. Nothing has been written yet,
  // so the record is unchanged.
  if (!ends_item(*p)) return false;

  video_mode_request.request_kind = VIDEO_REQUEST_RESOLUTION;
  // The casts keep the low 32 bits of each size and the low 8 bits of the depth.
  video_mode_request.mode_number_or_width = static_cast<uint32_t>(width);
  video_mode_request.requested_height = static_cast<uint32_t>(height);
  video_mode_request.pixel_order = pixel_order;
  video_mode_request.requested_depth = static_cast<uint8_t>(depth);
  *next = behind_item_end(p);
  return true;
}

void read_efifb_items(const char *text) {
  const char *cursor = text;
  while (*cursor != '\0') {
    if (text_starts_with(cursor, "mode=")) {
      const char *end = nullptr;
      // Base 0, so "mode=0x10" gives 16 and "mode=010" gives 8.
      const uint64_t mode = text_to_u64(cursor + 5, &end, 0);
      // An empty "mode=" also passes: end then stays at the byte behind '=', and mode 0 is
      // recorded.
      if (ends_item(*end)) {
        video_mode_request.request_kind = VIDEO_REQUEST_MODE;
        video_mode_request.mode_number_or_width = static_cast<uint32_t>(mode);
        cursor = behind_item_end(end);
        continue;
      }
    }
    // A "mode=" item that failed, such as "mode=3x", falls through to the other readers and is
    // finally skipped.
    if (read_resolution_item(cursor, &cursor)) continue;
    if (read_word_item(&cursor, "auto", VIDEO_REQUEST_AUTO)) continue;
    if (read_word_item(&cursor, "list", VIDEO_REQUEST_LIST)) continue;
    skip_item(&cursor);
  }
}
