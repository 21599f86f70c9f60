// The framebuffer table that the boot image publishes, and a test pattern.
#include "test_kernel/framebuffer.h"

// Locates the boot image's framebuffer record through the configuration table and reports its
// fields. When the record's display-kind byte is 0x70, it paints a test pattern into the buffer
// the record describes. report_framebuffer decodes a framebuffer struct from fixed offsets in the
// 64-byte record. paint then fits pattern's 8-bit colours into each pixel through place, using
// each channel's width and shift. After a successful paint, a bootargs value under the chosen node
// holding HOLD_FLAG makes it wait up to HOLD_SECONDS for a console byte.
#define RECORD_BYTES 64u
#define HOLD_FLAG "karvo-test.hold-screen"
#define HOLD_SECONDS 60u

static const uint8_t FRAMEBUFFER_GUID[16] =
    EFI_GUID_BYTES(0xe03fc20a, 0x85dc, 0x406e, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95);

// A colour's bit width and left shift within one pixel.
struct channel {
  uint8_t width;
  uint8_t shift;
};

struct framebuffer {
  uint32_t width, height, pixel_bits, bytes_per_row;
  uint64_t base;
  struct channel red, green, blue;
};

static uint16_t load_le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

// The pattern's colour at (x, y), 8 bits a channel; tests compute the same.
static void pattern(uint32_t x, uint32_t y, uint32_t *r, uint32_t *g, uint32_t *b) {
  *r = (x * 3u) & 0xffu;
  *g = (y * 5u) & 0xffu;
  *b = (x ^ y) & 0xffu;
}

static uint32_t place(uint32_t value8, struct channel c) {
  if (c.width == 0) return 0;
  // Scales the 8-bit value to the channel width; for example, width 5 turns 0xff into 0x1f and
  // width 10 turns it into 0x3fc. A shift of 32 or more yields 0 instead of an undefined shift.
  uint32_t value = c.width >= 8 ? value8 << (c.width - 8) : value8 >> (8 - c.width);
  return c.shift < 32 ? value << c.shift : 0;
}

// False (nothing painted) for a layout the painter does not handle.
static bool paint(const struct framebuffer *fb) {
  uint32_t bytes_per_pixel = fb->pixel_bits / 8;
  // Rejects pixel sizes that are not whole bytes, pixels over 4 bytes, and rows whose pixels would
  // overrun the stride.
  if (fb->pixel_bits % 8 != 0 || bytes_per_pixel == 0 || bytes_per_pixel > 4 ||
      fb->width * bytes_per_pixel > fb->bytes_per_row) {
    return false;
  }
  for (uint32_t y = 0; y < fb->height; ++y) {
    // Rows are stepped by bytes_per_row, which may exceed width * bytes_per_pixel.
    uint8_t *row = (uint8_t *)(uintptr_t)(fb->base + (uint64_t)y * fb->bytes_per_row);
    for (uint32_t x = 0; x < fb->width; ++x) {
      uint32_t r, g, b;
      pattern(x, y, &r, &g, &b);
      uint32_t pixel = place(r, fb->red) | place(g, fb->green) | place(b, fb->blue);
      // Volatile stores keep every write to the buffer from being dropped or merged by the
      // compiler.
      if (bytes_per_pixel == 4) {
        ((volatile uint32_t *)(void *)row)[x] = pixel;
      } else {
        volatile uint8_t *p = row + x * bytes_per_pixel;
        // The lowest byte goes first; for example, 3 bytes per pixel write bits 0-7, 8-15 and
        // 16-23.
        for (uint32_t i = 0; i < bytes_per_pixel; ++i) p[i] = (uint8_t)(pixel >> (8 * i));
      }
    }
  }
  return true;
}

void report_framebuffer(const struct fdt_view *view, int64_t chosen, const struct memory_map_view *map,
                        uint64_t system_table) {
  // The table address passes through memory_map_to_physical before use, and a 0 result is reported
  // as absent.
  uint64_t address =
      memory_map_to_physical(map, efi_find_configuration_table(map, system_table, FRAMEBUFFER_GUID));
  if (address == 0) {
    report("framebuffer=absent");
    return;
  }
  if (!memory_map_readable(map, address, RECORD_BYTES)) {
    report("framebuffer=unreadable");
    return;
  }
  const uint8_t *record = (const uint8_t *)(uintptr_t)address;
  uint32_t nonzero_reserved = 0;
  // Pairs of offset and byte count; each nonzero byte in those spans is counted. For example,
  // {0x20, 4} covers 0x20..0x23. The last span ends at 0x3f, inside the checked 64 bytes.
  static const uint8_t RESERVED[][2] = {{0x00, 15}, {0x10, 2}, {0x20, 4}, {0x2e, 4}, {0x34, 2}, {0x3e, 2}};
  for (size_t i = 0; i < sizeof RESERVED / sizeof RESERVED[0]; ++i) {
    for (uint32_t j = 0; j < RESERVED[i][1]; ++j) nonzero_reserved += record[RESERVED[i][0] + j] != 0;
  }
  struct framebuffer fb = {
      .width = load_le16(record + 0x12),
      .height = load_le16(record + 0x14),
      .pixel_bits = load_le16(record + 0x16),
      .bytes_per_row = load_le16(record + 0x24),
      .base = load_le32(record + 0x18) | (uint64_t)load_le32(record + 0x3a) << 32,
      .red = {record[0x26], record[0x27]},
      .green = {record[0x28], record[0x29]},
      .blue = {record[0x2a], record[0x2b]},
  };
  report("framebuffer=present");
  report("framebuffer-display-kind=0x%02x", record[0x0f]);
  report("framebuffer-width=%u", fb.width);
  report("framebuffer-height=%u", fb.height);
  report("framebuffer-pixel-bits=%u", fb.pixel_bits);
  report("framebuffer-base=0x%lx", fb.base);
  report("framebuffer-buffer-bytes=%u", load_le32(record + 0x1c));
  report("framebuffer-bytes-per-row=%u", fb.bytes_per_row);
  report("framebuffer-red=%u@%u", fb.red.width, fb.red.shift);
  report("framebuffer-green=%u@%u", fb.green.width, fb.green.shift);
  report("framebuffer-blue=%u@%u", fb.blue.width, fb.blue.shift);
  report("framebuffer-spare=%u@%u", record[0x2c], record[0x2d]);
  report("framebuffer-page-count=%u", load_le16(record + 0x32));
  report("framebuffer-flags=0x%x", load_le32(record + 0x36));
  report("framebuffer-reserved-nonzero=%u", nonzero_reserved);
  // Painting needs display kind 0x70 and a nonzero base, and paint can still refuse the layout.
  if (record[0x0f] != 0x70 || fb.base == 0 || !paint(&fb)) {
    report("framebuffer-pattern=skipped");
    return;
  }
  report("framebuffer-pattern=painted");
  // The hold applies only after a successful paint, and only when the bootargs bytes contain the
  // flag anywhere.
  if (fdt_property_contains(view, chosen, "bootargs", HOLD_FLAG)) {
    console_drain();
    report("framebuffer-hold=%s", console_wait_for_byte(HOLD_SECONDS) ? "released" : "timed-out");
  }
}
