// The initial ramdisk: found through an initrd loader (EFI_LOAD_FILE2_PROTOCOL
// on a fixed vendor media device path) or in the files that "initrd="
// options name, measured, and published to the kernel as a configuration
// table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "firmware/efi_file.h"
#include "firmware/efi_protocols.h"

// {5568e427-68fc-4f3d-ac74-ca555231cc68}: names both the loader's vendor
// device path and the table the kernel reads.
inline constexpr EFI_GUID KARVO_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// The table the kernel reads; the initrd itself lies in EfiLoaderData pages
// that start on a 64 KiB boundary.
struct initrd_table_record {
  uint64_t start_address;
  uint64_t byte_length;
};
static_assert(sizeof(initrd_table_record) == 16);
static_assert(offsetof(initrd_table_record, byte_length) == 8);

// The loader's device path: one vendor media node, then the end node.
struct initrd_loader_device_path {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_loader_device_path) == 24);
static_assert(offsetof(initrd_loader_device_path, end) == 20);

extern constinit const initrd_loader_device_path initrd_loader_vendor_path;

// Loads the initrd from the loader on initrd_loader_vendor_path into pages
// below limit. EFI_SUCCESS: record describes it (the caller owns the pages).
// EFI_NOT_FOUND (or HandleProtocol's or the claim's status): no loader or no
// room. EFI_LOAD_ERROR: the loader failed. On failure nothing is held.
[[nodiscard]] EFI_STATUS efi_fetch_initrd_from_loader(initrd_table_record *record, uint64_t limit);

// Finds the initrd (loader first, else "initrd=" files of image, which may
// be null), measures it into PCR 9 and installs its table. EFI_SUCCESS also
// when there is none; *out (when out is not null) is the installed record.
// Any other status: an error was printed and no table or pages remain.
EFI_STATUS efi_publish_initrd_table(EFI_LOADED_IMAGE_PROTOCOL *image, uint64_t soft_limit, uint64_t hard_limit,
                                    initrd_table_record **out);
