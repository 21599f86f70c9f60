#include "cmdline/options.h"

#include "cmdline/command_line.h"
#include "cmdline/tokenizer.h"
#include "console/log.h"
#include "graphics/video_request.h"
#include "lib/string.h"

namespace {
bool text_equal(const char *a, const char *b) { return text_compare(a, b) == 0; }

// The items of an "efi" value, each tested whole.
void apply_efi_items(const char *list) {
  boot_option_flags.nochunk = comma_list_has_word(list, "nochunk") ? 1 : 0;
  boot_option_flags.novamap = comma_list_has_word(list, "novamap") ? 1 : 0;
  boot_option_flags.nosoftreserve = comma_list_has_word(list, "nosoftreserve") ? 1 : 0;
  if (comma_list_has_word(list, "disable_early_pci_dma")) boot_option_flags.disable_early_pci_dma = 1;
  if (comma_list_has_word(list, "no_disable_early_pci_dma")) boot_option_flags.disable_early_pci_dma = 0;
  if (comma_list_has_word(list, "debug")) severity_threshold = SEVERITY_THRESHOLD_DEBUG;
}

// Acts on one argument; false when option parsing must stop ("--").
bool apply_argument(const char *name, const char *value) {
  if (value == nullptr && text_equal(name, "--")) return false;
  if (text_equal(name, "nokaslr")) {
    boot_option_flags.nokaslr = 1;
  } else if (text_equal(name, "quiet")) {
    severity_threshold = SEVERITY_THRESHOLD_QUIET;
  } else if (text_equal(name, "noinitrd")) {
    boot_option_flags.noinitrd = 1;
  } else if (text_equal(name, "efi")) {
    if (value != nullptr) apply_efi_items(value);
  } else if (text_equal(name, "video")) {
    if (value != nullptr && text_starts_with(value, "efifb:")) read_efifb_items(value + 6);
  }
  return true;
}
}  // namespace

EFI_STATUS efi_apply_boot_options(const char *command_line) {
  if (command_line == nullptr) return EFI_SUCCESS;

  const size_t length = text_length_bounded(command_line, MAX_COMMAND_LINE_BYTES);
  void *block = nullptr;
  const EFI_STATUS status = firmware_system_table->BootServices->AllocatePool(EfiLoaderData, length + 1, &block);
  if (EFI_ERROR(status)) return status;

  // The tokenizer writes into the text; the caller's command line must reach
  // the kernel unchanged.
  char *copy = static_cast<char *>(block);
  mem_copy(copy, command_line, length);
  copy[length] = '\0';

  char *cursor = copy + (skip_whitespace(copy) - copy);
  while (*cursor != '\0') {
    char *name = nullptr;
    char *value = nullptr;
    cursor = split_off_argument(cursor, &name, &value);
    if (!apply_argument(name, value)) break;
  }

  (void)firmware_system_table->BootServices->FreePool(block);
  return EFI_SUCCESS;
}
