#include "platform/pci_dma.h"

#include "console/log.h"
#include "firmware/efi_protocols.h"
#include "firmware/efi_system_table.h"
#include "lib/pool.h"

namespace {

// Configuration-space words, read and written 16 bits at a time.
constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;
constexpr UINT32 PCI_CLASS_CODE_OFFSET = 0x0a;  // sub-class low byte, base class high byte
constexpr UINT16 PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr UINT16 PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr UINT16 PCI_CLASS_BRIDGE_PCI = 0x0604;

// The function's PCI I/O protocol, or null when the handle has none (a
// firmware that reports success without an instance has none either).
EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle) {
  void *interface = nullptr;
  const EFI_STATUS status =
      firmware_system_table->BootServices->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface);
  return status == EFI_SUCCESS ? static_cast<EFI_PCI_IO_PROTOCOL *>(interface) : nullptr;
}

bool read_config_word(EFI_PCI_IO_PROTOCOL *pci, UINT32 offset, UINT16 *value) {
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

// Stops the drivers of a function off the root bus, unless it is a VGA
// display controller (the console may still be drawn on it).
void disconnect_function(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
  if (pci == nullptr) return;
  UINTN segment = 0;
  UINTN bus = 0;
  UINTN device = 0;
  UINTN function = 0;
  if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0) return;
  UINT16 class_code = 0;
  if (!read_config_word(pci, PCI_CLASS_CODE_OFFSET, &class_code) || class_code == PCI_CLASS_DISPLAY_VGA) return;
  // A driver that refuses to stop leaves nothing else to try here.
  (void)firmware_system_table->BootServices->DisconnectController(handle, nullptr, nullptr);
}

// Clears Bus Master Enable on a PCI-to-PCI bridge, so nothing behind it can
// reach memory.
void clear_bridge_bus_master(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
  if (pci == nullptr) return;
  UINT16 class_code = 0;
  if (!read_config_word(pci, PCI_CLASS_CODE_OFFSET, &class_code) || class_code != PCI_CLASS_BRIDGE_PCI) return;
  UINT16 command = 0;
  if (!read_config_word(pci, PCI_COMMAND_OFFSET, &command) || (command & PCI_COMMAND_BUS_MASTER) == 0) return;
  command = static_cast<UINT16>(command & ~PCI_COMMAND_BUS_MASTER);
  if (pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command) != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }
}

}  // namespace

void efi_stop_pci_bus_mastering() {
  UINTN buffer_size = 0;
  EFI_STATUS status = firmware_system_table->BootServices->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID,
                                                                        nullptr, &buffer_size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;
  if (status != EFI_BUFFER_TOO_SMALL) {
    log_printf(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }

  void *block = nullptr;
  status = efi_allocate_pool(EfiLoaderData, buffer_size, &block);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  auto *pci_handle = static_cast<EFI_HANDLE *>(block);
  const UINTN block_handles = buffer_size / sizeof(EFI_HANDLE);

  status = firmware_system_table->BootServices->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr,
                                                             &buffer_size, pci_handle);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    (void)firmware_system_table->BootServices->FreePool(pci_handle);
    return;
  }
  // The firmware's answer is trusted only as far as the block reaches.
  UINTN handle_count = buffer_size / sizeof(EFI_HANDLE);
  if (handle_count > block_handles) handle_count = block_handles;

  for (UINTN i = 0; i < handle_count; ++i) disconnect_function(pci_handle[i]);
  for (UINTN i = 0; i < handle_count; ++i) clear_bridge_bus_master(pci_handle[i]);

  (void)firmware_system_table->BootServices->FreePool(pci_handle);
}
