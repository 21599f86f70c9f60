/*
 * Gives the karvo C-library functions their C semantics by forwarding to lib/string.h. Where C
 * returns a non-const pointer, the const is cast away. Only c_strrchr and c_strtoul have logic of
 * their own: a repeated forward search, and strtoul's parsing with saturation.
 */
#include "lib/c_library.h"

#include "lib/string.h"

namespace karvo {

void *c_memcpy(void *destination, const void *source, size_t length) {
  return mem_copy(destination, source, length);
}

void *c_memmove(void *destination, const void *source, size_t length) {
  return mem_move(destination, source, length);
}

void *c_memset(void *destination, int value, size_t length) { return mem_fill(destination, value, length); }

int c_memcmp(const void *a, const void *b, size_t length) { return mem_compare(a, b, length); }

void *c_memchr(const void *haystack, int value, size_t length) {
  return const_cast<void *>(mem_find_byte(haystack, value, length));
}

size_t c_strlen(const char *text) { return text_length(text); }

size_t c_strnlen(const char *text, size_t limit) { return text_length_bounded(text, limit); }

char *c_strchr(const char *text, int value) { return const_cast<char *>(text_find_char(text, value)); }

char *c_strrchr(const char *text, int value) {
  const char *last = nullptr;
  // Each search restarts one byte past the previous hit, and the last hit is kept. For "a/b/c" and
  // '/', this finds index 1, then index 3, then null, and returns index 3.
  for (const char *hit = text_find_char(text, value); hit != nullptr; hit = text_find_char(hit + 1, value)) {
    last = hit;
    // Searching for '\0' finds the terminator itself, and no search may start behind it.
    if (*hit == '\0') break;
  }
  return const_cast<char *>(last);
}

// libfdt parses numbers in overlay fix-ups with it.
unsigned long c_strtoul(const char *text, char **end, int base) {
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // An invalid base reports no conversion: *end is text, even though whitespace and sign were
  // already read.
  if (base < 0 || base == 1 || base > 36) {
    if (end != nullptr) *end = const_cast<char *>(text);
    return 0;
  }
  unsigned radix = static_cast<unsigned>(base);
  // The prefix is taken only when a hex digit follows, so "0x" alone parses as octal 0 with *end
  // at the 'x'.
  if ((radix == 0 || radix == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    const char c = p[2];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      radix = 16;
      p += 2;
    }
  }
  if (radix == 0) radix = p[0] == '0' ? 8 : 10;

  const char *digits = p;
  unsigned long value = 0;
  bool overflow = false;
  for (;; ++p) {
    unsigned digit;
    if (*p >= '0' && *p <= '9') {
      digit = static_cast<unsigned>(*p - '0');
    } else if (*p >= 'a' && *p <= 'z') {
      digit = static_cast<unsigned>(*p - 'a') + 10;
    } else if (*p >= 'A' && *p <= 'Z') {
      digit = static_cast<unsigned>(*p - 'A') + 10;
    } else {
      break;
    }
    // Letters beyond the radix end the number, for example 'g' in base 16 or '8' in base 8.
    if (digit >= radix) break;
    // value*radix+digit exceeds ULONG_MAX exactly when value > (ULONG_MAX-digit)/radix. The loop
    // keeps consuming digits, so *end still lands behind all of them.
    if (value > (~0UL - digit) / radix) overflow = true;
    value = value * radix + digit;
  }
  // When no digit was read, *end is text rather than the position after the whitespace and sign.
  if (end != nullptr) *end = const_cast<char *>(p == digits ? text : p);
  if (overflow) return ~0UL;
  // The negation wraps as in C, so "-1" gives ULONG_MAX.
  return negative ? 0UL - value : value;
}

}  // namespace karvo
