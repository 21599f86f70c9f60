// Freestanding memory and string functions. Copy, move and fill go through the
// firmware's CopyMem and SetMem while boot services may be called, and through
// plain byte loops otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>

void *mem_copy(void *destination, const void *source, size_t length);
// Overlapping ranges are allowed.
void *mem_move(void *destination, const void *source, size_t length);
void *mem_fill(void *destination, int value, size_t length);
// Zeroes memory in a way the compiler may not drop (seed material).
void mem_zero_explicit(void *destination, size_t length);
int mem_compare(const void *a, const void *b, size_t length);
const void *mem_find_byte(const void *haystack, int value, size_t length);

size_t text_length(const char *text);
// Bytes before the first NUL, or limit when none lies among the first limit bytes.
size_t text_length_bounded(const char *text, size_t limit);
int text_compare(const char *a, const char *b);
// First occurrence of value in text (the NUL included), or null.
const char *text_find_char(const char *text, int value);
// First occurrence of needle in haystack, or null; an empty needle matches at once.
const char *text_find(const char *haystack, const char *needle);
// True when text begins with all bytes of word; an empty word always matches.
// Reads no byte of text behind its NUL.
bool text_starts_with(const char *text, const char *word);

// The whitespace class of the command line: 0x09 to 0x0d, 0x20 and 0xa0,
// looked up as unsigned bytes.
bool is_command_line_whitespace(unsigned char byte);
// The byte values of that class, in ascending order.
inline constexpr unsigned char COMMAND_LINE_WHITESPACE[] = {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0xa0};
// First byte at or after text that is not command-line whitespace.
const char *skip_whitespace(const char *text);

// Text to 64-bit number. No whitespace is skipped and no sign accepted. Base 0
// picks 16 for "0x"/"0X" followed by a hex digit (prefix skipped), 8 for a
// leading '0', else 10. The value wraps modulo 2^64. *end (when not null)
// points at the first byte not taken, or at text when no digit was taken.
uint64_t text_to_u64(const char *text, const char **end, unsigned base);
