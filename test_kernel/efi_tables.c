// The memory map and the configuration table, read defensively: all that is
// known of them comes from the device tree, and a bad address would fault
// with nobody left to catch it.
#include "test_kernel/efi_tables.h"

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ull  // "IBI SYST"
// Byte offsets in the 64-bit EFI_SYSTEM_TABLE: Hdr.Revision at 8, NumberOfTableEntries at 104,
// ConfigurationTable at 112. The 120 bytes cover the whole table.
#define SYSTEM_TABLE_BYTES 120u
#define SYSTEM_TABLE_REVISION 8u
#define SYSTEM_TABLE_ENTRY_COUNT 104u
#define SYSTEM_TABLE_CONFIGURATION_TABLE 112u
// A 16-byte VendorGuid followed by the 8-byte VendorTable pointer.
#define CONFIGURATION_TABLE_ENTRY_BYTES 24u
// Larger counts are taken as corrupt. The cap keeps count * 24 far from overflow, at most 6144
// bytes.
#define CONFIGURATION_TABLE_MAX_ENTRIES 256u
// The header that precedes the descriptors; report_memory_map_table reads size, descriptor size
// and version from it.
#define MEMORY_MAP_RECORD_HEADER_BYTES 0x28u

// Names are held inline, never as pointers: a stored address would need
// relocating when the image runs somewhere else than at 0.
struct known_guid {
  uint8_t bytes[16];  // as stored in memory
  // 24 bytes fit the longest name, "karvo-reservation-list", with its terminator.
  char name[24];
};

#define GUID EFI_GUID_BYTES

// Only labels entries in the report; a GUID not listed prints as "unknown".
static const struct known_guid KNOWN_TABLES[] = {
    {GUID(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4), "karvo-memory-map"},
    {GUID(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2), "karvo-reservation-list"},
    {GUID(0xe03fc20a, 0x85dc, 0x406e, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95), "karvo-framebuffer"},
    {GUID(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa), "karvo-measurement-log"},
    {GUID(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68), "karvo-initrd"},
    {GUID(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b), "karvo-boot-seed"},
    {GUID(0xb1b621d5, 0xf19c, 0x41a5, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0), "device-tree"},
    {GUID(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25), "tcg2-final-events"},
    {GUID(0xdd4a4648, 0x2de7, 0x4665, 0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46), "cc-final-events"},
    {GUID(0xeb66918a, 0x7eef, 0x402a, 0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9), "rt-properties"},
    {GUID(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81), "acpi-2.0"},
    {GUID(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d), "acpi-1.0"},
    {GUID(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d), "smbios"},
    {GUID(0xf2fd1544, 0x9794, 0x4a2c, 0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94), "smbios3"},
    {GUID(0xdcfa911d, 0x26eb, 0x469f, 0xa2, 0x20, 0x38, 0xb7, 0xdc, 0x46, 0x12, 0x20), "memory-attributes"},
};

// Copies of entries from KNOWN_TABLES, used for lookups by GUID.
static const uint8_t KARVO_MEMORY_MAP_GUID[16] =
    GUID(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4);
static const uint8_t KARVO_RESERVATION_LIST_GUID[16] =
    GUID(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2);
static const uint8_t KARVO_BOOT_SEED_GUID[16] =
    GUID(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);
static const uint8_t RT_PROPERTIES_GUID[16] =
    GUID(0xeb66918a, 0x7eef, 0x402a, 0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9);

#define RESERVATION_LIST_BYTES 16u
// Only seed_length precedes the seed bytes.
#define BOOT_SEED_HEAD_BYTES 4u
// EFI_RT_PROPERTIES_TABLE: u16 Version, u16 Length, u32 RuntimeServicesSupported.
#define RT_PROPERTIES_BYTES 8u
#define RT_PROPERTIES_SUPPORTED 4u
// More seed than the image ever merges: taken as a corrupt length.
#define BOOT_SEED_MAX_BYTES 4096u

// Indexed by memory type value; 28 bytes fit the longest name and its terminator.
static const char MEMORY_TYPE_NAMES[][28] = {
    "EfiReservedMemoryType", "EfiLoaderCode", "EfiLoaderData", "EfiBootServicesCode",
    "EfiBootServicesData", "EfiRuntimeServicesCode", "EfiRuntimeServicesData",
    "EfiConventionalMemory", "EfiUnusableMemory", "EfiACPIReclaimMemory", "EfiACPIMemoryNVS",
    "EfiMemoryMappedIO", "EfiMemoryMappedIOPortSpace", "EfiPalCode", "EfiPersistentMemory",
    "EfiUnacceptedMemoryType",
};

const char *memory_type_name(uint32_t type) {
  if (type < sizeof MEMORY_TYPE_NAMES / sizeof MEMORY_TYPE_NAMES[0]) return MEMORY_TYPE_NAMES[type];
  return "unknown";
}

uint32_t memory_map_count(const struct memory_map_view *map) {
  // A partial trailing descriptor is not counted: size 100 with descriptor size 48 gives 2.
  return map->valid ? map->size / map->descriptor_size : 0;
}

bool memory_map_descriptor(const struct memory_map_view *map, uint32_t index,
                           struct memory_descriptor *descriptor) {
  if (index >= memory_map_count(map)) return false;
  // Steps by descriptor_size, not by the fields read, because descriptors may be larger than the
  // 40 bytes used here.
  const uint8_t *p = (const uint8_t *)(uintptr_t)(map->start + (uint64_t)index * map->descriptor_size);
  descriptor->type = load_le32(p);
  descriptor->physical_start = load_le64(p + 8);
  descriptor->virtual_start = load_le64(p + 16);
  descriptor->pages = load_le64(p + 24);
  descriptor->attribute = load_le64(p + 32);
  return true;
}

static bool type_is_ram(uint32_t type) {
  switch (type) {
    // Loader, boot services, runtime services, conventional, ACPI reclaim, ACPI NVS and persistent
    // memory. Reserved, unusable, MMIO, PAL code and unaccepted memory are never read.
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 9: case 10: case 14:
      return true;
    default:
      return false;
  }
}

// Checks containment without computing address + length, so nothing wraps. Start 0x1000, one page,
// address 0x1ff8, length 8 gives 0xff8 <= 0xff8, true; length 9 fails.
static bool region_holds(uint64_t start, uint64_t pages, uint64_t address, uint64_t length) {
  if (pages > (UINT64_MAX / EFI_PAGE_BYTES)) return false;
  uint64_t bytes = pages * EFI_PAGE_BYTES;
  if (address < start || length > bytes) return false;
  return address - start <= bytes - length;
}

bool memory_map_readable(const struct memory_map_view *map, uint64_t address, uint64_t length) {
  struct memory_descriptor d;
  for (uint32_t i = 0; memory_map_descriptor(map, i, &d); ++i) {
    // The whole range must lie in one descriptor, so a range spanning two adjacent RAM descriptors
    // counts as unreadable.
    if (type_is_ram(d.type) && region_holds(d.physical_start, d.pages, address, length)) return true;
  }
  return false;
}

uint64_t memory_map_to_physical(const struct memory_map_view *map, uint64_t address) {
  struct memory_descriptor d;
  for (uint32_t i = 0; memory_map_descriptor(map, i, &d); ++i) {
    if ((d.attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    // Only runtime regions moved to another virtual address can translate; a virtual start of
    // UINT64_MAX is skipped.
    if (d.virtual_start == d.physical_start || d.virtual_start == UINT64_MAX) continue;
    if (region_holds(d.virtual_start, d.pages, address, 1)) {
      // Virtual 0xffff0000 on physical 0x40000000 turns address 0xffff0010 into 0x40000010.
      return address - d.virtual_start + d.physical_start;
    }
  }
  // An address in no moved runtime region is returned unchanged.
  return address;
}

void report_memory_map(const struct memory_map_view *map, uint64_t load_address,
                       uint64_t image_bytes) {
  if (!map->valid) return;
  uint64_t conventional_pages = 0;
  uint32_t runtime_count = 0;
  bool found = false;
  struct memory_descriptor own = {0};
  struct memory_descriptor d;
  uint32_t i = 0;
  // i is kept after the loop so that the descriptor count can be reported.
  for (; memory_map_descriptor(map, i, &d); ++i) {
    // Every descriptor, so that a test can recompute what was derived from the map.
    report("mmap-descriptor=%u type=%u physical=0x%lx virtual=0x%lx pages=0x%lx attribute=0x%lx", i,
           d.type, d.physical_start, d.virtual_start, d.pages, d.attribute);
    if (d.type == EFI_CONVENTIONAL_MEMORY) conventional_pages += d.pages;
    if (d.attribute & EFI_MEMORY_RUNTIME) ++runtime_count;
    // The first descriptor holding the load address wins, whatever its type.
    if (!found && region_holds(d.physical_start, d.pages, load_address, 1)) {
      found = true;
      own = d;
    }
  }
  report("mmap-descriptors=%u", i);
  report("mmap-conventional-pages=%lu", conventional_pages);
  report("mmap-runtime-descriptors=%u", runtime_count);
  if (found) {
    report("mmap-load-address-type=%u", own.type);
    report("mmap-load-address-type-name=%s", memory_type_name(own.type));
    report("mmap-load-address-region=0x%lx-0x%lx", own.physical_start,
           own.physical_start + own.pages * EFI_PAGE_BYTES);
    // Whether the whole image, not just its first byte, lies in that one descriptor.
    bool covered = region_holds(own.physical_start, own.pages, load_address, image_bytes);
    report("mmap-image-covered=%s", covered ? "yes" : "no");
  } else {
    report("mmap-load-address-type=none");
  }
}

static void report_guid(const uint8_t *g) {
  // Fields 2 and 3 are 32-bit loads masked to their low half, which are the two bytes at g+4 and
  // g+6. Bytes 8 and 9 follow, then the last six in hex.
  report_format("%08x-%04x-%04x-%02x%02x-", load_le32(g), load_le32(g + 4) & 0xffffu,
                load_le32(g + 6) & 0xffffu, g[8], g[9]);
  report_hex_bytes(g + 10, 6);
}

static const char *known_table_name(const uint8_t *g) {
  for (size_t i = 0; i < sizeof KNOWN_TABLES / sizeof KNOWN_TABLES[0]; ++i) {
    if (memcmp(KNOWN_TABLES[i].bytes, g, 16) == 0) return KNOWN_TABLES[i].name;
  }
  return "unknown";
}

// The memory-map table's record must describe the same map as /chosen.
static void report_memory_map_table(const struct memory_map_view *map, uint64_t record) {
  const char *verdict = "unreadable";
  if (memory_map_readable(map, record, MEMORY_MAP_RECORD_HEADER_BYTES)) {
    const uint8_t *p = (const uint8_t *)(uintptr_t)record;
    // Consistent only when the descriptors start right after the header and size, descriptor size
    // and version all match.
    bool same = record + MEMORY_MAP_RECORD_HEADER_BYTES == map->start &&
                load_le64(p) == map->size && load_le64(p + 8) == map->descriptor_size &&
                load_le32(p + 16) == map->descriptor_version;
    verdict = same ? "consistent" : "inconsistent";
  }
  report("memory-map-table=%s", verdict);
}

void report_system_table(const struct memory_map_view *map, uint64_t system_table) {
  if (!map->valid) {
    report("system-table-walk=skipped-no-memory-map");
    return;
  }
  // Checked before the first read of the table, since a fault here has no handler.
  if (!memory_map_readable(map, system_table, SYSTEM_TABLE_BYTES)) {
    report("system-table-walk=skipped-not-in-memory-map");
    return;
  }
  const uint8_t *table = (const uint8_t *)(uintptr_t)system_table;
  bool signature_ok = load_le64(table) == EFI_SYSTEM_TABLE_SIGNATURE;
  report("system-table-signature=%s", signature_ok ? "ok" : "bad");
  if (!signature_ok) {
    report("system-table-walk=skipped-bad-signature");
    return;
  }
  report("system-table-revision=0x%08x", load_le32(table + SYSTEM_TABLE_REVISION));
  uint64_t count = load_le64(table + SYSTEM_TABLE_ENTRY_COUNT);
  uint64_t entries = load_le64(table + SYSTEM_TABLE_CONFIGURATION_TABLE);
  // SetVirtualAddressMap turns this pointer into a runtime virtual address,
  // which is not mapped here; the memory map knows its physical home.
  uint64_t physical = memory_map_to_physical(map, entries);
  report("config-table-count=%lu", count);
  report("config-table-address=0x%lx", entries);
  report("config-table-physical=0x%lx", physical);
  // The count cap comes first so the length passed on cannot overflow.
  if (count > CONFIGURATION_TABLE_MAX_ENTRIES ||
      !memory_map_readable(map, physical, count * CONFIGURATION_TABLE_ENTRY_BYTES)) {
    report("system-table-walk=skipped-config-table-unreadable");
    return;
  }
  bool memory_map_table_seen = false;
  for (uint64_t i = 0; i < count; ++i) {
    // Entries are read through the translated physical address, not the stored pointer.
    const uint8_t *entry = (const uint8_t *)(uintptr_t)(physical + i * CONFIGURATION_TABLE_ENTRY_BYTES);
    uint64_t vendor_table = load_le64(entry + 16);
    report_begin();
    report_format("config-table=");
    report_guid(entry);
    report_format(" address=0x%lx name=%s", vendor_table, known_table_name(entry));
    report_end();
    // Only the first memory-map entry is compared; a duplicate is listed but not checked again.
    if (memcmp(entry, KARVO_MEMORY_MAP_GUID, 16) == 0 && !memory_map_table_seen) {
      memory_map_table_seen = true;
      report_memory_map_table(map, vendor_table);
    }
  }
  if (!memory_map_table_seen) report("memory-map-table=absent");
  report("system-table-walk=done");
}

uint64_t efi_find_configuration_table(const struct memory_map_view *map, uint64_t system_table,
                                      const uint8_t *guid) {
  if (!map->valid || !memory_map_readable(map, system_table, SYSTEM_TABLE_BYTES)) return 0;
  const uint8_t *table = (const uint8_t *)(uintptr_t)system_table;
  uint64_t count = load_le64(table + SYSTEM_TABLE_ENTRY_COUNT);
  // Translated as in report_system_table, but no signature is checked here.
  uint64_t entries = memory_map_to_physical(map, load_le64(table + SYSTEM_TABLE_CONFIGURATION_TABLE));
  if (count > CONFIGURATION_TABLE_MAX_ENTRIES ||
      !memory_map_readable(map, entries, count * CONFIGURATION_TABLE_ENTRY_BYTES)) {
    return 0;
  }
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t *entry = (const uint8_t *)(uintptr_t)(entries + i * CONFIGURATION_TABLE_ENTRY_BYTES);
    // The first matching entry wins.
    if (memcmp(entry, guid, 16) == 0) return load_le64(entry + 16);
  }
  return 0;
}

void report_reservation_list(const struct memory_map_view *map, uint64_t system_table) {
  uint64_t head = efi_find_configuration_table(map, system_table, KARVO_RESERVATION_LIST_GUID);
  if (head == 0) {
    report("reservation-list=absent");
    return;
  }
  // head was read from firmware memory, so the map must show its 16 bytes as RAM before capacity,
  // used and next are read.
  if (!memory_map_readable(map, head, RESERVATION_LIST_BYTES)) {
    report("reservation-list=unreadable");
    return;
  }
  const uint8_t *fields = (const uint8_t *)(uintptr_t)head;
  report("reservation-list=present");
  report("reservation-list-capacity=%u", load_le32(fields));
  report("reservation-list-used=%u", load_le32(fields + 4));
  report("reservation-list-next=0x%lx", load_le64(fields + 8));
}

void report_boot_seed(const struct memory_map_view *map, uint64_t system_table) {
  uint64_t record = efi_find_configuration_table(map, system_table, KARVO_BOOT_SEED_GUID);
  if (record == 0) {
    report("boot-seed=absent");
    return;
  }
  // Only the length is read first; the whole record is checked once that length is known.
  if (!memory_map_readable(map, record, BOOT_SEED_HEAD_BYTES)) {
    report("boot-seed=unreadable");
    return;
  }
  uint32_t length = load_le32((const uint8_t *)(uintptr_t)record);
  report("boot-seed=present");
  report("boot-seed-length=%u", length);
  // The length cap also keeps 4 + length from wrapping in 32 bits.
  if (length > BOOT_SEED_MAX_BYTES || !memory_map_readable(map, record, BOOT_SEED_HEAD_BYTES + length)) {
    report("boot-seed-bytes=unreadable");
    return;
  }
  // Whether the seed holds anything: all-zero bytes would mean no randomness.
  const uint8_t *seed = (const uint8_t *)(uintptr_t)(record + BOOT_SEED_HEAD_BYTES);
  uint32_t nonzero = 0;
  // Only the count of nonzero bytes is reported; the seed itself never reaches the console.
  for (uint32_t i = 0; i < length; ++i) nonzero += seed[i] != 0;
  report("boot-seed-nonzero-bytes=%u", nonzero);
}

void report_rt_properties(const struct memory_map_view *map, uint64_t system_table) {
  uint64_t table = efi_find_configuration_table(map, system_table, RT_PROPERTIES_GUID);
  if (table == 0) {
    report("rt-properties=absent");
    return;
  }
  if (!memory_map_readable(map, table, RT_PROPERTIES_BYTES)) {
    report("rt-properties=unreadable");
    return;
  }
  report("rt-properties=present");
  // RuntimeServicesSupported sits after the two 16-bit fields.
  report("rt-properties-supported=0x%x",
         load_le32((const uint8_t *)(uintptr_t)(table + RT_PROPERTIES_SUPPORTED)));
}
