#include "bootfiles/files.h"

#include "console/format.h"
#include "console/log.h"
#include "firmware/efi_system_table.h"
#include "lib/fallback_command_line.h"
#include "lib/string.h"
#include "lib/utf16.h"
#include "memory/pages.h"

constinit EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *text_path_protocol_cache = nullptr;

namespace {

constexpr uint32_t FILE_NAME_MAX_UNITS = FILE_NAME_UNITS - 1;

CHAR16 *file_name_of(EFI_FILE_INFO *record) {
  return reinterpret_cast<CHAR16 *>(reinterpret_cast<UINT8 *>(record) + EFI_FILE_INFO_NAME_OFFSET);
}

bool ends_name(uint16_t unit) { return unit == 0x0000 || unit == 0x0020 || unit == 0x000a; }
bool is_separator(uint16_t unit) { return unit == u'/' || unit == u'\\'; }

// The load options as the scan sees them.
struct options_text {
  const void *units;
  uint32_t count;
};

options_text scanned_options(const EFI_LOADED_IMAGE_PROTOCOL *image) {
  const void *options = image->LoadOptions;
  uint32_t options_size = image->LoadOptionsSize;
  load_options_platform_hook(&options, &options_size);
  const uint32_t count = options == nullptr ? 0 : options_size / static_cast<uint32_t>(UTF16_UNIT_BYTES);
  // The fallback names no file; it is scanned all the same.
  if (count == 0) return {FALLBACK_COMMAND_LINE_UTF16.units, FALLBACK_COMMAND_LINE_UNITS};
  return {options, count};
}

// First position at or after from where the option stands with at least one
// unit after it, or count when there is none.
uint32_t find_option(const options_text &text, uint32_t from, const CHAR16 *option, uint32_t option_units) {
  const auto *bytes = static_cast<const UINT8 *>(text.units);
  for (uint32_t p = from; static_cast<uint64_t>(p) + option_units < text.count; ++p) {
    if (mem_compare(bytes + static_cast<size_t>(p) * UTF16_UNIT_BYTES, option, option_units * UTF16_UNIT_BYTES) == 0)
      return p;
  }
  return text.count;
}

// Copies the name that starts at position (after the option) into name and
// returns the position after the last unit consumed.
uint32_t copy_name(const options_text &text, uint32_t position, CHAR16 *name) {
  while (position < text.count && is_separator(utf16_unit_at(text.units, position))) ++position;
  uint32_t length = 0;
  while (position < text.count && length < FILE_NAME_MAX_UNITS) {
    const uint16_t unit = utf16_unit_at(text.units, position++);
    if (ends_name(unit)) break;
    name[length++] = unit;
  }
  name[length] = 0;
  return position;
}

void close_file(EFI_FILE_PROTOCOL *file) {
  if (file != nullptr) (void)file->Close(file);
}

// The block the files are joined in, and what was claimed for it.
struct joined_block {
  uint64_t base = 0;
  uint64_t total = 0;
  uint64_t claimed = 0;
};

EFI_STATUS claim_below_limits(uint64_t bytes, uint64_t soft_limit, uint64_t hard_limit, uint64_t *address) {
  if (soft_limit < hard_limit) {
    const EFI_STATUS status = efi_claim_pages(bytes, address, soft_limit);
    if (status != EFI_OUT_OF_RESOURCES) return status;
  }
  return efi_claim_pages(bytes, address, hard_limit);
}

// Makes room for size more bytes behind the total, moving what is loaded
// into a new block when the old one's last 64 KiB granule cannot take them.
EFI_STATUS grow_block(joined_block &block, uint64_t size, uint64_t soft_limit, uint64_t hard_limit) {
  const uint64_t wanted = block.total + size;
  if (round_up_to_granule(wanted) <= round_up_to_granule(block.total)) return EFI_SUCCESS;
  uint64_t address = 0;
  const EFI_STATUS status = claim_below_limits(wanted, soft_limit, hard_limit, &address);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
    return status;
  }
  if (block.base != 0) {
    mem_copy(reinterpret_cast<void *>(address), reinterpret_cast<const void *>(block.base), block.total);
    efi_release_pages(block.claimed, block.base);
  }
  block.base = address;
  block.claimed = wanted;
  return EFI_SUCCESS;
}

// Reads size bytes of file to the end of the block. A Read that gives
// nothing (or more than asked) before the end is a failure: a file that
// shrank, or a size the file system cannot deliver, must not loop forever.
EFI_STATUS read_into_block(EFI_FILE_PROTOCOL *file, const joined_block &block, uint64_t size) {
  auto *destination = reinterpret_cast<UINT8 *>(block.base + block.total);
  uint64_t remaining = size;
  while (remaining != 0) {
    UINTN count = remaining;
    EFI_STATUS status = file->Read(file, &count, destination);
    if (status == EFI_SUCCESS && count == 0) status = EFI_END_OF_FILE;
    if (status == EFI_SUCCESS && count > remaining) status = EFI_BAD_BUFFER_SIZE;
    if (status != EFI_SUCCESS) {
      log_printf(LOG_ERROR "ERROR: Failed to read file\n");
      return status;
    }
    destination += count;
    remaining -= count;
  }
  return EFI_SUCCESS;
}

EFI_STATUS open_own_volume(const EFI_LOADED_IMAGE_PROTOCOL *image, EFI_FILE_PROTOCOL **volume) {
  void *interface = nullptr;
  EFI_STATUS status = firmware_system_table->BootServices->HandleProtocol(
      image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  auto *fs_proto = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
  status = fs_proto->OpenVolume(fs_proto, volume);
  if (status != EFI_SUCCESS) log_printf(LOG_ERROR "ERROR: Failed to open volume\n");
  return status;
}

// Opens the file that record's FileName names, adds its bytes to the block
// and closes what it opened.
EFI_STATUS load_named_file(EFI_LOADED_IMAGE_PROTOCOL *image, EFI_FILE_INFO *record, joined_block &block,
                           uint64_t soft_limit, uint64_t hard_limit) {
  EFI_FILE_PROTOCOL *volume = nullptr;
  EFI_STATUS status = efi_resolve_text_path_volume(&volume, record);
  if (status == EFI_UNSUPPORTED || status == EFI_NOT_FOUND) status = open_own_volume(image, &volume);
  if (status != EFI_SUCCESS) return status;

  CHAR16 *name = file_name_of(record);
  for (size_t i = 0; name[i] != 0; ++i) {
    if (name[i] == u'/') name[i] = u'\\';
  }

  EFI_FILE_PROTOCOL *file = nullptr;
  status = volume->Open(volume, &file, name, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to open file: %ls\n", wide_text_argument(name));
    close_file(volume);
    return status;
  }

  UINTN info_size = FILE_INFO_RECORD_BYTES;
  status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, record);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to get file info\n");
  } else {
    const uint64_t size = record->FileSize;
    // Sizes come from the file system: bound them before adding, so that a
    // bogus FileSize cannot wrap the total.
    const uint64_t room = (hard_limit < ALLOCATION_CEILING ? hard_limit : ALLOCATION_CEILING) + 1;
    if (size > room || block.total > room - size) {
      log_printf(LOG_ERROR "ERROR: Files too large to load: %llu bytes more after %llu\n",
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(block.total));
      status = EFI_BAD_BUFFER_SIZE;
    } else if (size != 0) {
      status = grow_block(block, size, soft_limit, hard_limit);
      if (status == EFI_SUCCESS) status = read_into_block(file, block, size);
    }
    if (status == EFI_SUCCESS) block.total += size;
  }
  close_file(file);
  close_file(volume);
  return status;
}

}  // namespace

void load_options_platform_hook(const void **options, uint32_t *options_size) {
  (void)options;
  (void)options_size;
}

EFI_STATUS efi_resolve_text_path_volume(EFI_FILE_PROTOCOL **volume, EFI_FILE_INFO *record) {
  EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
  if (text_path_protocol_cache == nullptr) {
    void *interface = nullptr;
    if (boot->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS ||
        interface == nullptr)
      return EFI_UNSUPPORTED;
    text_path_protocol_cache = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *>(interface);
  }

  CHAR16 *name = file_name_of(record);
  // The path is the firmware's pool: every way out below gives it back.
  EFI_DEVICE_PATH_PROTOCOL *path = text_path_protocol_cache->ConvertTextToDevicePath(name);
  if (path == nullptr) return EFI_NOT_FOUND;

  EFI_DEVICE_PATH_PROTOCOL *cursor = path;
  EFI_HANDLE handle = nullptr;
  void *interface = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  if (boot->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &cursor, &handle) != EFI_SUCCESS ||
      boot->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface) != EFI_SUCCESS) {
    status = EFI_NOT_FOUND;
  } else if (cursor->Type != MEDIA_DEVICE_PATH || cursor->SubType != MEDIA_FILEPATH_DP) {
    log_printf(LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", cursor->Type, cursor->SubType);
    status = EFI_LOAD_ERROR;
  } else if (device_path_node_length(cursor) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    // A node shorter than its own header has no path to copy.
    log_printf(LOG_WARNING "WARNING: Malformed file path node: length %u\n", device_path_node_length(cursor));
    status = EFI_LOAD_ERROR;
  } else {
    size_t bytes = device_path_node_length(cursor) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
    if (bytes > FILE_NAME_UNITS * sizeof(CHAR16)) bytes = FILE_NAME_UNITS * sizeof(CHAR16);
    mem_copy(name, reinterpret_cast<const UINT8 *>(cursor) + sizeof(EFI_DEVICE_PATH_PROTOCOL), bytes);
    // The name ends within its room even when the node's own NUL is missing
    // or lies beyond it.
    const size_t end = bytes / sizeof(CHAR16);
    name[end < FILE_NAME_UNITS ? end : FILE_NAME_MAX_UNITS] = 0;
  }
  (void)boot->FreePool(path);
  if (status != EFI_SUCCESS) return status;

  auto *protocol = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
  status = protocol->OpenVolume(protocol, volume);
  if (status != EFI_SUCCESS) log_printf(LOG_ERROR "ERROR: Failed to open volume\n");
  return status;
}

EFI_STATUS efi_read_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option,
                                          int32_t option_bytes, uint64_t soft_limit, uint64_t hard_limit,
                                          uint64_t *base, uint64_t *size) {
  if (base == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  const options_text text = scanned_options(image);
  // An empty option would match everywhere; it names nothing.
  const uint32_t option_units = option_bytes > 1 ? static_cast<uint32_t>(option_bytes) / 2 : 0;

  // Zeroed, so a GetInfo that reports success without writing leaves sizes of 0.
  alignas(8) UINT8 record_bytes[FILE_INFO_RECORD_BYTES] = {};
  auto *record = reinterpret_cast<EFI_FILE_INFO *>(record_bytes);
  joined_block block;
  uint32_t position = 0;
  while (option_units != 0) {
    const uint32_t found = find_option(text, position, option, option_units);
    if (found >= text.count) break;
    position = copy_name(text, found + option_units, file_name_of(record));
    const EFI_STATUS status = load_named_file(image, record, block, soft_limit, hard_limit);
    if (status != EFI_SUCCESS) {
      if (block.base != 0) efi_release_pages(block.claimed, block.base);
      return status;
    }
  }
  *base = block.base;
  *size = block.total;
  return block.total != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}
