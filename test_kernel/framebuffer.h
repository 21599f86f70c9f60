// The framebuffer table: its record reported field by field, a known pattern
// painted through it, and (on request) a pause so that a test can look.
#ifndef KARVO_TEST_KERNEL_FRAMEBUFFER_H
#define KARVO_TEST_KERNEL_FRAMEBUFFER_H

#include "test_kernel/efi_tables.h"
#include "test_kernel/fdt_reader.h"

// Reports "framebuffer=absent" or the record ("framebuffer-..." lines), paints
// the pattern and reports "framebuffer-pattern=painted". With "karvo-test.hold-screen"
// in /chosen "bootargs" it then waits for one byte on the PL011 (at most 60 s)
// before returning.
void report_framebuffer(const struct fdt_view *view, int64_t chosen, const struct memory_map_view *map,
                        uint64_t system_table);

#endif
