#include "boot/kernel_entry.h"

#include "arch_cpu.h"

uint64_t entry_point_displacement() { return 0; }

void jump_to_kernel_entry(uint64_t kernel_base, uint64_t device_tree, uint32_t tree_size) {
  (void)tree_size;  // the kernel finds the size in the tree's own header
  arch_enter_kernel(kernel_base + entry_point_displacement(), device_tree);
}
