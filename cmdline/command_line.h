// The kernel command line: the image's UTF-16 load options turned into 8-bit
// UTF-8 text of at most MAX_COMMAND_LINE_BYTES bytes, with the system's own
// boot options applied.
#pragma once

#include "firmware/efi_protocols.h"

// The most bytes of the command line without its NUL; the option parser
// bounds its copy by the same number.
inline constexpr UINT32 MAX_COMMAND_LINE_BYTES = 2047;

// Measures the raw load options, converts them into the command line and
// applies the boot options. EFI_SUCCESS: *command_line holds a new
// EfiLoaderData pool block (possibly the empty text) that the caller frees.
// Failure: a message has been printed, *command_line is untouched and nothing
// is left to free; the status may be the parser copy's allocation warning.
[[nodiscard]] EFI_STATUS efi_prepare_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char **command_line);

// The load options as a new NUL-terminated UTF-8 pool block, cut in front of
// the last blank outside double quotes when longer than
// MAX_COMMAND_LINE_BYTES; null when the block cannot be allocated. Reads
// nothing outside the LoadOptionsSize bytes of the options.
char *efi_load_options_to_utf8(EFI_LOADED_IMAGE_PROTOCOL *loaded_image);
