// Fuzzes the console's UTF-8 writer with arbitrary bytes (up to the first NUL).
//
// A console of its own records each OutputString chunk. Invariants: every
// chunk holds 1 to 127 units and its NUL within the 128-unit buffer; every
// chunk but the last holds at least 126; no surrogate pair and no CR LF made
// from a newline is split between chunks; and the units equal those of an
// independent decoder built on the table of well-formed UTF-8 sequences.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/log.h"
#include "firmware/efi_system_table.h"

namespace {

#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) abort(); \
  } while (0)

std::vector<std::u16string> chunks;

EFI_STATUS EFIAPI record_chunk(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  size_t length = 0;
  while (length < CONSOLE_CHUNK_UNITS && text[length] != 0) ++length;
  FUZZ_CHECK(length < CONSOLE_CHUNK_UNITS);
  FUZZ_CHECK(length > 0);
  chunks.emplace_back(text, length);
  return EFI_SUCCESS;
}

// Length of the well-formed sequence at text (Unicode's table of well-formed
// byte sequences), or 0.
size_t well_formed_length(const unsigned char *text) {
  const unsigned char b0 = text[0];
  auto in = [](unsigned char b, unsigned char low, unsigned char high) { return b >= low && b <= high; };
  auto tail = [&](size_t n) {
    for (size_t i = 2; i < n; ++i) {
      if (!in(text[i], 0x80, 0xBF)) return false;
    }
    return true;
  };
  const unsigned char b1 = text[1];
  if (in(b0, 0xC2, 0xDF)) return in(b1, 0x80, 0xBF) ? 2 : 0;
  if (b0 == 0xE0) return in(b1, 0xA0, 0xBF) && tail(3) ? 3 : 0;
  if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) return in(b1, 0x80, 0xBF) && tail(3) ? 3 : 0;
  if (b0 == 0xED) return in(b1, 0x80, 0x9F) && tail(3) ? 3 : 0;
  if (b0 == 0xF0) return in(b1, 0x90, 0xBF) && tail(4) ? 4 : 0;
  if (in(b0, 0xF1, 0xF3)) return in(b1, 0x80, 0xBF) && tail(4) ? 4 : 0;
  if (b0 == 0xF4) return in(b1, 0x80, 0x8F) && tail(4) ? 4 : 0;
  return 0;
}

std::u16string reference_units(const std::string &text) {
  std::u16string units;
  const auto *p = reinterpret_cast<const unsigned char *>(text.c_str());
  while (*p != 0) {
    const size_t length = well_formed_length(p);
    if (length == 0) {
      if (*p == '\n') units += u'\r';
      units += static_cast<char16_t>(*p);
      ++p;
      continue;
    }
    uint32_t code_point = *p & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (p[i] & 0x3Fu);
    if (code_point >= 0x10000) {
      units += static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + (code_point & 0x3FF));
    } else {
      units += static_cast<char16_t>(code_point);
    }
    p += length;
  }
  return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string until_nul = text.substr(0, text.find('\0'));

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL output{};
  output.OutputString = record_chunk;
  EFI_SYSTEM_TABLE table{};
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
  FUZZ_CHECK(all == reference_units(until_nul));
  FUZZ_CHECK(until_nul.empty() == chunks.empty());
  return 0;
}
