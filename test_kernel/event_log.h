// The measured-boot event log the boot image copies for the kernel, read
// through the configuration table, and the firmware's final-events table.
#ifndef KARVO_TEST_KERNEL_EVENT_LOG_H
#define KARVO_TEST_KERNEL_EVENT_LOG_H

#include "test_kernel/efi_tables.h"

// Reports "event-log..." and "final-events..." lines; reads only memory that
// the map shows as RAM, and nothing outside the record or the table.
void report_event_log(const struct memory_map_view *map, uint64_t system_table);

#endif
