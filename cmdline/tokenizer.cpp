#include "cmdline/tokenizer.h"

#include <stddef.h>

#include "lib/string.h"

namespace {
constexpr char QUOTE = '"';

bool is_whitespace(char byte) { return is_command_line_whitespace(static_cast<unsigned char>(byte)); }
}  // namespace

char *split_off_argument(char *text, char **name, char **value) {
  bool opened_by_quote = false;
  bool inside_quotes = false;
  char *word = text;
  if (*word == QUOTE) {
    opened_by_quote = true;
    inside_quotes = true;
    ++word;
  }

  // An '=' at the word's first byte does not split; position 0 doubles as "no
  // split yet".
  size_t split = 0;
  size_t end = 0;
  for (;; ++end) {
    const char byte = word[end];
    if (byte == '\0') break;
    if (!inside_quotes && is_whitespace(byte)) break;
    if (split == 0 && byte == '=') {
      split = end;
    } else if (byte == QUOTE) {
      inside_quotes = !inside_quotes;
    }
  }

  *name = word;
  *value = nullptr;
  if (split != 0) {
    word[split] = '\0';
    char *start = word + split + 1;
    if (*start == QUOTE) {
      ++start;
      // split < end, so end - 1 is a byte of the word.
      if (word[end - 1] == QUOTE) word[end - 1] = '\0';
    }
    *value = start;
  }
  if (opened_by_quote && end > 0 && word[end - 1] == QUOTE) word[end - 1] = '\0';

  char *rest = word + end;
  if (*rest != '\0') {
    *rest = '\0';
    ++rest;
  }
  return rest + (skip_whitespace(rest) - rest);
}

bool comma_list_has_word(const char *list, const char *word) {
  const size_t word_length = text_length(word);
  const char *cursor = list;
  while (*cursor != '\0') {
    // text_length_bounded stops at the item's NUL, so the comparison never
    // reads past the list.
    if (text_length_bounded(cursor, word_length) == word_length && mem_compare(cursor, word, word_length) == 0 &&
        (cursor[word_length] == ',' || cursor[word_length] == '\0')) {
      return true;
    }
    while (*cursor != ',' && *cursor != '\0') ++cursor;
    if (*cursor == ',') ++cursor;
  }
  return false;
}
