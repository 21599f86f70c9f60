// Host stand-in for the AArch64 system registers and cache maintenance: the
// registers read what a test sets, and the maintenance instructions are
// recorded in the order they were issued.
#pragma once

#include <stdint.h>

enum class host_cpu_op : uint8_t { dc_civac, dsb_ish, ic_ialluis, isb };

struct host_cpu_operation {
  host_cpu_op op;
  uint64_t address;  // dc_civac only
};

// The first operations in order; every one is counted in trace_length, also
// beyond the capacity.
inline constexpr uint64_t HOST_CPU_TRACE_CAPACITY = 4096;

struct host_cpu_record {
  uint64_t ctr_el0;
  uint64_t clidr_el1;
  host_cpu_operation trace[HOST_CPU_TRACE_CAPACITY];
  uint64_t trace_length;
  uint64_t kernel_entries;
  uint64_t kernel_entry;
  uint64_t kernel_argument;
};

extern constinit host_cpu_record host_cpu;

uint64_t arch_read_ctr_el0();
uint64_t arch_read_clidr_el1();

namespace arch_detail {
void dc_civac(uint64_t address);
void ic_ialluis();
void dsb_ish();
void isb();
}  // namespace arch_detail

// On the host the jump is recorded and returns, so tests can look at it.
void arch_enter_kernel(uint64_t entry, uint64_t argument);
