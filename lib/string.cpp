/*
 * Freestanding memory and string routines. Copy and fill ask efi_boot_services_available each
 * time: while it holds, the firmware's CopyMem or SetMem does the work, and otherwise byte loops
 * through volatile pointers do it. mem_copy is mem_move. Comparison, search and number parsing are
 * plain loops that never call the firmware.
 */
#include "lib/string.h"

#include "firmware/efi_system_table.h"

void *mem_copy(void *destination, const void *source, size_t length) {
  return mem_move(destination, source, length);
}

void *mem_move(void *destination, const void *source, size_t length) {
  // Zero length or identical pointers return at once, without a firmware call.
  if (length == 0 || destination == source) return destination;
  if (efi_boot_services_available()) {
    // CopyMem handles overlapping buffers.
    firmware_system_table->BootServices->CopyMem(destination, source, length);
    return destination;
  }
  // Volatile for the same reason as in mem_fill: the loops must not become a library call.
  auto *d = static_cast<volatile unsigned char *>(destination);
  const auto *s = static_cast<const unsigned char *>(source);
  // When the destination lies below the source, copying forward reads each source byte before it
  // is overwritten; otherwise the copy runs backward. Moving 4 bytes from 0x100 to 0x102 writes
  // 0x105 first.
  if (d < s) {
    for (size_t i = 0; i < length; ++i) d[i] = s[i];
  } else {
    for (size_t i = length; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return destination;
}

void *mem_fill(void *destination, int value, size_t length) {
  if (length == 0) return destination;
  if (efi_boot_services_available()) {
    // Only the low 8 bits of value are used, as in C memset.
    firmware_system_table->BootServices->SetMem(destination, length, static_cast<UINT8>(value));
    return destination;
  }
  // volatile keeps the compiler from turning the loop into a memset call.
  auto *d = static_cast<volatile unsigned char *>(destination);
  for (size_t i = 0; i < length; ++i) d[i] = static_cast<unsigned char>(value);
  return destination;
}

// No firmware call and no early return. The volatile stores must all happen, even when the memory
// is never read again.
void mem_zero_explicit(void *destination, size_t length) {
  auto *d = static_cast<volatile unsigned char *>(destination);
  for (size_t i = 0; i < length; ++i) d[i] = 0;
}

int mem_compare(const void *a, const void *b, size_t length) {
  const auto *x = static_cast<const unsigned char *>(a);
  const auto *y = static_cast<const unsigned char *>(b);
  for (size_t i = 0; i < length; ++i) {
    // Bytes compare as unsigned, and the result is only -1, 0 or 1, never the difference.
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

const void *mem_find_byte(const void *haystack, int value, size_t length) {
  const auto *h = static_cast<const unsigned char *>(haystack);
  for (size_t i = 0; i < length; ++i) {
    // value is cut to a byte, so 0x141 matches 0x41.
    if (h[i] == static_cast<unsigned char>(value)) return h + i;
  }
  return nullptr;
}

size_t text_length(const char *text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

size_t text_length_bounded(const char *text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != '\0') ++n;
  return n;
}

int text_compare(const char *a, const char *b) {
  const auto *x = reinterpret_cast<const unsigned char *>(a);
  const auto *y = reinterpret_cast<const unsigned char *>(b);
  while (*x != '\0' && *x == *y) {
    ++x;
    ++y;
  }
  // The loop stops at the first difference or at a's NUL. A shorter b differs there by its NUL:
  // "abc" against "ab" stops at 'c' and gives 1.
  return *x == *y ? 0 : (*x < *y ? -1 : 1);
}

const char *text_find_char(const char *text, int value) {
  const char c = static_cast<char>(value);
  for (;; ++text) {
    // The match is checked before the NUL, so searching for 0 returns the terminator.
    if (*text == c) return text;
    if (*text == '\0') return nullptr;
  }
}

const char *text_find(const char *haystack, const char *needle) {
  const size_t n = text_length(needle);
  // Tries every start position in turn. An empty needle matches at the first one, or at an empty
  // haystack's NUL.
  for (; *haystack != '\0'; ++haystack) {
    if (mem_compare(haystack, needle, n) == 0) return haystack;
  }
  return n == 0 ? haystack : nullptr;
}

bool text_starts_with(const char *text, const char *word) {
  for (; *word != '\0'; ++text, ++word) {
    // A shorter text fails here at its NUL, before anything behind it is read.
    if (*text != *word) return false;
  }
  return true;
}

bool is_command_line_whitespace(unsigned char byte) {
  // Besides the C whitespace, the byte 0xa0 counts.
  return (byte >= 0x09 && byte <= 0x0d) || byte == 0x20 || byte == 0xa0;
}

const char *skip_whitespace(const char *text) {
  while (is_command_line_whitespace(static_cast<unsigned char>(*text))) ++text;
  return text;
}

namespace {
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 lies above every base, so any non-digit ends the loop. Letters past 'f' are never digits,
  // even for bases above 16.
  return 99;
}
}  // namespace

uint64_t text_to_u64(const char *text, const char **end, unsigned base) {
  const char *p = text;
  if (base == 0) {
    // "0x" without a hex digit behind it reads as octal 0, and *end stops at the 'x'.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
      base = 16;
      p += 2;
    } else if (p[0] == '0') {
      base = 8;
    } else {
      base = 10;
    }
  } else if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
    p += 2;
  }
  uint64_t value = 0;
  const char *start = p;
  while (digit_value(*p) < static_cast<int>(base)) {
    // Unsigned arithmetic wraps modulo 2^64.
    value = value * base + static_cast<unsigned>(digit_value(*p));
    ++p;
  }
  // A prefix is taken only with a digit behind it, so text is returned only when nothing at all
  // was read.
  if (end != nullptr) *end = p == start ? text : p;
  return value;
}
