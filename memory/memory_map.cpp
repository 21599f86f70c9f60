/*
 * Captures the firmware's memory map into one pool block: a memory_map_record header followed by
 * room for descriptors. A first GetMemoryMap call without a buffer reports the size needed. The
 * block then adds MEMORY_MAP_SPARE_DESCRIPTORS descriptors of slack, for growth of the map between
 * that probe and the real read. With install, the block is published as a configuration table
 * before the read, and every failure after that withdraws the table and frees the block.
 */
#include "memory/memory_map.h"

#include "firmware/efi_system_table.h"
#include "lib/pool.h"

EFI_STATUS efi_capture_memory_map(memory_map_record **record_out, bool install) {
  // EfiACPIReclaimMemory is not reclaimed at ExitBootServices, so an installed table stays
  // readable after the exit.
  const EFI_MEMORY_TYPE pool_type = install ? EfiACPIReclaimMemory : EfiLoaderData;

  UINTN probe_size = 0;
  UINTN probe_key = 0;
  UINTN probe_descriptor_size = 0;
  UINT32 probe_version = 0;
  EFI_STATUS status = firmware_system_table->BootServices->GetMemoryMap(&probe_size, nullptr, &probe_key,
                                                                        &probe_descriptor_size, &probe_version);
  // Any other answer, success included, becomes EFI_LOAD_ERROR; the firmware's status is not
  // passed on.
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;

  // A probe whose sizes overflow the block's arithmetic is as unusable as
  // one that did not answer properly.
  UINT64 spare = 0;
  UINT64 capacity = 0;
  UINT64 block_bytes = 0;
  // With descriptor size 48 and a probe of 4800 bytes, capacity is 4800 + 48 ×
  // MEMORY_MAP_SPARE_DESCRIPTORS, and the block also holds the header.
  if (__builtin_mul_overflow(probe_descriptor_size, MEMORY_MAP_SPARE_DESCRIPTORS, &spare) ||
      __builtin_add_overflow(probe_size, spare, &capacity) ||
      __builtin_add_overflow(capacity, sizeof(memory_map_record), &block_bytes)) {
    return EFI_LOAD_ERROR;
  }

  void *block = nullptr;
  status = efi_allocate_pool(pool_type, block_bytes, &block);
  if (status != EFI_SUCCESS) return status;
  auto *record = static_cast<memory_map_record *>(block);

  // Installed before the read, so the key in the record already reflects
  // whatever the installation changed in the map.
  if (install) {
    status = firmware_system_table->BootServices->InstallConfigurationTable(&KARVO_MEMORY_MAP_TABLE_GUID, record);
    if (status != EFI_SUCCESS) {
      (void)firmware_system_table->BootServices->FreePool(record);
      return status;
    }
  }

  // MemoryMapSize goes in as the room and comes back as the bytes written; BufferCapacity keeps
  // the room.
  record->MemoryMapSize = capacity;
  record->BufferCapacity = capacity;
  status = firmware_system_table->BootServices->GetMemoryMap(
      &record->MemoryMapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(record->Descriptors), &record->MapKey,
      &record->DescriptorSize, &record->DescriptorVersion);
  if (status != EFI_SUCCESS) {
    // Installing null removes the table entry, so no table points at the freed block.
    if (install) (void)firmware_system_table->BootServices->InstallConfigurationTable(&KARVO_MEMORY_MAP_TABLE_GUID, nullptr);
    (void)firmware_system_table->BootServices->FreePool(record);
    return status;
  }

  *record_out = record;
  // The caller now owns the block; on every failure *record_out was left untouched.
  return EFI_SUCCESS;
}
