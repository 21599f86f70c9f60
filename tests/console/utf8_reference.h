// An independent UTF-8 to UTF-16 decoder for the console fuzzers, built on
// Unicode's table of well-formed byte sequences: what the console must show
// for a text, each newline as CR LF and every byte that opens no well-formed
// sequence as the character of its own value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace utf8_reference {

// Length of the well-formed sequence at text (NUL-terminated), or 0.
inline size_t well_formed_length(const unsigned char *text) {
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

// The units the console shows for text up to its first NUL.
inline std::u16string units(const std::string &text) {
  std::u16string out;
  const auto *p = reinterpret_cast<const unsigned char *>(text.c_str());
  while (*p != 0) {
    const size_t length = well_formed_length(p);
    if (length == 0) {
      if (*p == '\n') out += u'\r';
      out += static_cast<char16_t>(*p);
      ++p;
      continue;
    }
    uint32_t code_point = *p & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (p[i] & 0x3Fu);
    if (code_point >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + (code_point & 0x3FF));
    } else {
      out += static_cast<char16_t>(code_point);
    }
    p += length;
  }
  return out;
}

}  // namespace utf8_reference
