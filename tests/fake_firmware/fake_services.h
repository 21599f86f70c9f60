// The names under which the fake firmware and its protocol fakes record
// calls: one constant per name in fake::service, for fail_call, on_call,
// before_call, calls_of and call_count. The list below is the only list of
// names: a name outside it, given by a test or recorded by a fake, fails the
// test at once.
#pragma once

#include <string_view>

// FAKE_FIRMWARE_SERVICES(X) calls X(identifier, "recorded name") once per
// service.
#define FAKE_FIRMWARE_SERVICES(X)                                              \
  /* Boot services */                                                          \
  X(RaiseTPL, "RaiseTPL")                                                      \
  X(RestoreTPL, "RestoreTPL")                                                  \
  X(AllocatePages, "AllocatePages")                                            \
  X(FreePages, "FreePages")                                                    \
  X(GetMemoryMap, "GetMemoryMap")                                              \
  X(AllocatePool, "AllocatePool")                                              \
  X(FreePool, "FreePool")                                                      \
  X(CreateEvent, "CreateEvent")                                                \
  X(SetTimer, "SetTimer")                                                      \
  X(WaitForEvent, "WaitForEvent")                                              \
  X(SignalEvent, "SignalEvent")                                                \
  X(CloseEvent, "CloseEvent")                                                  \
  X(CheckEvent, "CheckEvent")                                                  \
  X(InstallProtocolInterface, "InstallProtocolInterface")                      \
  X(ReinstallProtocolInterface, "ReinstallProtocolInterface")                  \
  X(UninstallProtocolInterface, "UninstallProtocolInterface")                  \
  X(HandleProtocol, "HandleProtocol")                                          \
  X(RegisterProtocolNotify, "RegisterProtocolNotify")                          \
  X(LocateHandle, "LocateHandle")                                              \
  X(LocateDevicePath, "LocateDevicePath")                                      \
  X(InstallConfigurationTable, "InstallConfigurationTable")                    \
  X(LoadImage, "LoadImage")                                                    \
  X(StartImage, "StartImage")                                                  \
  X(Exit, "Exit")                                                              \
  X(UnloadImage, "UnloadImage")                                                \
  X(ExitBootServices, "ExitBootServices")                                      \
  X(GetNextMonotonicCount, "GetNextMonotonicCount")                            \
  X(Stall, "Stall")                                                            \
  X(SetWatchdogTimer, "SetWatchdogTimer")                                      \
  X(ConnectController, "ConnectController")                                    \
  X(DisconnectController, "DisconnectController")                              \
  X(OpenProtocol, "OpenProtocol")                                              \
  X(CloseProtocol, "CloseProtocol")                                            \
  X(ProtocolsPerHandle, "ProtocolsPerHandle")                                  \
  X(LocateHandleBuffer, "LocateHandleBuffer")                                  \
  X(LocateProtocol, "LocateProtocol")                                          \
  X(CalculateCrc32, "CalculateCrc32")                                          \
  X(CopyMem, "CopyMem")                                                        \
  X(SetMem, "SetMem")                                                          \
  X(CreateEventEx, "CreateEventEx")                                            \
  /* Runtime services */                                                       \
  X(GetTime, "GetTime")                                                        \
  X(SetTime, "SetTime")                                                        \
  X(GetWakeupTime, "GetWakeupTime")                                            \
  X(SetWakeupTime, "SetWakeupTime")                                            \
  X(SetVirtualAddressMap, "SetVirtualAddressMap")                              \
  X(ConvertPointer, "ConvertPointer")                                          \
  X(GetVariable, "GetVariable")                                                \
  X(GetNextVariableName, "GetNextVariableName")                                \
  X(SetVariable, "SetVariable")                                                \
  X(GetNextHighMonotonicCount, "GetNextHighMonotonicCount")                    \
  X(ResetSystem, "ResetSystem")                                                \
  X(UpdateCapsule, "UpdateCapsule")                                            \
  X(QueryCapsuleCapabilities, "QueryCapsuleCapabilities")                      \
  X(QueryVariableInfo, "QueryVariableInfo")                                    \
  /* Console protocols ("Reset" for both; the graphics output's modes too) */  \
  X(Reset, "Reset")                                                            \
  X(ReadKeyStroke, "ReadKeyStroke")                                            \
  X(OutputString, "OutputString")                                              \
  X(TestString, "TestString")                                                  \
  X(QueryMode, "QueryMode")                                                    \
  X(SetMode, "SetMode")                                                        \
  X(SetAttribute, "SetAttribute")                                              \
  X(ClearScreen, "ClearScreen")                                                \
  X(SetCursorPosition, "SetCursorPosition")                                    \
  X(EnableCursor, "EnableCursor")                                              \
  /* Random number generator ("GetInfo" as the file protocol's) */             \
  X(GetInfo, "GetInfo")                                                        \
  X(GetRNG, "GetRNG")                                                          \
  /* Measurement (TCG2 and confidential computing) */                          \
  X(HashLogExtendEvent, "HashLogExtendEvent")                                  \
  X(MapPcrToMrIndex, "MapPcrToMrIndex")                                        \
  X(GetEventLog, "GetEventLog")                                                \
  /* Memory attributes */                                                      \
  X(GetMemoryAttributes, "GetMemoryAttributes")                                \
  X(SetMemoryAttributes, "SetMemoryAttributes")                                \
  X(ClearMemoryAttributes, "ClearMemoryAttributes")                            \
  /* PCI I/O */                                                                \
  X(PollMem, "PollMem")                                                        \
  X(PollIo, "PollIo")                                                          \
  X(Mem_Read, "Mem.Read")                                                      \
  X(Mem_Write, "Mem.Write")                                                    \
  X(Io_Read, "Io.Read")                                                        \
  X(Io_Write, "Io.Write")                                                      \
  X(Pci_Read, "Pci.Read")                                                      \
  X(Pci_Write, "Pci.Write")                                                    \
  X(PciIo_CopyMem, "PciIo.CopyMem")                                            \
  X(Map, "Map")                                                                \
  X(Unmap, "Unmap")                                                            \
  X(AllocateBuffer, "AllocateBuffer")                                          \
  X(FreeBuffer, "FreeBuffer")                                                  \
  X(Flush, "Flush")                                                            \
  X(GetLocation, "GetLocation")                                                \
  X(Attributes, "Attributes")                                                  \
  X(GetBarAttributes, "GetBarAttributes")                                      \
  X(SetBarAttributes, "SetBarAttributes")                                      \
  /* Simple file system and file protocols */                                  \
  X(OpenVolume, "OpenVolume")                                                  \
  X(Open, "Open")                                                              \
  X(Close, "Close")                                                            \
  X(Read, "Read")                                                              \
  X(GetPosition, "GetPosition")                                                \
  X(SetPosition, "SetPosition")                                                \
  /* LoadFile2 */                                                              \
  X(LoadFile, "LoadFile")                                                      \
  /* Device path from text */                                                  \
  X(ConvertTextToDevicePath, "ConvertTextToDevicePath")                        \
  X(ConvertTextToDeviceNode, "ConvertTextToDeviceNode")

namespace fake {
namespace service {

// Character arrays, so that they pass wherever a service name is taken
// (std::string, std::string_view, call_record::service) and compare with
// call_record::service.
#define FAKE_FIRMWARE_SERVICE_CONSTANT(identifier, text) inline constexpr char identifier[] = text;
// Expands each X entry into an inline constexpr char array, which has one definition across all
// translation units; for example, service::Pci_Read holds "Pci.Read". Where a recorded name
// contains a dot, the identifier uses an underscore instead (Mem_Read for "Mem.Read").
// PciIo_CopyMem keeps the PCI service distinct from the boot service CopyMem. Adding a service
// takes one X line in the macro, which then yields its constant.
FAKE_FIRMWARE_SERVICES(FAKE_FIRMWARE_SERVICE_CONSTANT)
#undef FAKE_FIRMWARE_SERVICE_CONSTANT

}  // namespace service

// Whether name is one of the names above.
bool is_known_service(std::string_view name);

}  // namespace fake
