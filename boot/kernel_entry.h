// The hand-off into the decompressed kernel.
#pragma once

#include <stdint.h>

// Offset of the kernel's entry point from its first byte, fixed at build time.
uint64_t entry_point_displacement();

// Enters the kernel at kernel_base + entry_point_displacement() with x0 = the
// device tree's address and x1..x3 = 0. Called after boot services have ended;
// changes no system register and never returns on the real machine.
void jump_to_kernel_entry(uint64_t kernel_base, uint64_t device_tree, uint32_t tree_size);
