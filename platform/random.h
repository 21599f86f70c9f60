// Firmware randomness for the kernel: random bytes on demand and the boot-seed
// configuration table.
#pragma once

#include "firmware/efi_types.h"

// {1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b}: the seed table for the kernel, and
// the vendor GUID of the "RandomSeed" variable.
inline constexpr EFI_GUID KARVO_BOOT_SEED_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

// Bytes asked from EFI_RNG_PROTOCOL for the seed table.
inline constexpr UINT32 BOOT_SEED_FRESH_BYTES = 32;
// Largest seed of an earlier table that is carried into the new one.
inline constexpr UINT32 BOOT_SEED_CARRY_LIMIT = 512;

// The seed table the kernel reads. The pool block may hold uncounted room
// after seed_data.
struct boot_seed_record {
  UINT32 seed_length;
  UINT8 seed_data[];
};
static_assert(offsetof(boot_seed_record, seed_length) == 0);
static_assert(offsetof(boot_seed_record, seed_data) == 4);
static_assert(sizeof(boot_seed_record) == 4);

// Fills size bytes at buffer from EFI_RNG_PROTOCOL's default algorithm.
// EFI_NOT_FOUND when the firmware has no RNG protocol; otherwise GetRNG's
// status. Prints nothing.
[[nodiscard]] EFI_STATUS efi_get_random_bytes(UINT64 size, void *buffer);

// Builds a boot_seed_record from fresh RNG bytes, the "RandomSeed" variable
// (deleted once read) and an earlier seed table of at most
// BOOT_SEED_CARRY_LIMIT bytes (wiped and freed once merged), and installs it
// under KARVO_BOOT_SEED_TABLE_GUID; the kernel owns it then. EFI_SUCCESS when
// a table was installed; otherwise the failing step's status, a warning, and
// nothing left behind (the earlier table untouched).
[[nodiscard]] EFI_STATUS efi_publish_boot_seed();
