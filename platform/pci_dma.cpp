#include "platform/pci_dma.h"

// Placeholder until the PCI passes land.
void efi_stop_pci_bus_mastering() {}
