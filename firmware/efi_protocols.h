// Protocols and GUIDs that the image uses besides the console.
#pragma once

#include "firmware/efi_system_table.h"

// {5b1b31a1-9562-11d2-8e3f-00a0c969723b}
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// {8be4df61-93ca-11d2-aa0d-00e098032b8c}
inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// {605dab50-e046-4300-abb6-3dd810dd8b23}: vendor GUID of the variables a
// first-stage boot loader keeps its state in ("MokSBStateRT").
inline constexpr EFI_GUID MOK_STATE_VENDOR_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
// {4cf5b200-68b8-4ca5-9eec-b23e3f50029a}
inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
// {3152bca5-eade-433d-862e-c01cdc291f44}
inline constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// {e43176d7-b6e8-4827-b784-7ffdc4b68561}
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
// {f4560cf6-40ec-4b4a-a192-bf1d57d0b189}
inline constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
// {607f766c-7455-42be-930b-e4d76db2720f}
inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
// {96751a3d-72f4-41a6-a794-ed5d0e67ae6b}
inline constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
// {b1b621d5-f19c-41a5-830b-d9152c69aae0}
inline constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

// This describes the running image: the device handle it came from, its path on that device, its
// load options and where it sits in memory.
struct EFI_LOADED_IMAGE_PROTOCOL {
  // Four bytes of padding follow Revision, so ParentHandle starts at 8 and DeviceHandle at 24.
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // The size is a byte count, so UTF-16 options hold LoadOptionsSize / 2 characters. Four bytes of
  // padding follow it, so LoadOptions lands at 56.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  // ImageBase and ImageSize give where the firmware placed this image and how many bytes it spans.
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS(EFIAPI *Unload)(EFI_HANDLE ImageHandle);
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);

struct EFI_RNG_PROTOCOL {
  // This lists the algorithm GUIDs the generator offers, and *RNGAlgorithmListSize is in bytes.
  EFI_STATUS(EFIAPI *GetInfo)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize, EFI_GUID *RNGAlgorithmList);
  // A null RNGAlgorithm asks for the generator's default algorithm, while EFI_RNG_ALGORITHM_RAW
  // asks for unconditioned output.
  EFI_STATUS(EFIAPI *GetRNG)(EFI_RNG_PROTOCOL *This, const EFI_GUID *RNGAlgorithm, UINTN RNGValueLength,
                             UINT8 *RNGValue);
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 16);

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
  // These calls act on the range [BaseAddress, BaseAddress + Length), which UEFI requires to be
  // page-aligned.
  EFI_STATUS(EFIAPI *GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                          UINT64 Length, UINT64 *Attributes);
  // SetMemoryAttributes adds the given bits and ClearMemoryAttributes removes them; neither call
  // replaces the whole set.
  EFI_STATUS(EFIAPI *SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                          UINT64 Length, UINT64 Attributes);
  EFI_STATUS(EFIAPI *ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                            UINT64 Length, UINT64 Attributes);
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 24);

// Measured boot. The event records are packed: the firmware reads them byte
// for byte.
using TCG_PCRINDEX = UINT32;
using TCG_EVENTTYPE = UINT32;
using EFI_CC_MR_INDEX = UINT32;
// This is the event type whose data is a TCG_PCClientTaggedEvent.
inline constexpr TCG_EVENTTYPE EV_EVENT_TAG = 6;
inline constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;

#pragma pack(push, 1)
// HeaderSize counts this header alone: 4 + 2 + 4 + 4 = 14 bytes, with no padding because of the
// packing.
struct EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
};
// Size covers the whole record: the Size field, the 14-byte header, then the data. For example, 10
// bytes of data give Size 4 + 14 + 10 = 28. Event[1] only marks where data starts, so the record
// must be built in a larger buffer.
struct EFI_TCG2_EVENT {
  UINT32 Size;
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[1];
};
// These are the same bytes as EFI_TCG2_EVENT_HEADER, with a measurement register index (from
// MapPcrToMrIndex) in place of the PCR index.
struct EFI_CC_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  EFI_CC_MR_INDEX MrIndex;
  TCG_EVENTTYPE EventType;
};
struct EFI_CC_EVENT {
  UINT32 Size;
  EFI_CC_EVENT_HEADER Header;
  UINT8 Event[1];
};
// taggedEventDataSize bytes follow the 8-byte head, so the whole tagged event spans 8 +
// taggedEventDataSize bytes.
struct TCG_PCClientTaggedEvent {
  UINT32 taggedEventID;
  UINT32 taggedEventDataSize;
  UINT8 taggedEventData[1];
};
#pragma pack(pop)
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18);
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_CC_EVENT, Event) == 18);
static_assert(offsetof(TCG_PCClientTaggedEvent, taggedEventData) == 8);

using EFI_TCG2_EVENT_LOG_FORMAT = UINT32;
using EFI_CC_EVENT_LOG_FORMAT = UINT32;

// VOID * placeholders hold the uncalled slots so that GetEventLog sits at 8 and HashLogExtendEvent
// at 16. Seven 8-byte slots make 56 bytes.
struct EFI_TCG2_PROTOCOL {
  VOID *GetCapability;
  // This returns the addresses of the first and last entries of the log in the requested format.
  // *EventLogTruncated reports that the log ran out of room.
  EFI_STATUS(EFIAPI *GetEventLog)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                  BOOLEAN *EventLogTruncated);
  // It hashes DataToHashLen bytes at DataToHash, extends the PCR named in the event header, and
  // logs the event.
  EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                         UINT64 DataToHashLen, EFI_TCG2_EVENT *EfiTcgEvent);
  VOID *SubmitCommand;
  VOID *GetActivePcrBanks;
  VOID *SetActivePcrBanks;
  VOID *GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 16);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 56);

// Its first three slots match EFI_TCG2_PROTOCOL, so GetEventLog and HashLogExtendEvent sit at the
// same offsets in both protocols.
struct EFI_CC_MEASUREMENT_PROTOCOL {
  VOID *GetCapability;
  EFI_STATUS(EFIAPI *GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL *This, EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                  BOOLEAN *EventLogTruncated);
  EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT64 Flags,
                                         EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                         EFI_CC_EVENT *EfiCcEvent);
  // This turns a PCR index into the value that EFI_CC_EVENT_HEADER.MrIndex takes.
  EFI_STATUS(EFIAPI *MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *This, TCG_PCRINDEX PcrIndex,
                                      EFI_CC_MR_INDEX *MrIndex);
};
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent) == 16);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 24);

// PCI I/O. Widths 0-3 step the address and the buffer, the Fifo widths step
// only the buffer, the Fill widths step only the address.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  // The element size is 1 << (value & 3) bytes. For example, FifoUint32 is 6, and 6 & 3 = 2 gives
  // 4 bytes; FillUint64 is 11, and 11 & 3 = 3 gives 8 bytes.
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
  EfiPciIoWidthFifoUint8 = 4,
  EfiPciIoWidthFifoUint16 = 5,
  EfiPciIoWidthFifoUint32 = 6,
  EfiPciIoWidthFifoUint64 = 7,
  EfiPciIoWidthFillUint8 = 8,
  EfiPciIoWidthFillUint16 = 9,
  EfiPciIoWidthFillUint32 = 10,
  EfiPciIoWidthFillUint64 = 11,
  // Maximum values are bounds, not usable widths, operations or attribute operations.
  EfiPciIoWidthMaximum = 12,
};

enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
  // Read means the device reads host memory and Write means it writes to it. CommonBuffer memory
  // is shared both ways and comes from AllocateBuffer.
  EfiPciIoOperationBusMasterRead = 0,
  EfiPciIoOperationBusMasterWrite = 1,
  EfiPciIoOperationBusMasterCommonBuffer = 2,
  EfiPciIoOperationBusMasterRead64 = 3,
  EfiPciIoOperationBusMasterWrite64 = 4,
  EfiPciIoOperationBusMasterCommonBuffer64 = 5,
  EfiPciIoOperationMaximum = 6,
};

enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet = 0,
  EfiPciIoAttributeOperationSet = 1,
  EfiPciIoAttributeOperationEnable = 2,
  EfiPciIoAttributeOperationDisable = 3,
  EfiPciIoAttributeOperationSupported = 4,
  EfiPciIoAttributeOperationMaximum = 5,
};

// It is declared ahead so that the function-pointer types below can take it as This.
struct EFI_PCI_IO_PROTOCOL;

using EFI_PCI_IO_PROTOCOL_POLL_IO_MEM = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This,
                                                             EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                                             UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay,
                                                             UINT64 *Result);
using EFI_PCI_IO_PROTOCOL_IO_MEM = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                        UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer);
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                        UINT32 Offset, UINTN Count, VOID *Buffer);

// Count elements of Width size move between Buffer and the BAR selected by BarIndex, starting at
// Offset.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

// Here Offset lies in the device's PCI configuration space, and no BAR is involved.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  // The slots are 8 bytes each and the Mem, Io and Pci pairs 16 each: CopyMem lands at 64,
  // GetLocation at 112 and RomSize at 144, for 160 bytes in total.
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS(EFIAPI *CopyMem)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                              UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count);
  // *NumberOfBytes may come back smaller than requested. Each Map is paired with an Unmap of the
  // Mapping it returns.
  EFI_STATUS(EFIAPI *Map)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress,
                          UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping);
  EFI_STATUS(EFIAPI *Unmap)(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping);
  // The count is in 4 KiB pages, and the buffer goes back through FreeBuffer with the same page
  // count.
  EFI_STATUS(EFIAPI *AllocateBuffer)(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                     UINTN Pages, VOID **HostAddress, UINT64 Attributes);
  EFI_STATUS(EFIAPI *FreeBuffer)(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress);
  EFI_STATUS(EFIAPI *Flush)(EFI_PCI_IO_PROTOCOL *This);
  // These four numbers are the device's segment, bus, device and function.
  EFI_STATUS(EFIAPI *GetLocation)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
                                  UINTN *DeviceNumber, UINTN *FunctionNumber);
  // Operation selects get, set, enable, disable or query support, and *Result receives the bits
  // for get and for supported.
  EFI_STATUS(EFIAPI *Attributes)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                 UINT64 Attributes, UINT64 *Result);
  EFI_STATUS(EFIAPI *GetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex, UINT64 *Supports,
                                       VOID **Resources);
  EFI_STATUS(EFIAPI *SetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT64 Attributes, UINT8 BarIndex,
                                       UINT64 *Offset, UINT64 *Length);
  // RomSize bytes at RomImage hold a copy of the device's option ROM.
  UINT64 RomSize;
  VOID *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 16);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Io) == 32);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Read) == 48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Write) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 64);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 144);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 152);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);
