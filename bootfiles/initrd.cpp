/*
 * Finds the initial ramdisk, measures it and publishes its address and length to the kernel as a
 * configuration table. A loader on the vendor device path below is asked first through LoadFile2,
 * and only when no such path exists are the files named by "initrd=" options read. The byte count
 * the pages were claimed for is kept apart from the data length, so each failure after loading can
 * give the pages back.
 */
#include "bootfiles/initrd.h"

#include "bootfiles/files.h"
#include "bootfiles/measure.h"
#include "console/log.h"
#include "firmware/efi_system_table.h"
#include "lib/boot_flags.h"
#include "lib/pool.h"
#include "memory/pages.h"

// Length is little-endian: 20 bytes for the vendor node (a 4-byte header and a 16-byte GUID), 4
// for the end node.
constinit const initrd_loader_device_path initrd_loader_vendor_path = {
    .vendor = {.Header = {.Type = MEDIA_DEVICE_PATH, .SubType = MEDIA_VENDOR_DP, .Length = {20, 0}},
               .Guid = KARVO_EFI_INITRD_MEDIA_GUID},
    .end = {.Type = END_DEVICE_PATH_TYPE, .SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE, .Length = {4, 0}},
};

namespace {

constinit const CHAR16 INITRD_OPTION[] = u"initrd=";
// Bytes of the UTF-16 option name without its NUL: 7 units of 2 bytes.
constexpr int32_t INITRD_OPTION_BYTES = 14;
static_assert(sizeof(INITRD_OPTION) == INITRD_OPTION_BYTES + sizeof(CHAR16));

// As efi_fetch_initrd_from_loader; *claimed is the byte count the pages were
// claimed for, which a loader that delivers fewer bytes than it announced
// does not change.
EFI_STATUS fetch_from_loader(initrd_table_record *record, uint64_t limit, uint64_t *claimed) {
  EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
  // LocateDevicePath only moves the cursor; the path itself stays read-only.
  auto *cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_loader_vendor_path.vendor.Header);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = boot->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &cursor, &handle);
  if (status != EFI_SUCCESS) return status;
  void *interface = nullptr;
  status = boot->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
  if (status != EFI_SUCCESS) return status;
  auto *loader = static_cast<EFI_LOAD_FILE2_PROTOCOL *>(interface);

  UINTN length = 0;
  // With a null buffer and zero length the loader must answer EFI_BUFFER_TOO_SMALL and store the
  // size it needs; any other answer, success included, counts as a load error.
  if (loader->LoadFile(loader, cursor, 0, &length, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  const uint64_t announced = length;
  status = efi_claim_pages(announced, &record->start_address, limit);
  if (status != EFI_SUCCESS) return status;
  // length, still the announced size, tells the loader how big the buffer is; on return it holds
  // the bytes delivered.
  status = loader->LoadFile(loader, cursor, 0, &length, reinterpret_cast<void *>(record->start_address));
  // A loader claiming more bytes than the buffer it was given holds is
  // not believed.
  if (status != EFI_SUCCESS || length > announced) {
    efi_release_pages(announced, record->start_address);
    return EFI_LOAD_ERROR;
  }
  record->byte_length = length;
  *claimed = announced;
  return EFI_SUCCESS;
}

EFI_STATUS report_failure(EFI_STATUS status) {
  log_printf(LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
  return status;
}

}  // namespace

EFI_STATUS efi_fetch_initrd_from_loader(initrd_table_record *record, uint64_t limit) {
  uint64_t claimed = 0;
  return fetch_from_loader(record, limit, &claimed);
}

EFI_STATUS efi_publish_initrd_table(EFI_LOADED_IMAGE_PROTOCOL *image, uint64_t soft_limit, uint64_t hard_limit,
                                    initrd_table_record **out) {
  if (boot_option_flags.noinitrd) return EFI_SUCCESS;

  initrd_table_record record = {};
  uint64_t claimed = 0;
  // The loader path is bounded by hard_limit only; soft_limit applies just to the option files.
  EFI_STATUS status = fetch_from_loader(&record, hard_limit, &claimed);
  if (status == EFI_SUCCESS) {
    log_printf(LOG_INFO "Loaded initrd from KARVO_EFI_INITRD_MEDIA_GUID device path\n");
  } else if (status != EFI_NOT_FOUND) {
    return report_failure(status);
  } else {
    // Only EFI_NOT_FOUND falls back to the options, and without an image there are none to read.
    if (image == nullptr) return EFI_SUCCESS;
    status = efi_read_files_named_by_option(image, INITRD_OPTION, INITRD_OPTION_BYTES, soft_limit, hard_limit,
                                            &record.start_address, &record.byte_length);
    // These two statuses count as no initrd: nothing is published and success is returned.
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
    if (status != EFI_SUCCESS) return report_failure(status);
    log_printf(LOG_INFO "Loaded initrd from command line option\n");
    claimed = record.byte_length;
  }

  // Empty data is not measured, and a failed measurement does not stop publishing.
  if (record.byte_length != 0 &&
      efi_measure_into_pcr(record.start_address, record.byte_length, MEASURED_EVENT_INITRD) == EFI_SUCCESS) {
    log_printf(LOG_INFO "Measured initrd data into PCR 9\n");
  }

  EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
  void *block = nullptr;
  // The table must outlive this function, so the stack record is copied into pool memory that the
  // installed table points at.
  status = efi_allocate_pool(EfiLoaderData, sizeof(initrd_table_record), &block);
  if (status != EFI_SUCCESS) {
    efi_release_pages(claimed, record.start_address);
    return report_failure(status);
  }
  auto *table = static_cast<initrd_table_record *>(block);
  *table = record;
  status = boot->InstallConfigurationTable(&KARVO_EFI_INITRD_MEDIA_GUID, table);
  if (status != EFI_SUCCESS) {
    (void)boot->FreePool(table);
    efi_release_pages(claimed, record.start_address);
    return report_failure(status);
  }
  if (out != nullptr) *out = table;
  return EFI_SUCCESS;
}
