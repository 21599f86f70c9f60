// Host stand-in for the AArch64 system registers and cache maintenance: the
// registers read what a test sets, and the operations are counted.
#pragma once

#include <stdint.h>

struct host_cpu_record {
  uint64_t ctr_el0;
  uint64_t clidr_el1;
  uint64_t dcache_line_operations;
  uint64_t first_dcache_line;
  uint64_t last_dcache_line;
  uint64_t icache_invalidations;
  // Set once the instruction cache was invalidated; dcache operations after
  // that point would be out of order.
  bool dcache_after_icache;
  uint64_t kernel_entries;
  uint64_t kernel_entry;
  uint64_t kernel_argument;
};

extern host_cpu_record host_cpu;

uint64_t arch_read_ctr_el0();
uint64_t arch_read_clidr_el1();
void arch_clean_dcache_line(uint64_t address);
void arch_invalidate_icache_and_sync();
// On the host the jump is recorded and returns, so tests can look at it.
void arch_enter_kernel(uint64_t entry, uint64_t argument);
