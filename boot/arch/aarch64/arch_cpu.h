// AArch64 system-register access and cache maintenance for the boot path.
#pragma once

#include <stdint.h>

inline uint64_t arch_read_ctr_el0() {
  uint64_t value;
  asm volatile("mrs %0, ctr_el0" : "=r"(value));
  return value;
}

inline uint64_t arch_read_clidr_el1() {
  uint64_t value;
  asm volatile("mrs %0, clidr_el1" : "=r"(value));
  return value;
}

// Clean and invalidate one data-cache line to the point of coherency.
inline void arch_clean_dcache_line(uint64_t address) { asm volatile("dc civac, %0" ::"r"(address) : "memory"); }

// Invalidate the whole instruction cache (inner shareable), then make the
// invalidation and earlier maintenance visible before the next fetch.
inline void arch_invalidate_icache_and_sync() {
  asm volatile("ic ialluis\n\tdsb ish\n\tisb" ::: "memory");
}

// Branches to entry with x0 = argument and x1..x3 = 0; never returns.
[[noreturn]] inline void arch_enter_kernel(uint64_t entry, uint64_t argument) {
  register uint64_t x0 asm("x0") = argument;
  register uint64_t x1 asm("x1") = 0;
  register uint64_t x2 asm("x2") = 0;
  register uint64_t x3 asm("x3") = 0;
  asm volatile("blr %4" ::"r"(x0), "r"(x1), "r"(x2), "r"(x3), "r"(entry) : "memory");
  // The kernel never returns; should it, stop here rather than run on.
  for (;;) asm volatile("wfi");
}
