/*
 * Jumps with tree sizes from zero to 2 MiB and expects one entry at the image base plus the entry
 * displacement, which is zero here, with the tree address as the argument.
 */
#include "boot/kernel_entry.h"

#include <gtest/gtest.h>

#include "arch_cpu.h"

namespace {

TEST(JumpToKernelEntry, EntersAtFirstByteWithTreeAddressWhateverItsSize) {
  for (uint32_t tree_size : {0u, 0x1000u, 0x200000u}) {
    host_cpu = {};
    jump_to_kernel_entry(0x48000000, 0x5f000000, tree_size);
    EXPECT_EQ(host_cpu.kernel_entries, 1u);
    EXPECT_EQ(host_cpu.kernel_entry, 0x48000000u + entry_point_displacement());
    EXPECT_EQ(host_cpu.kernel_argument, 0x5f000000u);
  }
  EXPECT_EQ(entry_point_displacement(), 0u);
}

}  // namespace
