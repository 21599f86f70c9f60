#include "arch_cpu.h"

host_cpu_record host_cpu;

uint64_t arch_read_ctr_el0() { return host_cpu.ctr_el0; }

uint64_t arch_read_clidr_el1() { return host_cpu.clidr_el1; }

void arch_clean_dcache_line(uint64_t address) {
  if (host_cpu.dcache_line_operations == 0) host_cpu.first_dcache_line = address;
  host_cpu.last_dcache_line = address;
  ++host_cpu.dcache_line_operations;
  if (host_cpu.icache_invalidations != 0) host_cpu.dcache_after_icache = true;
}

void arch_invalidate_icache_and_sync() { ++host_cpu.icache_invalidations; }

void arch_enter_kernel(uint64_t entry, uint64_t argument) {
  ++host_cpu.kernel_entries;
  host_cpu.kernel_entry = entry;
  host_cpu.kernel_argument = argument;
}
