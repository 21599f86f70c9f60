// Fuzzes the console's UTF-8 writer with arbitrary bytes (up to the first NUL).
//
// A console of its own records each OutputString chunk. Invariants: every
// chunk holds 1 to 127 units and its NUL within the 128-unit buffer; every
// chunk but the last holds at least 126; no surrogate pair and no CR LF made
// from a newline is split between chunks; and the units equal those of an
// independent decoder (utf8_reference.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/log.h"
#include "firmware/efi_system_table.h"
#include "tests/console/utf8_reference.h"

#include "tests/support/fuzz_input.h"

namespace {

std::vector<std::u16string> chunks;

EFI_STATUS EFIAPI record_chunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  size_t length = 0;
  while (length < CONSOLE_CHUNK_UNITS && text[length] != 0) ++length;
  FUZZ_CHECK(length < CONSOLE_CHUNK_UNITS);
  FUZZ_CHECK(length > 0);
  chunks.emplace_back(text, length);
  return EFI_SUCCESS;
}

VOID EFIAPI copy_mem(VOID *destination, const VOID *source, UINTN length) { memmove(destination, source, length); }
VOID EFIAPI set_mem(VOID *buffer, UINTN size, UINT8 value) { memset(buffer, value, size); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string until_nul = text.substr(0, text.find('\0'));

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL output{};
  output.OutputString = record_chunk;
  // The console is reachable only while boot services are.
  EFI_BOOT_SERVICES boot{};
  boot.CopyMem = copy_mem;
  boot.SetMem = set_mem;
  EFI_SYSTEM_TABLE table{};
  table.BootServices = &boot;
  table.ConOut = &output;
  firmware_system_table = &table;
  chunks.clear();

  // The text as given, NUL included, so a read past it is caught.
  console_write_utf8(text.c_str());
  firmware_system_table = nullptr;

  std::u16string all;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const std::u16string &chunk = chunks[i];
    if (i + 1 < chunks.size()) {
      FUZZ_CHECK(chunk.size() >= CONSOLE_CHUNK_UNITS - 2);
      const char16_t last = chunk.back();
      FUZZ_CHECK((last & 0xFC00) != 0xD800 || (chunks[i + 1][0] & 0xFC00) != 0xDC00);
      FUZZ_CHECK(last != u'\r' || chunks[i + 1][0] != u'\n');
    }
    all += chunk;
  }
  FUZZ_CHECK(all == utf8_reference::units(until_nul));
  FUZZ_CHECK(until_nul.empty() == chunks.empty());
  return 0;
}
