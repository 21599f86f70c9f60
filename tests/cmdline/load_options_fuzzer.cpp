// Arbitrary bytes as load options (any size, odd too, no terminator) in a
// block of exactly that size. Traps when the conversion reads outside the
// options (ASan), returns more than MAX_COMMAND_LINE_BYTES, disagrees with the
// formatting engine's "%.*ls" over a terminated copy, or leaves pool behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline/command_line.h"
#include "console/format.h"
#include "tests/fake_firmware/fake_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fake::firmware fw(1 << 20);
  auto *options = size == 0 ? nullptr : new uint8_t[size];
  if (size != 0) std::memcpy(options, data, size);
  EFI_LOADED_IMAGE_PROTOCOL image{};
  image.LoadOptionsSize = static_cast<UINT32>(size);
  image.LoadOptions = options;

  char *text = efi_load_options_to_utf8(&image);
  if (text == nullptr) std::abort();
  const std::vector<fake::pool_block> blocks = fw.pool_blocks();
  if (blocks.size() != 1 || blocks[0].address != text) std::abort();
  const size_t length = std::strlen(text);
  if (length > MAX_COMMAND_LINE_BYTES || length + 1 > blocks[0].size) std::abort();
  // Only a lone high surrogate left out at the very end makes the text shorter
  // than its block, by exactly 3 bytes.
  if (length + 1 != blocks[0].size && length + 4 != blocks[0].size) std::abort();

  std::u16string units(size / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  std::vector<char> reference(blocks[0].size);
  (void)format_into(reference.data(), reference.size(), "%.*ls", static_cast<int>(blocks[0].size - 1),
                    wide_text_argument(units.c_str()));
  if (std::strcmp(reference.data(), text) != 0) std::abort();

  (void)firmware_system_table->BootServices->FreePool(text);
  if (fw.pool_blocks_held() != 0) std::abort();
  delete[] options;
  return 0;
}
