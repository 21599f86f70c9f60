// Readable names for table-driven test cases whose inputs hold any byte.
#pragma once

#include <string>

namespace test_text {

// Printable ASCII as itself, every other byte (and the backslash) as \xNN.
inline std::string escaped(const std::string &text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x21 && c <= 0x7e && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static const char HEX[] = "0123456789abcdef";
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace test_text
