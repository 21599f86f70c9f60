// The C library symbols that the image's zlib and libfdt archives call, and
// the memory functions the compiler may call on its own (struct copies and
// zeroing). Image build only: on the host the C library provides them.
// Everything forwards to lib/string.h, so copies and fills reach the
// firmware's CopyMem and SetMem while boot services may be called.
#include <stddef.h>
#include <stdint.h>

#include "lib/string.h"

extern "C" {

void *memcpy(void *destination, const void *source, size_t length) {
  return mem_copy(destination, source, length);
}

void *memmove(void *destination, const void *source, size_t length) {
  return mem_move(destination, source, length);
}

void *memset(void *destination, int value, size_t length) { return mem_fill(destination, value, length); }

int memcmp(const void *a, const void *b, size_t length) { return mem_compare(a, b, length); }

void *memchr(const void *haystack, int value, size_t length) {
  return const_cast<void *>(mem_find_byte(haystack, value, length));
}

size_t strlen(const char *text) { return text_length(text); }

size_t strnlen(const char *text, size_t limit) { return text_length_bounded(text, limit); }

char *strchr(const char *text, int value) { return const_cast<char *>(text_find_char(text, value)); }

char *strrchr(const char *text, int value) {
  const char *last = nullptr;
  for (const char *hit = text_find_char(text, value); hit != nullptr; hit = text_find_char(hit + 1, value)) {
    last = hit;
    if (*hit == '\0') break;
  }
  return const_cast<char *>(last);
}

// C semantics (libfdt parses numbers in overlay fix-ups with it): leading
// C-locale whitespace, an optional sign, a "0x" prefix for base 0 or 16; a
// value beyond the range gives ULONG_MAX. errno does not exist here.
unsigned long strtoul(const char *text, char **end, int base) {
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (base < 0 || base == 1 || base > 36) {
    if (end != nullptr) *end = const_cast<char *>(text);
    return 0;
  }
  unsigned radix = static_cast<unsigned>(base);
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
    if (digit >= radix) break;
    if (value > (~0UL - digit) / radix) overflow = true;
    value = value * radix + digit;
  }
  if (end != nullptr) *end = const_cast<char *>(p == digits ? text : p);
  if (overflow) return ~0UL;
  return negative ? 0UL - value : value;
}

// zlib's default allocator (zcalloc) calls these; the image always hands
// zlib its own allocator, so they are never reached. There is no heap.
void *malloc(size_t) { return nullptr; }
void free(void *) {}

// The archives were built with the stack protector. The guard is a fixed
// value (the image has no source of randomness before its entry point); its
// low byte is zero so that an overflow by a string copy cannot reproduce it.
uintptr_t __stack_chk_guard = 0x2d6f7c1e95a3b400u;

// A smashed stack cannot be trusted to return through, nor to call the
// firmware from: stop this processor.
[[noreturn]] void __stack_chk_fail() {
  for (;;) asm volatile("wfi");
}

}  // extern "C"
