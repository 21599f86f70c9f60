// Makes instructions that were written as data visible to instruction fetch,
// the one place that orders the cache maintenance and its barriers.
#pragma once

#include <stdint.h>

#include "arch_cpu.h"

// With clean, the data cache is first cleaned and invalidated to the point of
// coherency in whole lines of line_bytes from base, for as long as a whole
// line still fits in size, and at least the first line. Then, always: DSB ISH
// (the cleans, and the stores before them, complete before the invalidation),
// IC IALLUIS, DSB ISH (the invalidation completes), ISB (the instructions
// after it are fetched anew).
inline void arch_sync_code_region(uint64_t base, uint64_t size, uint32_t line_bytes, bool clean) {
  if (clean) {
    uint64_t offset = 0;
    do {
      arch_detail::dc_civac(base + offset);
      offset += line_bytes;
    } while (offset + line_bytes <= size);
  }
  arch_detail::dsb_ish();
  arch_detail::ic_ialluis();
  arch_detail::dsb_ish();
  arch_detail::isb();
}
