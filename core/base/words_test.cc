#include "base/words.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvane {
namespace {

using Views = std::vector<std::string_view>;

std::vector<std::string> alnum_words(std::string_view text, std::size_t min_bytes) {
  std::vector<std::string> out;
  for_each_alnum_word(text, min_bytes, [&](std::string w) { out.push_back(std::move(w)); });
  return out;
}

TEST(WhitespaceWords, SplitAtEveryUnicodeSpaceAndDropEmptyPieces) {
  EXPECT_EQ(whitespace_words(""), Views{});
  EXPECT_EQ(whitespace_words(" \t\n "), Views{});
  // No-break space, ideographic space and the line separator split too.
  EXPECT_EQ(whitespace_words("  a\xc2\xa0" "b\xe3\x80\x80" "c\xe2\x80\xa8" "d  "),
            (Views{"a", "b", "c", "d"}));
  // An invalid byte is a character of its own that stays inside its word.
  EXPECT_EQ(whitespace_words("ab\xff" "c d"), (Views{"ab\xff" "c", "d"}));
}

TEST(WhitespaceWords, CollapseJoinsTheWordsWithSingleSpaces) {
  EXPECT_EQ(collapse_whitespace("  the\t\tquick\n brown\xe3\x80\x80 fox "), "the quick brown fox");
  EXPECT_EQ(collapse_whitespace(" \n"), "");
}

TEST(SplitWords, AsciiSeparatorsSplitLikeWhiteSpace) {
  EXPECT_EQ(split_words("(2024)[draft] a|b", "()[]|"), (Views{"2024", "draft", "a", "b"}));
  // Separators outside ASCII are not taken from the list.
  EXPECT_EQ(split_words("a\xc3\xa9" "b", "\xc3\xa9"), (Views{"a\xc3\xa9" "b"}));
}

TEST(AlnumWords, RunsOfLettersAndDigitsLowercasedAndFilteredByLength) {
  EXPECT_EQ(alnum_words("Hello, World-42! ok", 1),
            (std::vector<std::string>{"hello", "world", "42", "ok"}));
  EXPECT_EQ(alnum_words("Hello, World-42! ok", 3),
            (std::vector<std::string>{"hello", "world"}));
  // Length is counted in bytes before lowercasing; letters of any script count.
  EXPECT_EQ(alnum_words("\xc3\x89t\xc3\xa9 ab", 3), (std::vector<std::string>{"\xc3\xa9t\xc3\xa9"}));
  // An invalid byte ends a run.
  EXPECT_EQ(alnum_words("ab\xff" "cd", 1), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_TRUE(alnum_words("", 1).empty());
}

TEST(AlnumRuns, KeepTheTextAsWritten) {
  std::vector<std::string_view> runs;
  for_each_alnum_run("Don't STOP", [&](std::string_view r) { runs.push_back(r); });
  EXPECT_EQ(runs, (Views{"Don", "t", "STOP"}));
}

}  // namespace
}  // namespace korvane
