// Device paths, files and file loaders: what the image needs to find the
// initial ramdisk on a loader's vendor path or on a UEFI file system.
#pragma once

#include <stddef.h>

#include "firmware/efi_system_table.h"

// A file ended (or gave nothing) before the bytes it promised.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EFI_ERROR_BIT | 31;

// {09576e91-6d3f-11d2-8e39-00a0c969723b}
inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// {4006c0c1-fcb3-403e-996d-4a6c8724e06d}
inline constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
// {05c99a21-c70f-4ad2-8a5f-35df3343f51e}
inline constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};
// {964e5b22-6459-11d2-8e39-00a0c969723b}
inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// {09576e92-6d3f-11d2-8e39-00a0c969723b}
inline constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// ---- Device path nodes ------------------------------------------------------------------------------

inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
// These are subtypes under MEDIA_DEVICE_PATH: a vendor node carries a GUID and a file-path node a
// UTF-16 name. A node of type END_DEVICE_PATH_TYPE with subtype END_ENTIRE_DEVICE_PATH_SUBTYPE
// closes the whole path.
inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

// Length as the node stores it (two bytes, little-endian, any alignment).
inline UINT16 device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL *node) {
  // The length counts the 4-byte header too. For example, Length bytes {0x14, 0x00} give 0x14 |
  // 0x00 << 8 = 20, exactly one VENDOR_DEVICE_PATH node.
  return static_cast<UINT16>(node->Length[0] | node->Length[1] << 8);
}

// This is a 4-byte header followed by the GUID, 20 bytes with no padding, so a lone vendor node
// has a stored length of 20.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);
static_assert(offsetof(VENDOR_DEVICE_PATH, Guid) == 4);

// Header, then the NUL-terminated path name (Length - 4 bytes).
struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // It is declared with one element only to fix the name's offset. The real name runs past the
  // struct, so sizeof tells nothing about a node's length.
  CHAR16 PathName[1];
};
static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == 4);

// ---- Protocols ---------------------------------------------------------------------------------------

struct EFI_LOAD_FILE2_PROTOCOL {
  // Under the UEFI contract, a *BufferSize that is too small makes the call report the size it
  // needs in *BufferSize instead of filling Buffer.
  EFI_STATUS(EFIAPI *LoadFile)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                               UINTN *BufferSize, VOID *Buffer);
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 8);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  // Both calls return a new device path from pool, which the caller releases with FreePool.
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDeviceNode)(const CHAR16 *TextDeviceNode);
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDevicePath)(const CHAR16 *TextDevicePath);
};
static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 16);
static_assert(offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) == 8);

// This is the only open mode defined here.
inline constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ULL;

// Slots that are never called stay as VOID * so that every later pointer keeps the offset the
// firmware uses.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes);
  EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *This);
  VOID *Delete;
  // *BufferSize goes in as the room in Buffer and comes back as the bytes read; a result of 0
  // means the position was at end of file.
  EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  VOID *Write;
  EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
  EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *This, UINT64 Position);
  // With EFI_FILE_INFO_ID this fills an EFI_FILE_INFO. A buffer that is too small gets the needed
  // size written back in *BufferSize.
  EFI_STATUS(EFIAPI *GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                              VOID *Buffer);
  VOID *SetInfo;
  VOID *Flush;
  // Revision 2.
  VOID *OpenEx;
  VOID *ReadEx;
  VOID *WriteEx;
  VOID *FlushEx;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 0x08);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 0x10);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 0x20);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetPosition) == 0x38);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 0x40);
// 0x78 is fifteen 8-byte slots: Revision, ten version-1 members and four Revision 2 members.
static_assert(sizeof(EFI_FILE_PROTOCOL) == 0x78);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  // *Root is the volume's root directory, and further files open relative to it through Open.
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);

// The layout adds up to 16 bytes: 2 + 5 + 1 pad + 4 + 2 + 1 + 1. Three of these fill bytes 24 to
// 71 of EFI_FILE_INFO, which puts Attribute at 72.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  int16_t TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// Size covers the whole record, FileName and its NUL included.
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  // The name is read through Size, not sizeof(EFI_FILE_INFO), which stops after the first
  // character plus padding.
  CHAR16 FileName[1];
};
// The name starts at 72 + 8 = 80 and spans Size - 80 bytes. For example, Size 96 leaves 16 bytes,
// which is 8 CHAR16 values: 7 characters and the NUL.
inline constexpr size_t EFI_FILE_INFO_NAME_OFFSET = 80;
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == EFI_FILE_INFO_NAME_OFFSET);
