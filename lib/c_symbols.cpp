// The C symbols of the image (image build only; on the host the C library
// provides them): thin forwarders to lib/c_library.h, which the host tests
// cover, and what has no logic worth testing there: the allocator stubs and
// the stack protector.
#include <stddef.h>
#include <stdint.h>

#include "lib/c_library.h"

extern "C" {

void *memcpy(void *destination, const void *source, size_t length) {
  return karvo::c_memcpy(destination, source, length);
}
void *memmove(void *destination, const void *source, size_t length) {
  return karvo::c_memmove(destination, source, length);
}
void *memset(void *destination, int value, size_t length) { return karvo::c_memset(destination, value, length); }
int memcmp(const void *a, const void *b, size_t length) { return karvo::c_memcmp(a, b, length); }
void *memchr(const void *haystack, int value, size_t length) { return karvo::c_memchr(haystack, value, length); }
size_t strlen(const char *text) { return karvo::c_strlen(text); }
size_t strnlen(const char *text, size_t limit) { return karvo::c_strnlen(text, limit); }
char *strchr(const char *text, int value) { return karvo::c_strchr(text, value); }
char *strrchr(const char *text, int value) { return karvo::c_strrchr(text, value); }
unsigned long strtoul(const char *text, char **end, int base) { return karvo::c_strtoul(text, end, base); }

// zlib's default allocator (zcalloc) calls these; the image always hands
// zlib its own allocator, so they are never reached. There is no heap.
void *malloc(size_t) { return nullptr; }
void free(void *) {}

// The archives were built with the stack protector. The guard is a fixed
// value (the image has no source of randomness before its entry point); its
// low byte is zero so that an overflow by a string copy cannot reproduce it.
constinit uintptr_t __stack_chk_guard = 0x2d6f7c1e95a3b400u;

// A smashed stack cannot be trusted to return through, nor to call the
// firmware from: stop this processor.
[[noreturn]] void __stack_chk_fail() {
  for (;;) asm volatile("wfi");
}

}  // extern "C"
