// The system's own boot options, read from the kernel command line, and the
// flags they leave for the rest of the boot.
#pragma once

#include <stdint.h>

#include "firmware/efi_types.h"
// boot_option_flags and avoid_specific_purpose_memory, which the options set.
#include "lib/boot_flags.h"

// Reads the system's options from a NUL-terminated command line (null allowed:
// nothing happens). Works on a private pool copy of at most
// MAX_COMMAND_LINE_BYTES bytes and never writes into the text. Sets
// boot_option_flags and severity_threshold and hands "video=efifb:" requests to
// the graphics grammar. Returns EFI_SUCCESS, or AllocatePool's status when the
// copy cannot be had, a warning included (then nothing has changed and nothing
// is held). Prints nothing.
[[nodiscard]] EFI_STATUS efi_apply_boot_options(const char *command_line);
