// Stopping PCI devices from doing DMA before boot services end.
#pragma once

// Disconnects the drivers of every PCI function off bus 0 (VGA-compatible
// display controllers excepted) and clears Bus Master Enable on every
// PCI-to-PCI bridge. Reports its own failures; the caller never learns of them.
void efi_stop_pci_bus_mastering();
