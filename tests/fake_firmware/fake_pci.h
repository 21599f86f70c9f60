// A fake PCI topology: functions with a location and a 256-byte configuration
// space each, published as EFI_PCI_IO_PROTOCOL on handles of the fake
// firmware. Pci.Read and Pci.Write really read and change the configuration
// space, refusing what the PCI bus driver of real firmware refuses; the other
// PCI I/O services answer EFI_UNSUPPORTED. Every call goes through the
// firmware's fault injection and call log under its UEFI name ("Pci.Read",
// "Pci.Write", "GetLocation", ...); a fault can also be armed on one function.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

namespace fake {

struct pci_location {
  uint64_t segment = 0;
  uint64_t bus = 0;
  uint64_t device = 0;
  uint64_t function = 0;
};

// Identity and state of a function as the firmware left it.
struct pci_function_setup {
  pci_location location;
  uint16_t vendor_id = 0x1b36;  // QEMU's PCI vendor
  uint16_t device_id = 0;
  uint16_t class_code = 0;  // base class in the high byte, sub-class in the low byte
  uint8_t header_type = 0;  // 0 for endpoints, 1 for PCI-to-PCI bridges
  uint16_t command = 0;
};

// Offsets and bits of the configuration header.
inline constexpr uint32_t PCI_CONFIG_SPACE_BYTES = 256;
inline constexpr uint32_t PCI_VENDOR_ID = 0x00;
inline constexpr uint32_t PCI_DEVICE_ID = 0x02;
inline constexpr uint32_t PCI_COMMAND = 0x04;
inline constexpr uint32_t PCI_CLASS_CODE = 0x0a;
inline constexpr uint32_t PCI_HEADER_TYPE = 0x0e;
inline constexpr uint16_t PCI_COMMAND_IO = 0x0001;
inline constexpr uint16_t PCI_COMMAND_MEMORY = 0x0002;
inline constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x0004;

// One accepted Pci.Write: where, how wide, how many, and the bytes written.
struct pci_config_write {
  EFI_PCI_IO_PROTOCOL_WIDTH width;
  uint32_t offset;
  uint64_t count;
  std::vector<uint8_t> bytes;
};

struct pci_function {
  EFI_PCI_IO_PROTOCOL protocol;  // first, so This leads back here
  EFI_HANDLE handle = nullptr;
  pci_location location;
  // Identity registers and the header type are read-only, as in hardware: a
  // write leaves them as they are.
  std::array<uint8_t, PCI_CONFIG_SPACE_BYTES> config{};
  // Service name -> status that every call of it on this function returns
  // (still logged), without touching the configuration space. An unknown
  // name, or a fault that no call met by the topology's end, fails the test.
  std::map<std::string, EFI_STATUS> faults;
  std::set<std::string> faults_fired;
  std::vector<pci_config_write> writes;

  uint16_t config_word(uint32_t offset) const;
  uint16_t command() const { return config_word(PCI_COMMAND); }
  uint16_t class_code() const { return config_word(PCI_CLASS_CODE); }
};

class pci_topology {
 public:
  explicit pci_topology(firmware &fw);
  ~pci_topology();
  pci_topology(const pci_topology &) = delete;
  pci_topology &operator=(const pci_topology &) = delete;

  // Adds a function on a new handle of the firmware; handles are found in the
  // order functions are added.
  pci_function &add_function(const pci_function_setup &setup);

  // What the firmware under QEMU (virt machine) offers with
  // `-device pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=0x2
  //  -device virtio-rng-pci,bus=rp1`, in its handle order: the host bridge
  // 00:00.0 (class 0x0600), the root port 00:02.0 (class 0x0604, command
  // 0x0007) and the RNG 01:00.0 (class 0x00ff) behind it.
  void add_qemu_root_port_topology();

  const std::vector<std::unique_ptr<pci_function>> &functions() const { return functions_; }
  // True when DisconnectController was called for the function's handle.
  bool disconnected(const pci_function &function) const;

 private:
  firmware &fw_;
  std::vector<std::unique_ptr<pci_function>> functions_;
};

}  // namespace fake
