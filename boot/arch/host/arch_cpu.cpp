/*
 * Host definitions of the CPU hooks: register reads return what a test stored in host_cpu, and
 * maintenance instructions and the kernel jump are recorded there instead of run.
 */
#include "arch_cpu.h"

constinit host_cpu_record host_cpu{};

namespace {
void record(host_cpu_op op, uint64_t address) {
  // Past the capacity only the count grows, so a test can see that the trace was cut short.
  if (host_cpu.trace_length < HOST_CPU_TRACE_CAPACITY) host_cpu.trace[host_cpu.trace_length] = {op, address};
  ++host_cpu.trace_length;
}
}  // namespace

uint64_t arch_read_ctr_el0() { return host_cpu.ctr_el0; }

uint64_t arch_read_clidr_el1() { return host_cpu.clidr_el1; }

namespace arch_detail {
void dc_civac(uint64_t address) { record(host_cpu_op::dc_civac, address); }
void ic_ialluis() { record(host_cpu_op::ic_ialluis, 0); }
void dsb_ish() { record(host_cpu_op::dsb_ish, 0); }
void isb() { record(host_cpu_op::isb, 0); }
}  // namespace arch_detail

void arch_enter_kernel(uint64_t entry, uint64_t argument) {
  ++host_cpu.kernel_entries;
  host_cpu.kernel_entry = entry;
  host_cpu.kernel_argument = argument;
}
