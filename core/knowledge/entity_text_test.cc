#include "knowledge/entity_text.h"

#include <gtest/gtest.h>

namespace korvane::graph {
namespace {

using Tokens = std::vector<std::string>;

TEST(EntityTextTest, TokenizeSplitsOnEveryNonAlphanumeric) {
  EXPECT_EQ(tokenize("Jean-Luc's"), (Tokens{"jean", "luc", "s"}));
  EXPECT_EQ(tokenize("  MÜNSTER, 2024!  "), (Tokens{"münster", "2024"}));
  EXPECT_EQ(tokenize(""), Tokens{});
  EXPECT_EQ(tokenize("Alice\u2019s"), (Tokens{"alice", "s"}));
}

TEST(EntityTextTest, NameMatchesAContiguousRunOfWholeTokens) {
  EXPECT_TRUE(entity_matches_text("New York", tokenize("I love new-york")));
  EXPECT_TRUE(entity_matches_text("O'Brien", tokenize("Mr O'Brien")));
  EXPECT_FALSE(entity_matches_text("Ann", tokenize("Anna met us")));
  EXPECT_FALSE(entity_matches_text("York New", tokenize("I love new york")));
  EXPECT_FALSE(entity_matches_text("", tokenize("anything")));
  EXPECT_FALSE(entity_matches_text("a b c", tokenize("a b")));
}

TEST(EntityTextTest, AllCapsNeedsALetterAndNoLowercase) {
  EXPECT_TRUE(is_all_caps_token("A"));
  EXPECT_TRUE(is_all_caps_token("NASA"));
  EXPECT_TRUE(is_all_caps_token("GPT4"));
  EXPECT_FALSE(is_all_caps_token("42"));
  EXPECT_FALSE(is_all_caps_token("mRNA"));
  EXPECT_FALSE(is_all_caps_token("Straße"));
}

TEST(EntityTextTest, StopwordsIgnoreAsciiCaseOnly) {
  EXPECT_TRUE(is_entity_stopword("the"));
  EXPECT_TRUE(is_entity_stopword("THEREFORE"));
  EXPECT_TRUE(is_entity_stopword("monday"));
  EXPECT_FALSE(is_entity_stopword("Alice"));
}

TEST(EntityTextTest, StructuralRejection) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"   ", true},
      {"2024", true},
      {"The Of", true},
      {"a b c d e f g", true},       // seven words
      {"Al Bo Cy Di Ed Fa", false},  // six words
      {"IBM NASA AWS", true},        // three all-caps words
      {"IBM NASA Corp", false},
      {"Alice", false},
      {"Alice's", false},
      {"The Beatles", false},
  };
  for (const auto& [name, rejected] : cases) {
    EXPECT_EQ(is_rejected_entity_name(name), rejected) << "'" << name << "'";
  }
}

}  // namespace
}  // namespace korvane::graph
