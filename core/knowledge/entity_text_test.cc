/*
 * Checks the tokenizer, the matchers and the name predicates on fixed examples, and compares the
 * cheap text filter with the full match on thousands of generated texts. The generator starts from
 * a fixed seed, so a failure repeats on each run.
 */
#include "knowledge/entity_text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace korvane::graph {
namespace {

using Tokens = std::vector<std::string>;

TEST(EntityTextTest, TokenizeSplitsOnEveryNonAlphanumeric) {
  EXPECT_EQ(tokenize("Jean-Luc's"), (Tokens{"jean", "luc", "s"}));
  EXPECT_EQ(tokenize("  MÜNSTER, 2024!  "), (Tokens{"münster", "2024"}));
  EXPECT_EQ(tokenize(""), Tokens{});
  // The typographic apostrophe splits a word just as the ASCII one does.
  EXPECT_EQ(tokenize("Alice\u2019s"), (Tokens{"alice", "s"}));
}

TEST(EntityTextTest, NameMatchesAContiguousRunOfWholeTokens) {
  EXPECT_TRUE(entity_matches_text("New York", tokenize("I love new-york")));
  // The name becomes {"o", "brien"} and is found as a run inside {"mr", "o", "brien"}.
  EXPECT_TRUE(entity_matches_text("O'Brien", tokenize("Mr O'Brien")));
  EXPECT_FALSE(entity_matches_text("Ann", tokenize("Anna met us")));
  // Both tokens occur, but in the other order, so there is no contiguous run.
  EXPECT_FALSE(entity_matches_text("York New", tokenize("I love new york")));
  EXPECT_FALSE(entity_matches_text("", tokenize("anything")));
  EXPECT_FALSE(entity_matches_text("a b c", tokenize("a b")));
}

// The cheap test may only rule out texts the full match also rejects.
TEST(EntityTextTest, MayMatchNeverRulesOutAMatch) {
  const std::vector<std::string> names = {"Alice", "New York", "O'Brien", "Münster", "kate",
                                          "A1", "Ann", "x", "Z9 Q"};
  std::vector<std::string> texts = {"Alice went to NEW-york", "anna met alice's friend",
                                    "o brien and OBRIEN", "MÜNSTER in 2024", "Munster",
                                    "\u212Aate said hi", "a1b2 A1", "", "annex",
                                    "Zed z9-q", "xX"};
  // Random texts from a small alphabet mixing the names' letters, separators
  // and a few characters beyond ASCII.
  const std::vector<std::string> pieces = {"a", "A", "n", "e", "l", "i", "c", "k", "t", "x",
                                           "1", "9", "z", "q", " ", "-", "'", "\u00fc", "\u212A",
                                           "New", "york", "Alice"};
  std::uint32_t seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    // Between 0 and 11 pieces, so empty texts occur as well.
    const int n = static_cast<int>(seed % 12);
    for (int j = 0; j < n; ++j) {
      // Unsigned arithmetic wraps, which is well defined. The piece is chosen from `seed >> 8`
      // because the lowest bits of such a generator repeat after few steps.
      seed = seed * 1664525u + 1013904223u;
      t += pieces[(seed >> 8) % pieces.size()];
    }
    // Needed when `n` is 0: the inner loop then leaves the seed alone, and without this step all
    // later texts would be empty too.
    seed = seed * 1664525u + 1013904223u;
    texts.push_back(std::move(t));
  }
  int ruled_out = 0;
  for (const std::string& name : names) {
    const Tokens name_tokens = tokenize(name);
    for (const std::string& text : texts) {
      const bool matches = tokens_match(name_tokens, tokenize(text));
      const bool may = tokens_may_match(name_tokens, text);
      // The implication runs one way: the filter may say yes where the full match says no, as for
      // "Ann" in "annex".
      if (matches) EXPECT_TRUE(may) << name << " in " << text;
      if (!may) ++ruled_out;
    }
  }
  // A filter that always answered true would pass the loop above; this makes sure it does exclude
  // some texts.
  EXPECT_GT(ruled_out, 0);
  // The name's "ü" cannot occur in a text of ASCII alone, so the filter may rule it out.
  EXPECT_FALSE(tokens_may_match(tokenize("Münster"), "Munster went"));
  EXPECT_TRUE(tokens_may_match(tokenize("kate"), "\u212Aate"));
  EXPECT_TRUE(entity_matches_text("kate", tokenize("\u212Aate")));
}

TEST(EntityTextTest, AllCapsNeedsALetterAndNoLowercase) {
  EXPECT_TRUE(is_all_caps_token("A"));
  EXPECT_TRUE(is_all_caps_token("NASA"));
  EXPECT_TRUE(is_all_caps_token("GPT4"));
  EXPECT_FALSE(is_all_caps_token("42"));
  // One lowercase letter is enough to fail, wherever it stands.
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
  // The limits are tested from both sides: six words pass where seven fail, and two all-capitals
  // words pass where three fail.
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
