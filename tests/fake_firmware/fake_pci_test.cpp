// The fake PCI topology: configuration space, refusals and faults.
#include "tests/fake_firmware/fake_pci.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace service = fake::service;

namespace {

// Members initialise in declaration order: the firmware first, then the topology that refers to
// it, then the bridge added through the topology. On destruction the topology's fault checks
// therefore run while the firmware still exists.
struct fixture {
  fake::firmware fw;
  fake::pci_topology pci{fw};
  fake::pci_function &bridge = pci.add_function({.location = {0, 0, 2, 0}, .device_id = 0x000c,
                                                 .class_code = 0x0604, .header_type = 1, .command = 0x0007});
  EFI_PCI_IO_PROTOCOL *io = &bridge.protocol;
};

TEST(FakePci, HandleProtocolFindsTheFunction_GetLocationAnswers) {
  fixture f;
  void *interface = nullptr;
  ASSERT_EQ(f.fw.system_table()->BootServices->HandleProtocol(f.bridge.handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface),
            EFI_SUCCESS);
  EXPECT_EQ(interface, f.io);
  // Presetting the outputs to 9 shows whether GetLocation really wrote each of them.
  UINTN segment = 9, bus = 9, device = 9, function = 9;
  ASSERT_EQ(f.io->GetLocation(f.io, &segment, &bus, &device, &function), EFI_SUCCESS);
  EXPECT_EQ(segment, 0u);
  EXPECT_EQ(bus, 0u);
  EXPECT_EQ(device, 2u);
  EXPECT_EQ(function, 0u);
}

TEST(FakePci, ConfigReadAndWrite_ChangeTheConfigurationSpace) {
  fixture f;
  UINT16 word = 0;
  ASSERT_EQ(f.io->Pci.Read(f.io, EfiPciIoWidthUint16, 0x0a, 1, &word), EFI_SUCCESS);
  EXPECT_EQ(word, 0x0604);
  UINT32 ids = 0;
  ASSERT_EQ(f.io->Pci.Read(f.io, EfiPciIoWidthUint32, 0x00, 1, &ids), EFI_SUCCESS);
  // The vendor ID defaults to 0x1b36 and sits in the low half; device 0x000c is in the high half,
  // read as one little-endian 32-bit value.
  EXPECT_EQ(ids, 0x000c1b36u);
  word = 0x0003;
  ASSERT_EQ(f.io->Pci.Write(f.io, EfiPciIoWidthUint16, 0x04, 1, &word), EFI_SUCCESS);
  EXPECT_EQ(f.bridge.command(), 0x0003);
  ASSERT_EQ(f.bridge.writes.size(), 1u);
  // The write log holds the bytes low first, as they were in the caller's UINT16.
  EXPECT_EQ(f.bridge.writes[0].bytes, (std::vector<uint8_t>{0x03, 0x00}));
  UINT8 bytes[2] = {};
  // Two 8-bit reads step the address through 0x04 and 0x05, giving back the word just written.
  ASSERT_EQ(f.io->Pci.Read(f.io, EfiPciIoWidthUint8, 0x04, 2, bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes[0], 0x03);
  EXPECT_EQ(bytes[1], 0x00);
}

TEST(FakePci, IdentityRegistersIgnoreWrites) {
  fixture f;
  UINT16 word = 0x0200;
  // The write still returns EFI_SUCCESS; only the stored class code stays unchanged.
  ASSERT_EQ(f.io->Pci.Write(f.io, EfiPciIoWidthUint16, 0x0a, 1, &word), EFI_SUCCESS);
  EXPECT_EQ(f.bridge.class_code(), 0x0604);
}

TEST(FakePci, RefusesWhatTheBusDriverRefuses) {
  fixture f;
  UINT32 buffer[4] = {};
  struct refusal {
    EFI_PCI_IO_PROTOCOL_WIDTH width;
    UINT32 offset;
    UINTN count;
    void *buffer;
    EFI_STATUS status;
  };
  // 0x05 is not a multiple of the 2-byte unit, 0x100 is the first offset past the 256-byte space,
  // and two 32-bit units from 0xfc end at 0x104.
  const refusal table[] = {
      {EfiPciIoWidthMaximum, 0x04, 1, buffer, EFI_INVALID_PARAMETER},
      {EfiPciIoWidthUint16, 0x04, 1, nullptr, EFI_INVALID_PARAMETER},
      {EfiPciIoWidthUint16, 0x05, 1, buffer, EFI_UNSUPPORTED},   // misaligned
      {EfiPciIoWidthUint16, 0x100, 1, buffer, EFI_UNSUPPORTED},  // past the space
      {EfiPciIoWidthUint32, 0xfc, 2, buffer, EFI_UNSUPPORTED},   // runs past the end
  };
  for (const auto &r : table) {
    SCOPED_TRACE(testing::Message() << "width " << r.width << " offset " << r.offset);
    EXPECT_EQ(f.io->Pci.Read(f.io, r.width, r.offset, r.count, r.buffer), r.status);
    EXPECT_EQ(f.io->Pci.Write(f.io, r.width, r.offset, r.count, r.buffer), r.status);
  }
  // Refused calls neither log a write nor change the bridge's command word 0x0007.
  EXPECT_TRUE(f.bridge.writes.empty());
  EXPECT_EQ(f.bridge.command(), 0x0007);
}

TEST(FakePci, FunctionFault_FailsThatFunctionOnlyAndIsLogged) {
  fixture f;
  fake::pci_function &other = f.pci.add_function({.location = {0, 1, 0, 0}, .class_code = 0x0200, .command = 7});
  f.bridge.faults[service::Pci_Write] = EFI_DEVICE_ERROR;
  UINT16 word = 0;
  EXPECT_EQ(f.io->Pci.Write(f.io, EfiPciIoWidthUint16, 0x04, 1, &word), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.bridge.command(), 0x0007);
  EXPECT_EQ(other.protocol.Pci.Write(&other.protocol, EfiPciIoWidthUint16, 0x04, 1, &word), EFI_SUCCESS);
  EXPECT_EQ(other.command(), 0);
  // Both writes count, the faulted one included, because begin logs the call with the firmware
  // before applying the function's fault.
  EXPECT_EQ(f.fw.call_count(service::Pci_Write), 2u);
  // A firmware-wide fault reaches a function that has no fault of its own.
  f.fw.fail_call(service::Pci_Read, 1, EFI_TIMEOUT);
  EXPECT_EQ(other.protocol.Pci.Read(&other.protocol, EfiPciIoWidthUint16, 0x04, 1, &word), EFI_TIMEOUT);
}

TEST(FakePci, QemuTopology_HandlesInOrderWithMeasuredRootPort) {
  fake::firmware fw;
  fake::pci_topology pci(fw);
  pci.add_qemu_root_port_topology();
  UINTN size = 0;
  // With a zero size, LocateHandle reports the size it needs, one handle per added function.
  ASSERT_EQ(fw.system_table()->BootServices->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size,
                                                          nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3 * sizeof(EFI_HANDLE));
  const auto &f = pci.functions();
  EXPECT_EQ(f[0]->class_code(), 0x0600);
  EXPECT_EQ(f[1]->class_code(), 0x0604);
  EXPECT_EQ(f[1]->command(), 0x0007);
  EXPECT_EQ(f[2]->location.bus, 1u);
}

TEST(FakePci, DisconnectedFollowsTheFirmwareRecord) {
  fixture f;
  EXPECT_FALSE(f.pci.disconnected(f.bridge));
  ASSERT_EQ(f.fw.system_table()->BootServices->DisconnectController(f.bridge.handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(f.pci.disconnected(f.bridge));
}

// A function's fault under a name no call uses, or one that no call met,
// tests nothing: the topology's end says so.
TEST(FakePci, FunctionFaultUnknownOrNeverMet_FailsWhenTheTopologyEnds) {
  const struct {
    const char *service;
    const char *report;
  } cases[] = {
      {"Pci.Wrte", "unknown service name \"Pci.Wrte\""},
      {service::Pci_Write, "PCI fault on Pci.Write armed but never met"},
  };
  // The first case is a misspelt name, caught by check_service; the second is a valid name that no
  // call uses. In both, the fixture's destruction at the end of the block produces the expected
  // report.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.service);
    EXPECT_NONFATAL_FAILURE(
        {
          fixture f;
          f.bridge.faults[c.service] = EFI_DEVICE_ERROR;
        },
        c.report);
  }
}

}  // namespace
