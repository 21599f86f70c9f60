// The listing of a graphics device's modes ("video=efifb:list").
#pragma once

#include "firmware/efi_graphics.h"

// Prints every mode of the device (marking the current and the unusable
// ones) without a level, so it shows under "quiet" too; then waits up to ten
// seconds for a key. Switches nothing and returns the current mode number as
// read before anything was printed.
UINT32 print_mode_table(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol);
