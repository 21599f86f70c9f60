/*
 * Tests the in-place tokenizer split_off_argument, which cuts one argument off a writable text. It
 * reports the argument's name and optional value, and returns where the next argument starts. It
 * also tests comma_list_has_word, which matches one word against the items of a comma list. The
 * table rows write Q for the double quote and give the expected name, value and offset of the
 * result. The other tests show which bytes become NUL, split a whole line by repeated calls, and
 * cover an unclosed quote.
 */
#include "cmdline/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/escaped.h"

namespace {

using test_text::escaped;

// Texts use Q for the double quote, as the cases read more easily that way.
std::string unquoted(std::string text) {
  // Every Q is replaced, so no case can contain a literal Q.
  for (char &c : text) {
    if (c == 'Q') c = '"';
  }
  return text;
}

// value is nullptr when the argument has no '=' part. rest_offset counts from the first byte of
// the unquoted text.
struct split_case {
  const char *text;
  const char *name;
  const char *value;   // nullptr: no value
  size_t rest_offset;  // where the result points, from the text's start
};

void PrintTo(const split_case &c, std::ostream *out) { *out << "'" + escaped(c.text) + "'"; }

// Per the rows, the first '=' after the first byte splits name from value, so "=x" is a name and
// "==x" gives name "=" and value "x". All whitespace behind an argument is skipped. Tab, CR, VT,
// FF, LF and the byte 0xA0 count as whitespace, but 0xC3 does not. An unclosed quote runs to the
// end of the text.
constexpr split_case SPLIT_CASES[] = {
    {"nokaslr", "nokaslr", nullptr, 7},
    {"a=b  c", "a", "b", 5},
    {"a=", "a", "", 2},
    {"a=Q", "a", "", 3},
    {"a=b=c", "a", "b=c", 5},
    {"=x", "=x", nullptr, 2},
    {"==x", "=", "x", 3},
    {"a=Qb cQ d", "a", "b c", 8},
    {"QquietQ", "quiet", nullptr, 7},
    {"Qa=b cQ", "a", "b c", 7},
    {"aQb cQd", "aQb cQd", nullptr, 7},
    {"Qabc def", "abc def", nullptr, 8},
    {"Q", "", nullptr, 1},
    {"QQ", "", nullptr, 2},
    {"a=QbQ", "a", "b", 5},
    {"a=QQ", "a", "", 4},
    {"QaQ=x", "aQ", "x", 5},
    {"Qa=QbQQ", "a", "bQ", 7},
    {"efi=Qdebug,novamapQ next", "efi", "debug,novamap", 20},
    {"a\tb", "a", nullptr, 2},
    {"a\rb", "a", nullptr, 2},
    {"a\vb", "a", nullptr, 2},
    {"a\fb", "a", nullptr, 2},
    {"a\nb", "a", nullptr, 2},
    {"a=b\xa0" "c", "a", "b", 4},
    {"\xc3\xa0xyz", "\xc3", nullptr, 2},
    {"x \t\r ", "x", nullptr, 5},
    {"Qa bQc d", "a bQc", nullptr, 7},
    {"a=Qb", "a", "b", 4},
    {"a=bQ c", "a", "bQ c", 6},
};

class SplitOffArgumentTest : public testing::TestWithParam<split_case> {};

TEST_P(SplitOffArgumentTest, GivesNameValueAndRest) {
  const split_case &c = GetParam();
  const std::string source = unquoted(c.text);
  // Exactly sized heap copy: ASan reports any access outside the text.
  std::vector<char> text(source.c_str(), source.c_str() + source.size() + 1);
  char *name = nullptr;
  // value is preset to a non-null marker, so a call that leaves it unset fails the nullptr check
  // for rows without a value.
  char *value = reinterpret_cast<char *>(1);
  char *rest = split_off_argument(text.data(), &name, &value);

  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name), unquoted(c.name)) << c.text;
  if (c.value == nullptr) {
    EXPECT_EQ(value, nullptr) << c.text;
  } else {
    ASSERT_NE(value, nullptr) << c.text;
    EXPECT_EQ(std::string(value), unquoted(c.value)) << c.text;
  }
  EXPECT_EQ(static_cast<size_t>(rest - text.data()), c.rest_offset) << c.text;
  // The name must point into the caller's buffer; it is not a separate copy.
  EXPECT_GE(name, text.data());
  EXPECT_LT(name, text.data() + text.size());
}

INSTANTIATE_TEST_SUITE_P(Table, SplitOffArgumentTest, testing::ValuesIn(SPLIT_CASES));

// In "a=b  c", the '=' at index 1 and the first blank at 3 become NUL, which ends the name and the
// value. The second blank stays as it is, and the result points at 'c', index 5.
TEST(SplitOffArgumentTest, FirstBlankBehindArgument_IsOverwrittenWithNul) {
  std::vector<char> text = {'a', '=', 'b', ' ', ' ', 'c', '\0'};
  char *name = nullptr;
  char *value = nullptr;
  char *rest = split_off_argument(text.data(), &name, &value);
  EXPECT_EQ(text[1], '\0');
  EXPECT_EQ(text[3], '\0');
  EXPECT_EQ(text[4], ' ');
  EXPECT_EQ(rest, text.data() + 5);
}

std::vector<std::pair<std::string, std::string>> split_all(const std::string &source) {
  std::vector<char> text(source.c_str(), source.c_str() + source.size() + 1);
  std::vector<std::pair<std::string, std::string>> arguments;
  char *cursor = text.data();
  while (*cursor == ' ') ++cursor;
  while (*cursor != '\0') {
    char *name = nullptr;
    char *value = nullptr;
    cursor = split_off_argument(cursor, &name, &value);
    arguments.emplace_back(name, value == nullptr ? "<none>" : value);
  }
  return arguments;
}

// Shows that "--" is an ordinary argument here, and that "x=" followed by 0xA0 gives an empty
// value, with "y" as the next argument.
TEST(SplitOffArgumentTest, WholeCommandLine_SplitsEveryArgument) {
  const auto arguments = split_all(unquoted("nokaslr  efi=Qdebug,novamapQ\tQvideo=efifb:autoQ -- x=\xa0y"));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"nokaslr", "<none>"}, {"efi", "debug,novamap"}, {"video", "efifb:auto"},
      {"--", "<none>"},      {"x", ""},                {"y", "<none>"},
  };
  EXPECT_EQ(arguments, expected);
}

TEST(SplitOffArgumentTest, UnclosedQuote_ExtendsArgumentToEndOfText) {
  const auto arguments = split_all(unquoted("a=Qb c d"));
  ASSERT_EQ(arguments.size(), 1u);
  EXPECT_EQ(arguments[0].second, "b c d");
}

// holds is whether word appears as a whole item of list.
struct list_case {
  const char *list;
  const char *word;
  bool holds;
};

void PrintTo(const list_case &c, std::ostream *out) { *out << "'" + escaped(c.list) + "' " + c.word; }

// Items match only whole and case-sensitively. Blanks around an item are not trimmed, empty items
// are skipped, and a word that is a prefix or suffix of an item does not match.
constexpr list_case LIST_CASES[] = {
    {"novamap,debug", "debug", true},
    {"novamap,debug", "novamap", true},
    {"novamapx", "novamap", false},
    {"nova", "novamap", false},
    {"", "debug", false},
    {",debug", "debug", true},
    {"debug,", "debug", true},
    {"a, debug", "debug", false},
    {"debug ,a", "debug", false},
    {"DEBUG", "debug", false},
    {",,,", "debug", false},
    {"a,,debug", "debug", true},
    {"xdebug,debugx,debug", "debug", true},
    {"no_disable_early_pci_dma", "disable_early_pci_dma", false},
    {"disable_early_pci_dma", "no_disable_early_pci_dma", false},
    {"debug", "debug", true},
};

class CommaListHasWordTest : public testing::TestWithParam<list_case> {};

TEST_P(CommaListHasWordTest, MatchesWholeItemsOnly) {
  const list_case &c = GetParam();
  const std::string list = c.list;
  // The list is passed in a writable, exactly sized copy.
  std::vector<char> text(list.c_str(), list.c_str() + list.size() + 1);
  EXPECT_EQ(comma_list_has_word(text.data(), c.word), c.holds) << '"' << c.list << "\" / " << c.word;
}

INSTANTIATE_TEST_SUITE_P(Table, CommaListHasWordTest, testing::ValuesIn(LIST_CASES));

}  // namespace
