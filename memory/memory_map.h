// The firmware's memory map, read into one pool block; optionally published
// to the kernel as a configuration table.
#pragma once

#include "firmware/efi_types.h"

// {800f683f-d08b-423a-a293-965c3c6fe2b4}: the final memory map for the kernel.
inline constexpr EFI_GUID KARVO_MEMORY_MAP_TABLE_GUID = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

// Descriptors of room added to the size the probe reports, for what the
// allocation and installation of the block add to the map.
inline constexpr UINT64 MEMORY_MAP_SPARE_DESCRIPTORS = 32;

// One pool block of 40 + BufferCapacity bytes; the kernel reads the installed
// record, so the layout is fixed.
struct memory_map_record {
  UINT64 MemoryMapSize;      // descriptor bytes GetMemoryMap wrote (room before the read)
  UINT64 DescriptorSize;     // stride between descriptors
  UINT32 DescriptorVersion;
  UINT32 Reserved;           // never written
  UINT64 MapKey;
  UINT64 BufferCapacity;     // bytes of descriptor room in the block
  UINT8 Descriptors[];       // DescriptorSize apart; use memory_map_descriptor()
};
static_assert(offsetof(memory_map_record, MemoryMapSize) == 0x00);
static_assert(offsetof(memory_map_record, DescriptorSize) == 0x08);
static_assert(offsetof(memory_map_record, DescriptorVersion) == 0x10);
static_assert(offsetof(memory_map_record, Reserved) == 0x14);
static_assert(offsetof(memory_map_record, MapKey) == 0x18);
static_assert(offsetof(memory_map_record, BufferCapacity) == 0x20);
static_assert(offsetof(memory_map_record, Descriptors) == 0x28);
static_assert(sizeof(memory_map_record) == 0x28);

// Number of whole descriptors in the record; 0 when the stride is smaller
// than a descriptor or would leave descriptors misaligned (a map that cannot
// be walked).
inline UINT64 memory_map_descriptor_count(const memory_map_record *record) {
  if (record->DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) return 0;
  if (record->DescriptorSize % alignof(EFI_MEMORY_DESCRIPTOR) != 0) return 0;
  UINT64 valid = record->MemoryMapSize < record->BufferCapacity ? record->MemoryMapSize : record->BufferCapacity;
  return valid / record->DescriptorSize;
}

// The index-th descriptor, DescriptorSize bytes apart.
inline EFI_MEMORY_DESCRIPTOR *memory_map_descriptor(memory_map_record *record, UINT64 index) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(record->Descriptors + index * record->DescriptorSize);
}

// Reads the memory map into a new pool block (EfiACPIReclaimMemory and
// installed under KARVO_MEMORY_MAP_TABLE_GUID when install, else EfiLoaderData).
// The caller owns the block from EFI_SUCCESS on; an installed block may be
// freed only after removing the table. On failure *record_out is not written
// and no block and no table remain. EFI_LOAD_ERROR when the size probe does
// not answer EFI_BUFFER_TOO_SMALL.
[[nodiscard]] EFI_STATUS efi_capture_memory_map(memory_map_record **record_out, bool install);
