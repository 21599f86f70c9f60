/*
 * Tests efi_stop_pci_bus_mastering against a fake PCI topology behind the fake firmware. The
 * function must find every PCI I/O handle in two LocateHandle calls, a size query followed by a
 * fill into one EfiLoaderData pool block. It must disconnect every controller off the root bus
 * except VGA-class ones, and only after all disconnects clear bus mastering on the PCI-to-PCI
 * bridges that have it, freeing the block at the end. Fixtures and tables inject failures into
 * single firmware or config-space calls and check that only the affected handle, in the affected
 * pass, is skipped, and which message appears.
 */
#include "platform/pci_dma.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_pci.h"

namespace service = fake::service;

namespace {

// Messages the function prints; each expected console text below is one of these or empty.
const std::string LOCATE_FAILED = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
const std::string ALLOCATE_FAILED = "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n";
const std::string DISABLE_FAILED = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";

// Class codes with the base class in the high byte and the subclass in the low byte.
constexpr uint16_t HOST_BRIDGE = 0x0600;
constexpr uint16_t PCI_BRIDGE = 0x0604;
constexpr uint16_t VGA = 0x0300;
constexpr uint16_t OTHER_DISPLAY = 0x0380;
constexpr uint16_t ETHERNET = 0x0200;
constexpr uint16_t NVME = 0x0108;
// COMMAND_OFF is COMMAND_ON with only the bus-master bit cleared: the value a cleared bridge must
// hold.
constexpr uint16_t COMMAND_ON = fake::PCI_COMMAND_IO | fake::PCI_COMMAND_MEMORY | fake::PCI_COMMAND_BUS_MASTER;
constexpr uint16_t COMMAND_OFF = fake::PCI_COMMAND_IO | fake::PCI_COMMAND_MEMORY;

// Function 0 at the given bus and device; PCI bridges get header type 1, the bridge layout, and
// all others type 0.
fake::pci_function_setup function_at(uint64_t bus, uint64_t device, uint16_t class_code, uint16_t command) {
  return {.location = {0, bus, device, 0}, .device_id = 0x1000, .class_code = class_code,
          .header_type = static_cast<uint8_t>(class_code == PCI_BRIDGE ? 1 : 0), .command = command};
}

// Index in the firmware's call log of the first (or last) call of a service.
ptrdiff_t first_call(const fake::firmware &fw, const std::string &service) {
  const auto &calls = fw.calls();
  auto it = std::find_if(calls.begin(), calls.end(), [&](const auto &c) { return c.service == service; });
  // Gives the log's size when the service was never called.
  return it - calls.begin();
}
ptrdiff_t last_call(const fake::firmware &fw, const std::string &service) {
  const auto &calls = fw.calls();
  auto it = std::find_if(calls.rbegin(), calls.rend(), [&](const auto &c) { return c.service == service; });
  // Turns the reverse iterator into a forward index, giving -1 when the service was never called.
  return calls.rend() - it - 1;
}

// The command value as the two little-endian bytes that a single Uint16 config write records.
std::vector<uint8_t> command_bytes(uint16_t command) {
  return {static_cast<uint8_t>(command), static_cast<uint8_t>(command >> 8)};
}

// ---- Both passes over a mixed topology --------------------------------------

class MixedTopology : public testing::Test {
 protected:
  // Nine functions are added in this order, which is also the handle order the checks rely on. Bus
  // 0 holds a host bridge, an active bridge, a network function, a bridge without bus mastering
  // and a bridge whose writes fail. Bus 1 holds VGA, another display and a bridge, and bus 2 holds
  // NVMe.
  MixedTopology()
      : pci(fw),
        host_bridge(pci.add_function(function_at(0, 0, HOST_BRIDGE, COMMAND_ON))),
        root_bridge(pci.add_function(function_at(0, 2, PCI_BRIDGE, COMMAND_ON))),
        root_network(pci.add_function(function_at(0, 3, ETHERNET, COMMAND_ON))),
        idle_bridge(pci.add_function(function_at(0, 4, PCI_BRIDGE, COMMAND_OFF))),
        stuck_bridge(pci.add_function(function_at(0, 5, PCI_BRIDGE, COMMAND_ON))),
        vga(pci.add_function(function_at(1, 0, VGA, COMMAND_ON))),
        other_display(pci.add_function(function_at(1, 1, OTHER_DISPLAY, COMMAND_ON))),
        inner_bridge(pci.add_function(function_at(1, 2, PCI_BRIDGE, COMMAND_ON))),
        nvme(pci.add_function(function_at(2, 0, NVME, COMMAND_ON))) {
    // Every config write to stuck_bridge fails, so its bus-master bit stays set and the one
    // message is printed.
    stuck_bridge.faults[service::Pci_Write] = EFI_DEVICE_ERROR;
  }

  // fw is declared before pci, which is built from it, and pci before the references into it,
  // since members are initialised in declaration order.
  fake::firmware fw;
  fake::pci_topology pci;
  fake::pci_function &host_bridge;
  fake::pci_function &root_bridge;
  fake::pci_function &root_network;
  fake::pci_function &idle_bridge;
  fake::pci_function &stuck_bridge;
  fake::pci_function &vga;
  fake::pci_function &other_display;
  fake::pci_function &inner_bridge;
  fake::pci_function &nvme;
};

// Of the functions off bus 0, every one but the VGA-class function is disconnected, in the order
// they were added; root-bus functions keep their drivers.
TEST_F(MixedTopology, DisconnectsOffRootBusExceptVga_InHandleOrder) {
  efi_stop_pci_bus_mastering();
  EXPECT_EQ(fw.disconnected_controllers(),
            (std::vector<EFI_HANDLE>{other_display.handle, inner_bridge.handle, nvme.handle}));
  EXPECT_FALSE(pci.disconnected(vga));
  EXPECT_FALSE(pci.disconnected(root_bridge));
  EXPECT_FALSE(pci.disconnected(root_network));
}

TEST_F(MixedTopology, ClearsOnlyBusMasterOfBridgesThatHaveIt) {
  efi_stop_pci_bus_mastering();
  struct expectation {
    const fake::pci_function &function;
    uint16_t command;
    size_t writes;
  };
  // writes counts recorded config writes. A failing write records none, so stuck_bridge expects 0,
  // and functions that are not PCI bridges, or lack bus mastering, get no write.
  const expectation table[] = {
      {host_bridge, COMMAND_ON, 0},  {root_bridge, COMMAND_OFF, 1}, {root_network, COMMAND_ON, 0},
      {idle_bridge, COMMAND_OFF, 0}, {stuck_bridge, COMMAND_ON, 0}, {vga, COMMAND_ON, 0},
      {other_display, COMMAND_ON, 0}, {inner_bridge, COMMAND_OFF, 1}, {nvme, COMMAND_ON, 0},
  };
  for (const auto &e : table) {
    SCOPED_TRACE(testing::Message() << "device " << e.function.location.bus << ":" << e.function.location.device);
    EXPECT_EQ(e.function.command(), e.command);
    ASSERT_EQ(e.function.writes.size(), e.writes);
    if (e.writes == 1) {
      const fake::pci_config_write &w = e.function.writes[0];
      EXPECT_EQ(w.width, EfiPciIoWidthUint16);
      EXPECT_EQ(w.offset, fake::PCI_COMMAND);
      EXPECT_EQ(w.count, 1u);
      EXPECT_EQ(w.bytes, command_bytes(COMMAND_OFF));
    }
  }
}

TEST_F(MixedTopology, FailingWrite_OneMessageAndLaterBridgesStillCleared) {
  efi_stop_pci_bus_mastering();
  EXPECT_EQ(fw.console_text(), DISABLE_FAILED);
  EXPECT_EQ(inner_bridge.command(), COMMAND_OFF);  // after the failing one in handle order
  // root_bridge, stuck_bridge and inner_bridge each get one write attempt.
  EXPECT_EQ(fw.call_count(service::Pci_Write), 3u);
}

// The handle list comes from two LocateHandle calls into one EfiLoaderData block of one EFI_HANDLE
// per function, and the block is freed before return.
TEST_F(MixedTopology, AllDisconnectsBeforeAnyWrite_PoolBlockOfHandlesFreed) {
  efi_stop_pci_bus_mastering();
  EXPECT_LT(last_call(fw, service::DisconnectController), first_call(fw, service::Pci_Write));
  const auto pool = fw.calls_of(service::AllocatePool);
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].memory_type, EfiLoaderData);
  EXPECT_EQ(pool[0].size, pci.functions().size() * sizeof(EFI_HANDLE));
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
  EXPECT_EQ(fw.call_count(service::LocateHandle), 2u);
}

TEST_F(MixedTopology, FailingDisconnect_IgnoredSilently) {
  // Failing the first disconnect, that of other_display, prints nothing and does not stop the
  // later ones; the only message is still the stuck bridge's.
  fw.fail_call(service::DisconnectController, 1, EFI_DEVICE_ERROR);
  efi_stop_pci_bus_mastering();
  EXPECT_EQ(fw.disconnected_controllers(), (std::vector<EFI_HANDLE>{inner_bridge.handle, nvme.handle}));
  EXPECT_EQ(fw.console_text(), DISABLE_FAILED);
  EXPECT_EQ(inner_bridge.command(), COMMAND_OFF);
}

// 0x0003 equals COMMAND_OFF, with I/O and memory decoding on and bus mastering off. f[0] has
// command 0, so nothing needs clearing and it gets no write.
TEST(PciBusMaster, QemuRootPortTopology_RootPortClearedDeviceBehindItDisconnected) {
  fake::firmware fw;
  fake::pci_topology pci(fw);
  pci.add_qemu_root_port_topology();
  const auto &f = pci.functions();
  ASSERT_EQ(f.size(), 3u);
  efi_stop_pci_bus_mastering();
  EXPECT_EQ(fw.disconnected_controllers(), (std::vector<EFI_HANDLE>{f[2]->handle}));
  EXPECT_EQ(f[0]->command(), 0x0000);
  EXPECT_TRUE(f[0]->writes.empty());
  EXPECT_EQ(f[1]->command(), 0x0003);
  EXPECT_EQ(fw.console_text(), "");
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

// ---- Per-handle failures -----------------------------------------------------

struct handle_fault_case {
  const char *label;
  const char *service;      // firmware service failing on its ordinal-th call, or null
  uint64_t ordinal;
  const char *pci_service;  // service failing on the bridge itself, or null
  bool disconnected;
  uint16_t command_after;
};

// One bridge on bus 1: the first pass disconnects it, the second clears it.
// HandleProtocol call 1 is the first pass's, call 2 the second's.
const handle_fault_case HANDLE_FAULTS[] = {
    {"NoFault", nullptr, 0, nullptr, true, COMMAND_OFF},
    {"HandleProtocolFirstPass", service::HandleProtocol, 1, nullptr, false, COMMAND_OFF},
    {"HandleProtocolSecondPass", service::HandleProtocol, 2, nullptr, true, COMMAND_ON},
    {service::GetLocation, nullptr, 0, service::GetLocation, false, COMMAND_OFF},
    {"ClassReadFirstPass", service::Pci_Read, 1, nullptr, false, COMMAND_OFF},
    {"ClassReadSecondPass", service::Pci_Read, 2, nullptr, true, COMMAND_ON},
    {"CommandRead", service::Pci_Read, 3, nullptr, true, COMMAND_ON},
    {"EveryConfigRead", nullptr, 0, service::Pci_Read, false, COMMAND_ON},
};

class PciHandleFault : public testing::TestWithParam<handle_fault_case> {};

// Pci_Read calls 1 and 2 read the class code in each pass, and call 3 reads the command register,
// so a fault there leaves bus mastering on without a message. A GetLocation fault affects only the
// first pass, the one that needs the bus number. When every config read fails, the bridge is
// skipped in both passes.
TEST_P(PciHandleFault, SkipsTheHandleInThatPassOnly) {
  const handle_fault_case &c = GetParam();
  fake::firmware fw;
  fake::pci_topology pci(fw);
  fake::pci_function &bridge = pci.add_function(function_at(1, 0, PCI_BRIDGE, COMMAND_ON));
  if (c.service != nullptr) fw.fail_call(c.service, c.ordinal, EFI_DEVICE_ERROR);
  if (c.pci_service != nullptr) bridge.faults[c.pci_service] = EFI_DEVICE_ERROR;
  efi_stop_pci_bus_mastering();
  EXPECT_EQ(pci.disconnected(bridge), c.disconnected);
  EXPECT_EQ(bridge.command(), c.command_after);
  EXPECT_EQ(fw.console_text(), "");
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, PciHandleFault, testing::ValuesIn(HANDLE_FAULTS),
                         [](const testing::TestParamInfo<handle_fault_case> &info) { return info.param.label; });

// A handle whose PCI I/O interface is null, added before the bridge, is skipped in both passes
// without stopping them.
TEST(PciBusMaster, HandleWithoutInterface_SkippedInBothPasses) {
  fake::firmware fw;
  fake::pci_topology pci(fw);
  fw.add_protocol(fw.add_handle(), EFI_PCI_IO_PROTOCOL_GUID, nullptr);
  fake::pci_function &bridge = pci.add_function(function_at(1, 0, PCI_BRIDGE, COMMAND_ON));
  efi_stop_pci_bus_mastering();
  EXPECT_EQ(fw.disconnected_controllers(), (std::vector<EFI_HANDLE>{bridge.handle}));
  EXPECT_EQ(bridge.command(), COMMAND_OFF);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

// ---- Finding the handles -------------------------------------------------------

struct size_query_case {
  const char *label;
  EFI_STATUS injected;  // status of the size query (EFI_BUFFER_TOO_SMALL: the firmware's own answer)
  bool handles_examined;
  std::string console;
};

const size_query_case SIZE_QUERY[] = {
    {"BufferTooSmall_GoesOn", EFI_BUFFER_TOO_SMALL, true, ""},
    {"Success_Silent", EFI_SUCCESS, false, ""},
    {"NotFound_Silent", EFI_NOT_FOUND, false, ""},
    {"OtherFailure_Message", EFI_DEVICE_ERROR, false, LOCATE_FAILED},
};

class PciSizeQuery : public testing::TestWithParam<size_query_case> {};

// Only EFI_BUFFER_TOO_SMALL from the size query leads on to the allocation and the second
// LocateHandle. EFI_SUCCESS and EFI_NOT_FOUND end the run quietly, and any other status ends it
// with LOCATE_FAILED.
TEST_P(PciSizeQuery, OutcomeDecidesWhetherToGoOn) {
  const size_query_case &c = GetParam();
  fake::firmware fw;
  fake::pci_topology pci(fw);
  fake::pci_function &bridge = pci.add_function(function_at(0, 2, PCI_BRIDGE, COMMAND_ON));
  // EFI_BUFFER_TOO_SMALL needs no injection, since the fake gives it for the size query on its
  // own.
  if (c.injected != EFI_BUFFER_TOO_SMALL) fw.fail_call(service::LocateHandle, 1, c.injected);
  efi_stop_pci_bus_mastering();
  EXPECT_EQ(fw.call_count(service::AllocatePool), c.handles_examined ? 1u : 0u);
  EXPECT_EQ(fw.call_count(service::LocateHandle), c.handles_examined ? 2u : 1u);
  EXPECT_EQ(bridge.command(), c.handles_examined ? COMMAND_OFF : COMMAND_ON);
  EXPECT_EQ(fw.console_text(), c.console);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, PciSizeQuery, testing::ValuesIn(SIZE_QUERY),
                         [](const testing::TestParamInfo<size_query_case> &info) { return info.param.label; });

// With no PCI functions, the size query ends the run.
TEST(PciBusMaster, NoPciHandles_NothingPrintedNothingAllocated) {
  fake::firmware fw;
  efi_stop_pci_bus_mastering();
  EXPECT_EQ(fw.call_count(service::LocateHandle), 1u);
  EXPECT_EQ(fw.call_count(service::AllocatePool), 0u);
  EXPECT_EQ(fw.console_text(), "");
}

TEST(PciBusMaster, AllocationFails_MessageNothingTouched) {
  fake::firmware fw;
  fake::pci_topology pci(fw);
  fake::pci_function &bridge = pci.add_function(function_at(1, 0, PCI_BRIDGE, COMMAND_ON));
  fw.fail_call(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  efi_stop_pci_bus_mastering();
  EXPECT_EQ(fw.console_text(), ALLOCATE_FAILED);
  // After a failed allocation the second LocateHandle is never made, and there is no block to
  // free.
  EXPECT_EQ(fw.call_count(service::LocateHandle), 1u);
  EXPECT_FALSE(pci.disconnected(bridge));
  EXPECT_EQ(bridge.command(), COMMAND_ON);
  EXPECT_EQ(fw.call_count(service::FreePool), 0u);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

TEST(PciBusMaster, SecondLocateFails_MessageBlockFreedNothingTouched) {
  fake::firmware fw;
  fake::pci_topology pci(fw);
  fake::pci_function &bridge = pci.add_function(function_at(1, 0, PCI_BRIDGE, COMMAND_ON));
  fw.fail_call(service::LocateHandle, 2, EFI_DEVICE_ERROR);
  efi_stop_pci_bus_mastering();
  EXPECT_EQ(fw.console_text(), LOCATE_FAILED);
  EXPECT_FALSE(pci.disconnected(bridge));
  EXPECT_EQ(bridge.command(), COMMAND_ON);
  // A failing fill frees the block and touches no function.
  EXPECT_EQ(fw.call_count(service::FreePool), 1u);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

TEST(PciBusMaster, HandleAddedAfterSizeQuery_SecondLocateTooSmall_MessageBlockFreed) {
  fake::firmware fw;
  fake::pci_topology pci(fw);
  fake::pci_function &bridge = pci.add_function(function_at(1, 0, PCI_BRIDGE, COMMAND_ON));
  // Adds a second function while the block is being allocated, so the fill finds more handles than
  // the block was sized for. That ends with LOCATE_FAILED, the block freed and the bridge
  // untouched.
  fw.on_call(service::AllocatePool, [&](uint64_t) { pci.add_function(function_at(1, 1, NVME, COMMAND_ON)); });
  efi_stop_pci_bus_mastering();
  // Drops the callback, which captures the local pci by reference.
  fw.on_call(service::AllocatePool, {});
  EXPECT_EQ(fw.console_text(), LOCATE_FAILED);
  EXPECT_EQ(bridge.command(), COMMAND_ON);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

// A firmware whose second LocateHandle reports more bytes than the block
// holds: nothing past the block is read (AddressSanitizer would say so).
class inflated_locate_handle {
 public:
  // Swaps the boot-services LocateHandle for locate_handle until destruction restores it. The
  // original pointer and extra live in statics because the replacement is a plain function that
  // receives no object.
  inflated_locate_handle(fake::firmware &fw, UINTN extra_bytes)
      : services_(fw.system_table()->BootServices), saved_(services_->LocateHandle) {
    extra_ = extra_bytes;
    original_ = saved_;
    services_->LocateHandle = locate_handle;
  }
  ~inflated_locate_handle() { services_->LocateHandle = saved_; }
  inflated_locate_handle(const inflated_locate_handle &) = delete;
  inflated_locate_handle &operator=(const inflated_locate_handle &) = delete;

 private:
  static EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                                         UINTN *size, EFI_HANDLE *buffer) {
    const EFI_STATUS status = original_(type, protocol, key, size, buffer);
    // Only a successful call is inflated, so the size query reports the true need and the block
    // fits the real handles.
    if (status == EFI_SUCCESS) *size += extra_;
    return status;
  }
  static inline UINTN extra_ = 0;
  static inline decltype(EFI_BOOT_SERVICES::LocateHandle) original_ = nullptr;
  EFI_BOOT_SERVICES *services_;
  decltype(EFI_BOOT_SERVICES::LocateHandle) saved_;
};

TEST(PciBusMaster, ReportedSizeBeyondBlock_OnlyTheBlockIsRead) {
  // Extras of 4, 8 and 12 bytes and of 2^40 bytes each still leave only the two real handles
  // examined, once per pass, for four HandleProtocol calls.
  for (UINTN extra : {UINTN{4}, UINTN{8}, UINTN{12}, UINTN{1} << 40}) {
    SCOPED_TRACE(extra);
    fake::firmware fw;
    fake::pci_topology pci(fw);
    fake::pci_function &first = pci.add_function(function_at(1, 0, PCI_BRIDGE, COMMAND_ON));
    fake::pci_function &second = pci.add_function(function_at(1, 1, PCI_BRIDGE, COMMAND_ON));
    inflated_locate_handle inflate(fw, extra);
    efi_stop_pci_bus_mastering();
    EXPECT_EQ(fw.disconnected_controllers(), (std::vector<EFI_HANDLE>{first.handle, second.handle}));
    EXPECT_EQ(first.command(), COMMAND_OFF);
    EXPECT_EQ(second.command(), COMMAND_OFF);
    EXPECT_EQ(fw.call_count(service::HandleProtocol), 4u);
    EXPECT_EQ(fw.pool_blocks_held(), 0u);
  }
}

}  // namespace
