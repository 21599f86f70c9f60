#include "cmdline/options.h"

#include "cmdline/command_line.h"
#include "cmdline/tokenizer.h"
#include "console/log.h"
#include "graphics/video_request.h"
#include "lib/pool.h"
#include "lib/string.h"

namespace {
bool text_equal(const char *a, const char *b) { return text_compare(a, b) == 0; }

// The "video" value that the graphics grammar reads, and what it is handed:
// the text behind the prefix.
constexpr char EFIFB_PREFIX[] = "efifb:";
constexpr size_t EFIFB_PREFIX_BYTES = sizeof(EFIFB_PREFIX) - 1;

// How an item of an "efi" value acts on its flag.
enum class efi_item_effect : uint8_t {
  follows_presence,  // 1 when the item is in the list, else 0
  set_when_present,
  clear_when_present,
};

// The words are held in the table (no pointers), so it needs no relocation.
struct efi_flag_item {
  char word[32];
  uint8_t boot_option_flags_record::*flag;
  efi_item_effect effect;
};

// Applied in this order, so that "no_disable_early_pci_dma" wins over
// "disable_early_pci_dma" in the same list.
constexpr efi_flag_item EFI_FLAG_ITEMS[] = {
    {.word = "nochunk", .flag = &boot_option_flags_record::nochunk, .effect = efi_item_effect::follows_presence},
    {.word = "novamap", .flag = &boot_option_flags_record::novamap, .effect = efi_item_effect::follows_presence},
    {.word = "nosoftreserve",
     .flag = &boot_option_flags_record::nosoftreserve,
     .effect = efi_item_effect::follows_presence},
    {.word = "disable_early_pci_dma",
     .flag = &boot_option_flags_record::disable_early_pci_dma,
     .effect = efi_item_effect::set_when_present},
    {.word = "no_disable_early_pci_dma",
     .flag = &boot_option_flags_record::disable_early_pci_dma,
     .effect = efi_item_effect::clear_when_present},
};

// The items of an "efi" value, each tested whole.
void apply_efi_items(const char *list) {
  for (const efi_flag_item &item : EFI_FLAG_ITEMS) {
    const bool present = comma_list_has_word(list, item.word);
    uint8_t &flag = boot_option_flags.*item.flag;
    switch (item.effect) {
      case efi_item_effect::follows_presence:
        flag = present ? 1 : 0;
        break;
      case efi_item_effect::set_when_present:
        if (present) flag = 1;
        break;
      case efi_item_effect::clear_when_present:
        if (present) flag = 0;
        break;
    }
  }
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
    if (value != nullptr && text_starts_with(value, EFIFB_PREFIX)) read_efifb_items(value + EFIFB_PREFIX_BYTES);
  }
  return true;
}
}  // namespace

EFI_STATUS efi_apply_boot_options(const char *command_line) {
  if (command_line == nullptr) return EFI_SUCCESS;

  const size_t length = text_length_bounded(command_line, MAX_COMMAND_LINE_BYTES);
  void *block = nullptr;
  const EFI_STATUS status = efi_allocate_pool(EfiLoaderData, length + 1, &block);
  if (status != EFI_SUCCESS) return status;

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
