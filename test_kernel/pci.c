// The PCI configuration space of the functions on the first buses, read
// through the host bridge's ECAM window. Only functions whose vendor ID
// reads as something other than all-ones are reported; reading an absent
// function is harmless on an ECAM bridge (it answers all-ones).
#include "test_kernel/pci.h"

#define PCI_ECAM_COMPATIBLE "pci-host-ecam-generic"
#define PCI_BUSES_SCANNED 4u
#define PCI_DEVICES 32u
#define PCI_FUNCTIONS 8u
#define PCI_VENDOR_ABSENT 0xffffu
#define PCI_HEADER_MULTIFUNCTION 0x80u

// Each bus has 1 MiB, each device 32 KiB and each function 4 KiB. For example, bus 1, device 2,
// function 3, register 8 is at ecam+0x113008.
static uint32_t config_read32(uint64_t ecam, uint32_t bus_offset, uint32_t device, uint32_t function,
                              uint32_t reg) {
  uint64_t address = ecam + ((uint64_t)bus_offset << 20) + ((uint64_t)device << 15) +
                     ((uint64_t)function << 12) + reg;
  return *(volatile const uint32_t *)(uintptr_t)address;
}

static void report_function(uint64_t ecam, uint32_t bus_start, uint32_t bus_offset, uint32_t device,
                            uint32_t function) {
  uint32_t id = config_read32(ecam, bus_offset, device, function, 0x00);
  uint32_t command_status = config_read32(ecam, bus_offset, device, function, 0x04);
  uint32_t class_revision = config_read32(ecam, bus_offset, device, function, 0x08);
  // Register 0 holds the vendor in its low half and the device in its high half. The class code is
  // the top 24 bits of register 8, and the command is the low half of register 4.
  report("pci-function=%02x:%02x.%u id=%04x:%04x class=0x%06x command=0x%04x",
         bus_start + bus_offset, device, function, id & 0xffffu, id >> 16, class_revision >> 8,
         command_status & 0xffffu);
}

void report_pci(const struct fdt_view *view) {
  uint32_t address_cells, size_cells;
  int64_t host = fdt_find_compatible(view, PCI_ECAM_COMPATIBLE, &address_cells, &size_cells);
  struct fdt_property reg;
  if (host < 0 || !fdt_get_property(view, host, "reg", &reg) || address_cells < 1 ||
      address_cells > 2 || reg.length < address_cells * 4) {
    report("pci-ecam=absent");
    return;
  }
  uint64_t ecam = address_cells == 2 ? load_be64(reg.value) : load_be32(reg.value);
  uint32_t bus_start = 0, bus_end = 255;
  struct fdt_property bus_range;
  if (fdt_get_property(view, host, "bus-range", &bus_range) && bus_range.length == 8) {
    bus_start = load_be32(bus_range.value);
    bus_end = load_be32(bus_range.value + 4);
  }
  report("pci-ecam=0x%lx", ecam);
  report("pci-bus-range=%u-%u", bus_start, bus_end);
  // Without a bus-range the buses are 0-255. A reversed range or one past 255 is reported but not
  // scanned.
  if (bus_end < bus_start || bus_end > 255) return;
  uint32_t buses = bus_end - bus_start + 1;
  if (buses > PCI_BUSES_SCANNED) buses = PCI_BUSES_SCANNED;
  // bus is an offset from bus_start inside the ECAM window, and at most PCI_BUSES_SCANNED buses
  // are walked.
  for (uint32_t bus = 0; bus < buses; ++bus) {
    for (uint32_t device = 0; device < PCI_DEVICES; ++device) {
      if ((config_read32(ecam, bus, device, 0, 0x00) & 0xffffu) == PCI_VENDOR_ABSENT) continue;
      // The header type is byte 0x0e, the high half of register 0x0c. Functions 1-7 are probed
      // only when its multi-function bit is set.
      uint32_t header = (config_read32(ecam, bus, device, 0, 0x0c) >> 16) & 0xffu;
      uint32_t functions = (header & PCI_HEADER_MULTIFUNCTION) ? PCI_FUNCTIONS : 1u;
      for (uint32_t function = 0; function < functions; ++function) {
        if ((config_read32(ecam, bus, device, function, 0x00) & 0xffffu) == PCI_VENDOR_ABSENT) continue;
        report_function(ecam, bus_start, bus, device, function);
      }
    }
  }
}
