// Waiting for one key stroke on the firmware console input, with a time-out.
#pragma once

#include <stdint.h>

#include "firmware/efi_system_table.h"

// Waits up to `microseconds` for a key and reads it into *key. Returns
// EFI_SUCCESS with the key, EFI_TIMEOUT when the time ran out (key untouched),
// EFI_UNSUPPORTED when there is no console input or boot services are gone,
// EFI_INVALID_PARAMETER for a null key, or the failing firmware status. The
// timer event is closed on every path.
[[nodiscard]] EFI_STATUS efi_read_key_timed(uint64_t microseconds, EFI_INPUT_KEY *key);
