/* The C string functions that libfdt's public headers name, for the image
   build, which has no C library: lib/c_symbols.cpp defines them. */
#ifndef KARVO_LIBFDT_IMAGE_STRING_H
#define KARVO_LIBFDT_IMAGE_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *destination, const void *source, size_t length);
void *memmove(void *destination, const void *source, size_t length);
void *memset(void *destination, int value, size_t length);
int memcmp(const void *a, const void *b, size_t length);
void *memchr(const void *haystack, int value, size_t length);
size_t strlen(const char *text);
size_t strnlen(const char *text, size_t limit);

#ifdef __cplusplus
}
#endif

#endif
