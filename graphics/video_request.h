// The graphics request of the "video" option: the grammar of the text behind
// "efifb:" and the one record that graphics setup reads later in the boot.
#pragma once

#include <stdint.h>

inline constexpr uint32_t VIDEO_REQUEST_NONE = 0;        // keep the firmware's current mode
inline constexpr uint32_t VIDEO_REQUEST_MODE = 1;        // a mode by number
inline constexpr uint32_t VIDEO_REQUEST_RESOLUTION = 2;  // a mode by resolution
inline constexpr uint32_t VIDEO_REQUEST_AUTO = 3;        // the largest mode
inline constexpr uint32_t VIDEO_REQUEST_LIST = 4;        // list the modes and wait

inline constexpr int32_t VIDEO_PIXEL_ORDER_ANY = -1;
inline constexpr int32_t VIDEO_PIXEL_ORDER_RGB = 0;  // PixelRedGreenBlueReserved8BitPerColor
inline constexpr int32_t VIDEO_PIXEL_ORDER_BGR = 1;  // PixelBlueGreenRedReserved8BitPerColor

struct video_request_record {
  uint32_t request_kind;
  uint32_t mode_number_or_width;  // mode number (MODE) or width in pixels (RESOLUTION)
  uint32_t requested_height;      // RESOLUTION only
  int32_t pixel_order;            // RESOLUTION only: VIDEO_PIXEL_ORDER_*
  uint8_t requested_depth;        // RESOLUTION only: bits per pixel, 0 any
};

// Zero-initialised (VIDEO_REQUEST_NONE); written only while the options are
// parsed, read by graphics setup.
extern constinit video_request_record video_mode_request;

// Reads the items of the text behind "efifb:" (NUL-terminated, possibly empty)
// and records the last recognised one in video_mode_request. Malformed and
// unknown items are skipped silently. Never writes into the text and keeps no
// pointer into it.
void read_efifb_items(const char *text);

// Reads one resolution item (WIDTHxHEIGHT with an optional "-rgb", "-bgr" or
// "-DEPTH") at the start of item. True: video_mode_request holds it and *next
// points behind the item and its ',' (or at the NUL). False: nothing written.
bool read_resolution_item(const char *item, const char **next);
