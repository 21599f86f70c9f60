/*
 * Looks up the loader's initrd configuration table and reads its 16-byte record as a little-endian
 * start and size. It checks that the record and then the ramdisk bytes lie in memory the map marks
 * readable, and reports start, size and a CRC-32 of the bytes.
 */
#include "test_kernel/initrd.h"

#define INITRD_TABLE_BYTES 16u
#define CRC32_POLYNOMIAL 0xedb88320u  // reflected, as zlib's crc32

static const uint8_t INITRD_TABLE_GUID[16] =
    EFI_GUID_BYTES(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);

// Built at run time: a table of values in the image would be fine, but
// computing it keeps the source short.
static uint32_t crc32_table[256];

// The lookup table is rebuilt on every call before the byte loop runs. For length 0 the result is
// 0xffffffff ^ 0xffffffff = 0.
static uint32_t crc32(const uint8_t *bytes, uint64_t length) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1u) ? (value >> 1) ^ CRC32_POLYNOMIAL : value >> 1;
    crc32_table[i] = value;
  }
  uint32_t crc = 0xffffffffu;
  for (uint64_t i = 0; i < length; ++i) crc = crc32_table[(crc ^ bytes[i]) & 0xffu] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

void report_initrd(const struct memory_map_view *map, uint64_t system_table) {
  uint64_t record = efi_find_configuration_table(map, system_table, INITRD_TABLE_GUID);
  if (record == 0) {
    report("initrd=absent");
    return;
  }
  if (!memory_map_readable(map, record, INITRD_TABLE_BYTES)) {
    report("initrd=unreadable-table");
    return;
  }
  const uint8_t *fields = (const uint8_t *)(uintptr_t)record;
  uint64_t start = load_le64(fields);
  uint64_t size = load_le64(fields + 8);
  report("initrd=present");
  report("initrd-start=0x%lx", start);
  report("initrd-size=%lu", size);
  // A zero size skips the readability check, so start is never dereferenced and the reported CRC
  // is 0.
  if (size != 0 && !memory_map_readable(map, start, size)) {
    report("initrd-crc32=unreadable");
    return;
  }
  report("initrd-crc32=0x%08x", crc32((const uint8_t *)(uintptr_t)start, size));
}
