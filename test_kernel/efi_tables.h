// What the test kernel reads of the UEFI world it was handed: the final
// memory map and the system table's configuration table.
#ifndef KARVO_TEST_KERNEL_EFI_TABLES_H
#define KARVO_TEST_KERNEL_EFI_TABLES_H

#include "test_kernel/kernel.h"

#define EFI_PAGE_BYTES 4096u
#define EFI_CONVENTIONAL_MEMORY 7u
#define EFI_MEMORY_RUNTIME (1ull << 63)
#define EFI_MEMORY_DESCRIPTOR_MIN_BYTES 40u
// A map this large is taken as a corrupt size.
#define MEMORY_MAP_MAX_BYTES (4u << 20)

// A GUID's 16 bytes as EFI_GUID lies in memory: the first three fields
// little-endian, the last eight bytes in order.
#define EFI_GUID_BYTES(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7)                                    \
  {(uint8_t)(a), (uint8_t)((a) >> 8), (uint8_t)((a) >> 16), (uint8_t)((uint32_t)(a) >> 24),       \
   (uint8_t)(b), (uint8_t)((b) >> 8), (uint8_t)(c), (uint8_t)((c) >> 8),                           \
   d0, d1, d2, d3, d4, d5, d6, d7}

struct memory_map_view {
  bool valid;
  uint64_t start;
  uint32_t size;
  uint32_t descriptor_size;
  uint32_t descriptor_version;
};

struct memory_descriptor {
  uint32_t type;
  uint64_t physical_start;
  uint64_t virtual_start;
  uint64_t pages;
  uint64_t attribute;
};

// Copies descriptor index (no bounds check beyond the map's own size).
bool memory_map_descriptor(const struct memory_map_view *map, uint32_t index,
                           struct memory_descriptor *descriptor);
uint32_t memory_map_count(const struct memory_map_view *map);

// Whether [address, address + length) lies inside one descriptor of a type
// that is RAM the firmware's identity map covers.
bool memory_map_readable(const struct memory_map_view *map, uint64_t address, uint64_t length);

// The physical address behind an address that may be a runtime virtual
// address assigned through SetVirtualAddressMap.
uint64_t memory_map_to_physical(const struct memory_map_view *map, uint64_t address);

const char *memory_type_name(uint32_t type);

// Reports the summary lines of the map ("mmap-...").
void report_memory_map(const struct memory_map_view *map, uint64_t load_address,
                       uint64_t image_bytes);

// Reports the system table and its configuration table ("system-table...",
// "config-table..."); reads only memory that the map shows as RAM.
void report_system_table(const struct memory_map_view *map, uint64_t system_table);

// The VendorTable of the first configuration-table entry with guid (16 bytes
// as stored), or 0 when there is none or the system table or its
// configuration table lie outside what the map shows as RAM.
uint64_t efi_find_configuration_table(const struct memory_map_view *map, uint64_t system_table,
                                      const uint8_t *guid);

// Reports the boot image's memory-reservation list head ("reservation-list...")
// and random-seed table ("boot-seed...").
void report_reservation_list(const struct memory_map_view *map, uint64_t system_table);
void report_boot_seed(const struct memory_map_view *map, uint64_t system_table);

// Reports the firmware's EFI_RT_PROPERTIES_TABLE ("rt-properties...").
void report_rt_properties(const struct memory_map_view *map, uint64_t system_table);

#endif
