// The C library functions that the image's zlib and libfdt archives call (and
// that the compiler may call for struct copies and zeroing), with C semantics,
// under names of their own so that the host build compiles and tests them
// beside the host's C library. In the image, c_symbols.cpp gives them their C
// names. Copy, move and fill go through lib/string.h, so they reach the
// firmware's CopyMem and SetMem while boot services may be called.
#pragma once

#include <stddef.h>

namespace karvo {

// Overlapping ranges are allowed for c_memcpy too (it moves).
void *c_memcpy(void *destination, const void *source, size_t length);
void *c_memmove(void *destination, const void *source, size_t length);
void *c_memset(void *destination, int value, size_t length);
int c_memcmp(const void *a, const void *b, size_t length);
void *c_memchr(const void *haystack, int value, size_t length);
size_t c_strlen(const char *text);
size_t c_strnlen(const char *text, size_t limit);
char *c_strchr(const char *text, int value);
char *c_strrchr(const char *text, int value);
// Leading C-locale whitespace, an optional sign, a "0x" prefix for base 0 or
// 16; a value beyond the range gives ULONG_MAX. There is no errno.
unsigned long c_strtoul(const char *text, char **end, int base);

}  // namespace karvo
