/*
 * Implements the PCI I/O protocol for the fake topology, with each pci_function embedding its
 * EFI_PCI_IO_PROTOCOL so a service can recover the function from This. A service call first passes
 * through begin, which logs it with the firmware and applies any firmware-wide fault, then the
 * function's own fault. Only then does config_access read or change the function's 256-byte
 * configuration space, and finish reports the resulting status back to the firmware. pci_topology
 * owns the functions, registers each protocol on a fresh firmware handle, and on destruction
 * reports per-function faults that were misnamed or never met.
 */
#include "tests/fake_firmware/fake_pci.h"

#include <algorithm>
#include <cstring>

#include "tests/fake_firmware/fake_firmware_internal.h"

namespace fake {
namespace {

// Relies on the protocol being pci_function's first member, as the header lays it out, so This and
// the function share one address.
pci_function &self(EFI_PCI_IO_PROTOCOL *This) { return *reinterpret_cast<pci_function *>(This); }

// Logs the call and applies the firmware's and the function's faults: true
// (with *status set) when the call must end at once.
bool begin(pci_function &function, const char *service, EFI_STATUS *status) {
  *status = EFI_SUCCESS;
  // A firmware-wide fault is checked first; when it ends the call, the function's own fault is not
  // consulted and is not marked as fired.
  if (firmware::current().enter_call(service, status)) return true;
  auto fault = function.faults.find(service);
  if (fault == function.faults.end()) return false;
  // Marking the fault as fired keeps the topology's destructor from reporting it as never met.
  function.faults_fired.insert(fault->first);
  *status = fault->second;
  return true;
}

EFI_STATUS finish(const char *service, EFI_STATUS status) {
  firmware::current().leave_call(service, status);
  return status;
}

// Identity registers (IDs, revision, class code) and the header type ignore
// writes, as in hardware.
bool read_only_config_byte(uint32_t offset) {
  // Offsets 0x00–0x03 are vendor and device ID, 0x08–0x0b revision and class code, and 0x0e the
  // header type. For example, a 16-bit write at 0x0a touches 0x0a and 0x0b, and both are skipped.
  return offset < 0x04 || (offset >= 0x08 && offset < 0x0c) || offset == PCI_HEADER_TYPE;
}

// Pci.Read and Pci.Write as the PCI bus driver checks them: an unknown width
// or no buffer is EFI_INVALID_PARAMETER; a range that is misaligned or leaves
// the configuration space is EFI_UNSUPPORTED. The plain widths step address
// and buffer, Fifo steps only the buffer, Fill only the address.
EFI_STATUS config_access(pci_function &function, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, uint64_t count,
                         void *buffer, bool write) {
  if (width >= EfiPciIoWidthMaximum || buffer == nullptr) return EFI_INVALID_PARAMETER;
  // In the UEFI width enum, the low two bits pick 8, 16, 32 or 64 bits within each group of four
  // (plain, Fifo, Fill). For example, EfiPciIoWidthFifoUint32 (6) gives 6 & 3 = 2, so unit is 4.
  const uint32_t unit = 1u << (width & 3);
  const bool fifo = width >= EfiPciIoWidthFifoUint8 && width <= EfiPciIoWidthFifoUint64;
  // Fill is the last group of four; EfiPciIoWidthMaximum and above were already rejected.
  const bool fill = width >= EfiPciIoWidthFillUint8;
  // Bounding count by 256 here keeps count * unit below at most 2048, so the span arithmetic
  // cannot overflow.
  if (offset % unit != 0 || offset >= PCI_CONFIG_SPACE_BYTES || count > PCI_CONFIG_SPACE_BYTES) {
    return EFI_UNSUPPORTED;
  }
  // A Fifo access reads or writes one register repeatedly, so it spans one unit however large
  // count is, and zero when count is 0. Fill steps the address, so it spans like a plain width.
  // For example, Uint32 at 0xfc with count 2 spans 8 bytes and reaches 0x104, which is refused.
  const uint64_t span = fifo ? (count != 0 ? unit : 0) : count * unit;
  if (offset + span > PCI_CONFIG_SPACE_BYTES) return EFI_UNSUPPORTED;

  auto *bytes = static_cast<uint8_t *>(buffer);
  for (uint64_t i = 0; i < count; ++i) {
    // Fifo keeps the address fixed, and Fill keeps the buffer fixed at its first unit.
    const uint32_t address = offset + (fifo ? 0 : static_cast<uint32_t>(i) * unit);
    uint8_t *data = bytes + (fill ? 0 : i * unit);
    // Byte b of each unit maps to configuration byte address + b, so registers are little-endian,
    // as put_word and config_word also assume.
    for (uint32_t b = 0; b < unit; ++b) {
      if (!write) {
        data[b] = function.config[address + b];
      } else if (!read_only_config_byte(address + b)) {
        function.config[address + b] = data[b];
      }
    }
  }
  // Only writes that passed every check are logged, and the log holds the bytes that were asked
  // for, including those that a read-only register ignored. A Fill write logs one unit, because
  // its buffer holds only one value.
  if (write) {
    const uint64_t written = fill ? unit : count * unit;
    function.writes.push_back({width, offset, count, std::vector<uint8_t>(bytes, bytes + written)});
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_read(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                           VOID *Buffer) {
  EFI_STATUS status;
  if (begin(self(This), service::Pci_Read, &status)) return status;
  return finish(service::Pci_Read, config_access(self(This), Width, Offset, Count, Buffer, false));
}

EFI_STATUS EFIAPI pci_write(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                            VOID *Buffer) {
  EFI_STATUS status;
  if (begin(self(This), service::Pci_Write, &status)) return status;
  return finish(service::Pci_Write, config_access(self(This), Width, Offset, Count, Buffer, true));
}

EFI_STATUS EFIAPI get_location(EFI_PCI_IO_PROTOCOL *This, UINTN *segment, UINTN *bus, UINTN *device,
                               UINTN *function_number) {
  EFI_STATUS status;
  pci_function &function = self(This);
  if (begin(function, service::GetLocation, &status)) return status;
  if (segment == nullptr || bus == nullptr || device == nullptr || function_number == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *segment = function.location.segment;
  *bus = function.location.bus;
  *device = function.location.device;
  *function_number = function.location.function;
  return finish(service::GetLocation, EFI_SUCCESS);
}

// The services nothing here needs: logged, faultable, otherwise unsupported.
EFI_STATUS unsupported(EFI_PCI_IO_PROTOCOL *This, const char *service) {
  EFI_STATUS status;
  if (begin(self(This), service, &status)) return status;
  return EFI_UNSUPPORTED;
}

// Value-initialising p leaves RomSize zero and RomImage null. The captureless lambdas convert to
// the plain function pointers the table holds.
EFI_PCI_IO_PROTOCOL make_protocol() {
  EFI_PCI_IO_PROTOCOL p{};
  p.PollMem = [](EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64, UINT64,
                 UINT64 *) { return unsupported(This, service::PollMem); };
  p.PollIo = [](EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64, UINT64, UINT64 *) {
    return unsupported(This, service::PollIo);
  };
  p.Mem.Read = [](EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *) {
    return unsupported(This, service::Mem_Read);
  };
  p.Mem.Write = [](EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *) {
    return unsupported(This, service::Mem_Write);
  };
  p.Io.Read = [](EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *) {
    return unsupported(This, service::Io_Read);
  };
  p.Io.Write = [](EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *) {
    return unsupported(This, service::Io_Write);
  };
  p.Pci.Read = pci_read;
  p.Pci.Write = pci_write;
  // Logged apart from the boot service of the same name.
  p.CopyMem = [](EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64, UINTN) {
    return unsupported(This, service::PciIo_CopyMem);
  };
  p.Map = [](EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION, VOID *, UINTN *, EFI_PHYSICAL_ADDRESS *,
             VOID **) { return unsupported(This, service::Map); };
  p.Unmap = [](EFI_PCI_IO_PROTOCOL *This, VOID *) { return unsupported(This, service::Unmap); };
  p.AllocateBuffer = [](EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, VOID **, UINT64) {
    return unsupported(This, service::AllocateBuffer);
  };
  p.FreeBuffer = [](EFI_PCI_IO_PROTOCOL *This, UINTN, VOID *) { return unsupported(This, service::FreeBuffer); };
  p.Flush = [](EFI_PCI_IO_PROTOCOL *This) { return unsupported(This, service::Flush); };
  p.GetLocation = get_location;
  p.Attributes = [](EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64, UINT64 *) {
    return unsupported(This, service::Attributes);
  };
  p.GetBarAttributes = [](EFI_PCI_IO_PROTOCOL *This, UINT8, UINT64 *, VOID **) {
    return unsupported(This, service::GetBarAttributes);
  };
  p.SetBarAttributes = [](EFI_PCI_IO_PROTOCOL *This, UINT64, UINT8, UINT64 *, UINT64 *) {
    return unsupported(This, service::SetBarAttributes);
  };
  return p;
}

// Stores the value low byte first; for example, class code 0x0604 puts 0x04 at 0x0a and 0x06 at
// 0x0b.
void put_word(std::array<uint8_t, PCI_CONFIG_SPACE_BYTES> &config, uint32_t offset, uint16_t value) {
  config[offset] = static_cast<uint8_t>(value);
  config[offset + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

// Reads a little-endian word; offset must be at most 254, since config[offset + 1] is not
// bounds-checked.
uint16_t pci_function::config_word(uint32_t offset) const {
  return static_cast<uint16_t>(config[offset] | config[offset + 1] << 8);
}

pci_topology::pci_topology(firmware &fw) : fw_(fw) {}

pci_topology::~pci_topology() {
  for (const auto &function : functions_) {
    for (const auto &[service, status] : function->faults) {
      // A misnamed service is reported by check_service and then skipped, so it is not reported a
      // second time as never met.
      if (!detail::check_service(service, "a PCI function's faults")) continue;
      if (function->faults_fired.count(service) == 0) {
        detail::report("PCI fault on " + service + " armed but never met");
      }
    }
  }
}

// Holding each function through unique_ptr keeps its address fixed as functions_ grows, so the
// protocol pointer given to the firmware and the returned reference stay valid. Bytes not set
// here, such as the revision, stay zero.
pci_function &pci_topology::add_function(const pci_function_setup &setup) {
  auto function = std::make_unique<pci_function>();
  function->protocol = make_protocol();
  function->location = setup.location;
  put_word(function->config, PCI_VENDOR_ID, setup.vendor_id);
  put_word(function->config, PCI_DEVICE_ID, setup.device_id);
  put_word(function->config, PCI_COMMAND, setup.command);
  put_word(function->config, PCI_CLASS_CODE, setup.class_code);
  function->config[PCI_HEADER_TYPE] = setup.header_type;
  function->handle = fw_.add_handle();
  fw_.add_protocol(function->handle, EFI_PCI_IO_PROTOCOL_GUID, &function->protocol);
  functions_.push_back(std::move(function));
  return *functions_.back();
}

void pci_topology::add_qemu_root_port_topology() {
  // The root port's command word is as measured; the other two are what the
  // firmware's drivers enable (the host bridge has no driver that does).
  add_function({.location = {0, 0, 0, 0}, .device_id = 0x0008, .class_code = 0x0600, .header_type = 0,
                .command = 0x0000});
  // Command 0x0007 is IO | MEMORY | BUS_MASTER (1 | 2 | 4).
  add_function({.location = {0, 0, 2, 0}, .device_id = 0x000c, .class_code = 0x0604, .header_type = 1,
                .command = PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER});
  // This function overrides the default vendor ID, unlike the other two.
  add_function({.location = {0, 1, 0, 0}, .vendor_id = 0x1af4, .device_id = 0x1044, .class_code = 0x00ff,
                .header_type = 0, .command = PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER});
}

bool pci_topology::disconnected(const pci_function &function) const {
  // Asks the firmware on every call, so the answer follows DisconnectController calls made at any
  // point after the function was added.
  const std::vector<EFI_HANDLE> handles = fw_.disconnected_controllers();
  return std::find(handles.begin(), handles.end(), function.handle) != handles.end();
}

}  // namespace fake
