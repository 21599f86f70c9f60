// The initial ramdisk the loader published: found through the system table's
// configuration table, reported with a checksum of its bytes.
#ifndef KARVO_TEST_KERNEL_INITRD_H
#define KARVO_TEST_KERNEL_INITRD_H

#include "test_kernel/efi_tables.h"

// Reports "initrd=absent", or "initrd=present" with "initrd-start",
// "initrd-size" and "initrd-crc32" (zlib's CRC-32 over every byte);
// reads only memory that the map shows as RAM.
void report_initrd(const struct memory_map_view *map, uint64_t system_table);

#endif
