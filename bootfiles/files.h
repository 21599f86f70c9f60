// Files named in the load options ("initrd=" and the like): every occurrence
// of an option names one file, read from a UEFI file system; all of them are
// joined, back to back, into one block of pages.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "firmware/efi_file.h"
#include "firmware/efi_protocols.h"

// Room for a file name of 255 units and its NUL.
inline constexpr size_t FILE_NAME_UNITS = 256;
// The working file-information record: EFI_FILE_INFO with FileName room for
// FILE_NAME_UNITS units.
inline constexpr size_t FILE_INFO_RECORD_BYTES = EFI_FILE_INFO_NAME_OFFSET + FILE_NAME_UNITS * sizeof(CHAR16);
static_assert(FILE_INFO_RECORD_BYTES == 592);

// Found by the first successful lookup and kept for later names and calls.
extern constinit EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *text_path_protocol_cache;

// Reads every file that an occurrence of option (option_bytes bytes of
// UTF-16, no NUL) names in the image's load options into one block of
// EfiLoaderData pages below the limits (soft first when it is lower, then
// hard). EFI_SUCCESS: *base and *size describe the block (the caller owns
// it; release with efi_release_pages and *size). EFI_NOT_READY: nothing was
// loaded, *base and *size are 0. EFI_INVALID_PARAMETER: base or size null.
// Any other status: a file failed, its message was printed, nothing is held
// and *base and *size are not written.
[[nodiscard]] EFI_STATUS efi_read_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option,
                                                        int32_t option_bytes, uint64_t soft_limit,
                                                        uint64_t hard_limit, uint64_t *base, uint64_t *size);

// Reads the name in record's FileName as a device-path text: EFI_SUCCESS
// with *volume the opened root of the file system its device part names and
// FileName the path after it; EFI_UNSUPPORTED without the text protocol;
// EFI_NOT_FOUND when it names no file system; EFI_LOAD_ERROR when no file
// path follows (after a warning); otherwise the status of OpenVolume.
[[nodiscard]] EFI_STATUS efi_resolve_text_path_volume(EFI_FILE_PROTOCOL **volume, EFI_FILE_INFO *record);

// Where a platform may replace the raw load options before they are scanned;
// this one leaves them as they are.
void load_options_platform_hook(const void **options, uint32_t *options_size);
