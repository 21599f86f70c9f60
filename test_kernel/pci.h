// PCI functions seen through the ECAM window that the device tree names.
#ifndef KARVO_TEST_KERNEL_PCI_H
#define KARVO_TEST_KERNEL_PCI_H

#include "test_kernel/fdt_reader.h"

// Reports "pci-ecam" (address or "absent"), "pci-bus-range" and one
// "pci-function" line per function present on the first buses.
void report_pci(const struct fdt_view *view);

#endif
