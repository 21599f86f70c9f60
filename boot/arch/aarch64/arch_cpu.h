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

// Single maintenance instructions. Only arch_sync_code_region
// (sync_code_region.h) puts them together: on their own they leave out the
// barriers that make them take effect in order.
namespace arch_detail {

// Clean and invalidate one data-cache line to the point of coherency.
inline void dc_civac(uint64_t address) { asm volatile("dc civac, %0" ::"r"(address) : "memory"); }
// Invalidate the whole instruction cache, inner shareable.
inline void ic_ialluis() { asm volatile("ic ialluis" ::: "memory"); }
// Wait until earlier memory accesses and maintenance are complete in the
// inner shareable domain.
inline void dsb_ish() { asm volatile("dsb ish" ::: "memory"); }
// Refetch the instructions that follow.
inline void isb() { asm volatile("isb" ::: "memory"); }

}  // namespace arch_detail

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
