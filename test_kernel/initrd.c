#include "test_kernel/initrd.h"

#define SYSTEM_TABLE_BYTES 120u
#define SYSTEM_TABLE_ENTRY_COUNT 104u
#define SYSTEM_TABLE_CONFIGURATION_TABLE 112u
#define CONFIGURATION_TABLE_ENTRY_BYTES 24u
#define CONFIGURATION_TABLE_MAX_ENTRIES 256u
#define INITRD_TABLE_BYTES 16u
#define CRC32_POLYNOMIAL 0xedb88320u  // reflected, as zlib's crc32

// {5568e427-68fc-4f3d-ac74-ca555231cc68} in EFI_GUID byte order.
static const uint8_t INITRD_TABLE_GUID[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                              0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};

// Built at run time: a table of values in the image would be fine, but
// computing it keeps the source short.
static uint32_t crc32_table[256];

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

// The initrd table's address, or 0 when the configuration table lacks it.
static uint64_t find_initrd_table(const struct memory_map_view *map, uint64_t system_table) {
  if (!map->valid || !memory_map_readable(map, system_table, SYSTEM_TABLE_BYTES)) return 0;
  const uint8_t *table = (const uint8_t *)(uintptr_t)system_table;
  uint64_t count = load_le64(table + SYSTEM_TABLE_ENTRY_COUNT);
  uint64_t physical = memory_map_to_physical(map, load_le64(table + SYSTEM_TABLE_CONFIGURATION_TABLE));
  if (count > CONFIGURATION_TABLE_MAX_ENTRIES ||
      !memory_map_readable(map, physical, count * CONFIGURATION_TABLE_ENTRY_BYTES)) {
    return 0;
  }
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t *entry = (const uint8_t *)(uintptr_t)(physical + i * CONFIGURATION_TABLE_ENTRY_BYTES);
    if (memcmp(entry, INITRD_TABLE_GUID, 16) == 0) return load_le64(entry + 16);
  }
  return 0;
}

void report_initrd(const struct memory_map_view *map, uint64_t system_table) {
  uint64_t record = find_initrd_table(map, system_table);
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
  if (size != 0 && !memory_map_readable(map, start, size)) {
    report("initrd-crc32=unreadable");
    return;
  }
  report("initrd-crc32=0x%08x", crc32((const uint8_t *)(uintptr_t)start, size));
}
