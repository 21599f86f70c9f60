// Splits the arguments of a command line in place: name, optional value,
// double quotes grouping whitespace. Pure text handling: no firmware call, no
// allocation, no message.
#pragma once

// Splits off the argument at text, which must be a writable NUL-terminated
// text positioned at a byte that is neither NUL nor command-line whitespace.
// NUL bytes are stored into the text to end the name, the value and the
// argument. On return *name points at the name and *value at the value, or is
// null when the argument has no '=' behind its first byte; both point into the
// text. Returns the first byte behind the argument that is not whitespace (the
// text's NUL when no argument follows).
char *split_off_argument(char *text, char **name, char **value);

// True when one of the comma-separated items of list equals word exactly
// (byte for byte, case-sensitive, nothing trimmed). word must not be empty.
bool comma_list_has_word(const char *list, const char *word);
