// Arbitrary text through the tokenizer and the option parser. Traps when
// either reads or writes outside the text (ASan), the tokenizer breaks its
// contract (pointers outside the text, no progress, a rest that starts with
// whitespace), the parser changes the caller's text or leaves pool behind, or
// a flag holds anything but 0 or 1.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmdline/options.h"
#include "cmdline/tokenizer.h"
#include "console/log.h"
#include "lib/string.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace {

void check_tokenizer(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  char *const first = text.data();
  char *const last = first + text.size() - 1;  // the text's NUL
  char *cursor = const_cast<char *>(skip_whitespace(first));
  while (*cursor != '\0') {
    char *name = nullptr;
    char *value = nullptr;
    char *rest = split_off_argument(cursor, &name, &value);
    if (name < cursor || name > last) std::abort();
    if (value != nullptr && (value <= name || value > last)) std::abort();
    if (rest <= cursor || rest > last) std::abort();
    if (is_command_line_whitespace(static_cast<unsigned char>(*rest))) std::abort();
    cursor = rest;
  }
  if (!text.empty() && text.back() != '\0') std::abort();
}

void check_parser(const uint8_t *data, size_t size) {
  fake::firmware fw(1 << 20);
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const std::vector<char> original = text;
  if (efi_apply_boot_options(text.data()) != EFI_SUCCESS) std::abort();
  if (text != original) std::abort();
  if (fw.pool_blocks_held() != 0) std::abort();
  const auto *flags = reinterpret_cast<const uint8_t *>(&boot_option_flags);
  for (size_t i = 0; i < sizeof(boot_option_flags); ++i) {
    if (flags[i] > 1) std::abort();
  }
  if (severity_threshold != SEVERITY_THRESHOLD_DEFAULT && severity_threshold != SEVERITY_THRESHOLD_QUIET &&
      severity_threshold != SEVERITY_THRESHOLD_DEBUG) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  check_tokenizer(data, size);
  check_parser(data, size);
  return 0;
}
