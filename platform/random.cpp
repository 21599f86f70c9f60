/*
 * Gathers randomness from the firmware. efi_get_random_bytes fills a caller's buffer from the RNG
 * protocol. efi_publish_boot_seed joins fresh RNG bytes, the "RandomSeed" variable's contents and
 * a small earlier seed table into one pool block, which it installs as a configuration table. It
 * sizes the block from the variable's reported size, then fills it source by source. An offset
 * counts only the bytes that really arrived. The block is wiped and freed unless the install
 * succeeds.
 */
#include "platform/random.h"

#include "console/log.h"
#include "firmware/efi_protocols.h"
#include "firmware/efi_system_table.h"
#include "lib/pool.h"
#include "lib/string.h"
#include "memory/vendor_table.h"

namespace {

constexpr CHAR16 RANDOM_SEED_VARIABLE[] = u"RandomSeed";
// Seeds of 2 GiB or more are not plausible; such a block size is made to fail.
constexpr UINT64 BOOT_SEED_MAX_BYTES = 1ULL << 31;

// The RNG protocol, or null. A firmware that reports success without an
// instance is treated as having none.
EFI_STATUS locate_rng(EFI_RNG_PROTOCOL **rng) {
  void *interface = nullptr;
  EFI_STATUS status =
      firmware_system_table->BootServices->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface);
  if (status == EFI_SUCCESS && interface == nullptr) status = EFI_NOT_FOUND;
  *rng = status == EFI_SUCCESS ? static_cast<EFI_RNG_PROTOCOL *>(interface) : nullptr;
  return status;
}

// Header plus all three sources. Any overflow, or a sum of 2 GiB or more, returns UINT64_MAX so
// that the allocation fails. For example, 32 fresh, 0 variable and 64 carried bytes give 4 + 96 =
// 100.
UINT64 seed_block_bytes(UINT64 fresh, UINT64 variable_bytes, UINT64 carried) {
  UINT64 sum = 0;
  if (__builtin_add_overflow(fresh, variable_bytes, &sum) || __builtin_add_overflow(sum, carried, &sum) ||
      sum >= BOOT_SEED_MAX_BYTES) {
    return UINT64_MAX;
  }
  return sizeof(boot_seed_record) + sum;
}

void warn_retaining_earlier_seed(bool earlier_found) {
  if (earlier_found) log_printf(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace

EFI_STATUS efi_get_random_bytes(UINT64 size, void *buffer) {
  EFI_RNG_PROTOCOL *rng = nullptr;
  EFI_STATUS status = locate_rng(&rng);
  if (status != EFI_SUCCESS) return status;
  return rng->GetRNG(rng, nullptr, size, static_cast<UINT8 *>(buffer));
}

EFI_STATUS efi_publish_boot_seed() {
  EFI_RNG_PROTOCOL *rng = nullptr;
  const EFI_STATUS locate_status = locate_rng(&rng);
  // fresh is nonzero only when the protocol was found.
  const UINT64 fresh = rng != nullptr ? BOOT_SEED_FRESH_BYTES : 0;

  // Only the size matters here: a missing variable leaves it 0.
  UINTN variable_bytes = 0;
  (void)firmware_system_table->RuntimeServices->GetVariable(RANDOM_SEED_VARIABLE, &KARVO_BOOT_SEED_TABLE_GUID,
                                                            nullptr, &variable_bytes, nullptr);
  // No source at all: fresh being 0 means locate_rng failed, so its status reaches the caller.
  if (fresh == 0 && variable_bytes == 0) return locate_status;

  auto *earlier = static_cast<boot_seed_record *>(efi_lookup_vendor_table(KARVO_BOOT_SEED_TABLE_GUID));
  // An earlier seed over BOOT_SEED_CARRY_LIMIT is not carried at all, so that table is neither
  // copied nor freed.
  const UINT64 carried =
      earlier != nullptr && earlier->seed_length <= BOOT_SEED_CARRY_LIMIT ? earlier->seed_length : 0;

  const UINT64 block_bytes = seed_block_bytes(fresh, variable_bytes, carried);
  void *block = nullptr;
  EFI_STATUS status = efi_allocate_pool(EfiACPIReclaimMemory, block_bytes, &block);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    warn_retaining_earlier_seed(earlier != nullptr);
    return status;
  }
  auto *seed = static_cast<boot_seed_record *>(block);

  // Status of the last source that failed; what the caller learns when no
  // source delivered.
  EFI_STATUS source_status = EFI_NOT_FOUND;
  UINT64 offset = 0;

  if (rng != nullptr) {
    status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, BOOT_SEED_FRESH_BYTES, seed->seed_data);
    // A firmware without the raw algorithm falls back to its default one.
    if (status == EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, BOOT_SEED_FRESH_BYTES, seed->seed_data);
    if (status == EFI_SUCCESS) {
      // On failure offset stays 0, so the variable's bytes land at the start of seed_data.
      offset = BOOT_SEED_FRESH_BYTES;
    } else {
      source_status = status;
    }
  }

  if (variable_bytes != 0) {
    UINT8 *room = seed->seed_data + offset;
    UINTN read_bytes = variable_bytes;
    status = firmware_system_table->RuntimeServices->GetVariable(RANDOM_SEED_VARIABLE, &KARVO_BOOT_SEED_TABLE_GUID,
                                                                 nullptr, &read_bytes, room);
    // A seed that stays in the variable would be handed out again next
    // boot, so it is used only once the deletion succeeded.
    if (status == EFI_SUCCESS) {
      status = firmware_system_table->RuntimeServices->SetVariable(RANDOM_SEED_VARIABLE, &KARVO_BOOT_SEED_TABLE_GUID,
                                                                   0, 0, nullptr);
    }
    if (status == EFI_SUCCESS) {
      // A variable that shrank between the two calls adds only what was written. One that grew
      // makes GetVariable report a too-small buffer and takes the else branch.
      offset += read_bytes < variable_bytes ? read_bytes : variable_bytes;
    } else {
      source_status = status;
      // Wiped on a failed read and on a failed deletion alike, so no part of an undeleted seed is
      // published.
      mem_zero_explicit(room, variable_bytes);
    }
  }

  // Carried bytes alone never make a table; at least one new source must have delivered.
  if (offset != 0) {
    if (carried != 0) {
      mem_copy(seed->seed_data + offset, earlier->seed_data, carried);
      offset += carried;
    }
    // Fits: the size check kept the total below 2 GiB.
    seed->seed_length = static_cast<UINT32>(offset);
    status = firmware_system_table->BootServices->InstallConfigurationTable(&KARVO_BOOT_SEED_TABLE_GUID, seed);
    if (status == EFI_SUCCESS) {
      if (carried != 0) {
        // The earlier table is wiped and freed only after the new one is installed.
        mem_zero_explicit(earlier->seed_data, carried);
        (void)firmware_system_table->BootServices->FreePool(earlier);
      }
      return EFI_SUCCESS;
    }
    source_status = status;
  }

  // Reached when no source delivered or the install failed; any partial seed is wiped before
  // freeing.
  mem_zero_explicit(seed, block_bytes);
  (void)firmware_system_table->BootServices->FreePool(seed);
  log_printf(LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  warn_retaining_earlier_seed(earlier != nullptr);
  return source_status;
}
