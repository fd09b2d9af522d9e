/*
 * Exercises entity extraction, the admission gate, the type guess, code stripping and the text
 * feature counts on fixed inputs. Sentence and name cases run as parameterized tables, each
 * printing its input on failure. The lexicon is a small map or a lambda, so the checks run without
 * a store and separate what the case counts decide from what the built-in word list decides.
 */
#include "knowledge/extraction.h"

#include <gtest/gtest.h>

#include <map>

namespace korvane::graph {
namespace {

using Names = std::vector<std::string>;

// With the default empty lexicon the lookup answers nothing for each token, so one-word names fall
// back to the built-in list. The key is copied into a string because this map has no lookup by
// string view.
Names extract(std::string_view text, const std::map<std::string, CaseStats>& lexicon = {}) {
  return extract_heuristic_entities_inner(text, [&](std::string_view t) -> std::optional<CaseStats> {
    auto it = lexicon.find(std::string(t));
    if (it == lexicon.end()) return std::nullopt;
    return it->second;
  });
}

struct ExtractCase {
  const char* text;
  Names names;
};

class ExtractionTable : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractionTable, YieldsTheExpectedNames) {
  EXPECT_EQ(extract(GetParam().text), GetParam().names) << GetParam().text;
}

// The second case spells the apostrophe as the three UTF-8 bytes of the curly one; the hex escape
// ends at "s" only because that is not a hex digit. Duplicates are told apart by exact case, so
// "Acme" appears once although written twice, while "ACME" is a name of its own.
INSTANTIATE_TEST_SUITE_P(
    Sentences, ExtractionTable,
    ::testing::Values(
        ExtractCase{"Alice's car broke", {"Alice"}},
        ExtractCase{"Alice\xE2\x80\x99s car broke", {"Alice"}},
        ExtractCase{"I met Bob.", {"Bob"}},
        ExtractCase{"Then Alice Smith-Jones arrived", {"Alice Smith Jones"}},
        ExtractCase{"See Plan A", {"Plan A"}},
        ExtractCase{"We saw One Two Three Four Five Six Seven today", {}},
        ExtractCase{"the ABC DEF GHI team", {}},
        ExtractCase{"KUBERNETES runs here and OPENAI too", {"OPENAI"}},
        ExtractCase{"We use IBM WATSON and IBM Watson", {"IBM Watson"}},
        ExtractCase{"We met on Monday in March", {}},
        ExtractCase{"Today we shipped", {}},
        ExtractCase{"Acme hired. Acme grew, then ACME shrank", {"Acme", "ACME"}},
        ExtractCase{"In 2024 the mRNA work with 3M went well", {"3M"}},
        ExtractCase{"We met Dr Smith at noon", {"Dr Smith"}},
        ExtractCase{"", {}}));

// The braces hold lowercase, mid-sentence and sentence-start counts. For "today" 4 mid-sentence
// capitals outweigh 3 lowercase uses, while "zorblax" has 10 lowercase against 2.
TEST(Extraction, LexiconOverridesTheCommonWordList) {
  // "Today" is a common word; a store that capitalizes it mid-sentence keeps it.
  EXPECT_EQ(extract("Today shipped", {{"today", {3, 4, 1}}}), Names{"Today"});
  // A store that writes a token mostly in lowercase refuses it.
  EXPECT_EQ(extract("Then Zorblax came", {{"zorblax", {10, 2, 0}}}), Names{});
  // Without counts the same sentence yields the name, which shows that the refusal above came from
  // the lexicon.
  EXPECT_EQ(extract("Then Zorblax came"), Names{"Zorblax"});
}

TEST(Extraction, CommonWordDecision) {
  EXPECT_TRUE(is_common_word("Today", std::nullopt));
  EXPECT_FALSE(is_common_word("Today", CaseStats{3, 4, 1}));
  EXPECT_TRUE(is_common_word("Zorblax", CaseStats{10, 2, 0}));
  // Capitalized mostly at sentence starts is never judged a name.
  EXPECT_FALSE(is_common_word("Zorblax", CaseStats{0, 3, 5}));
  // The same counts give opposite answers for the two tokens, so here the built-in list decides:
  // it holds "today" but not "zorblax".
  EXPECT_TRUE(is_common_word("today", CaseStats{0, 3, 5}));
}

struct AdmitCase {
  const char* name;
  bool admitted;
};

class AdmitTable : public ::testing::TestWithParam<AdmitCase> {};

TEST_P(AdmitTable, Admission) {
  EXPECT_EQ(admit_entity(GetParam().name), GetParam().admitted) << GetParam().name;
}

// The possessive test looks for a lowercase "s", so "Alice'S" passes. "The" has nothing left once
// its stopword is trimmed, whereas "The Beatles" still has a word.
INSTANTIATE_TEST_SUITE_P(
    Names, AdmitTable,
    ::testing::Values(AdmitCase{"Alice", true}, AdmitCase{"  Alice  ", true},
                      AdmitCase{"Alice's", false}, AdmitCase{"Alice\xE2\x80\x99s", false},
                      AdmitCase{"Alices'", false}, AdmitCase{"Alice'S", true},
                      AdmitCase{"KUBERNETES", false}, AdmitCase{"OPENAI", true},
                      AdmitCase{"IBM WATSON", false}, AdmitCase{"IBM Watson", true},
                      AdmitCase{"The", false}, AdmitCase{"2024", false}, AdmitCase{"", false},
                      AdmitCase{"One Two Three Four", true},
                      AdmitCase{"One Two Three Four Five", false},
                      // 39 characters pass, 40 do not.
                      AdmitCase{"Abcdefghijklmnopqrstuvwxyzabcdefghijklm", true},
                      AdmitCase{"Abcdefghijklmnopqrstuvwxyzabcdefghijklmn", false},
                      AdmitCase{"The Beatles", true}));

// The lookup calls every token a lowercase word, so a name that consults it is refused. The
// two-word name passes, and the count of 1 proves that it never asked.
TEST(Extraction, AdmissionWithLexiconLooksUpOneWordNamesOnly) {
  int calls = 0;
  LexiconLookup lookup = [&](std::string_view) -> std::optional<CaseStats> {
    ++calls;
    return CaseStats{10, 0, 0};
  };
  EXPECT_FALSE(admit_entity_with("Zorblax", lookup));
  EXPECT_TRUE(admit_entity_with("Zorblax Corp", lookup));
  EXPECT_EQ(calls, 1);
}

// Case matters to the guess: "Alice Smith" is a person but "alice smith" is unknown, while
// "docker" is tech even in lowercase.
TEST(Extraction, EntityTypes) {
  const std::map<std::string, std::string> cases = {
      {"Alice Smith", "person"}, {"Acme Corp", "person"},   {"Team Alpha", "unknown"},
      {"The Beatles", "unknown"}, {"Python Flask", "tech"}, {"NASA", "tech"},
      {"GPT4", "tech"},          {"2024", "tech"},          {"X", "unknown"},
      {"alice smith", "unknown"}, {"Alice Bob Carol", "unknown"}, {"docker", "tech"},
      {"", "unknown"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(classify_entity_type(name), type) << name;
}

// The replacement space adds to those already around the code, so "Run `x` now" ends up with three
// in a row.
TEST(Extraction, StripCode) {
  EXPECT_EQ(strip_code("Run `x` now"), "Run   now");
  EXPECT_EQ(strip_code("a ```code``` b"), "a   b");
  EXPECT_EQ(strip_code("keep ```never closed"), "keep  ");
  EXPECT_EQ(strip_code("lone ` tick"), "lone   tick");
  EXPECT_EQ(strip_code("plain"), "plain");
}

// Empty text still counts as one sentence. The expected values are listed by position in the field
// order of `TextFeatures`, so reordering those fields silently changes what is compared.
TEST(Extraction, TextFeatures) {
  const TextFeatures empty = analyze_text_features("", {});
  EXPECT_EQ(empty.char_length, 0u);
  EXPECT_EQ(empty.sentence_count, 1u);
  EXPECT_FALSE(empty.likely_assertion);
  EXPECT_FALSE(analyze_text_features("Is Alice here?", {}).likely_assertion);
  const TextFeatures hedged = analyze_text_features("Alice reportedly left", {});
  EXPECT_EQ(hedged.modality_cue_count, 1u);
  EXPECT_FALSE(hedged.likely_assertion);
  const TextFeatures f =
      analyze_text_features("Alice reportedly left. Bob didn't; then he was gone!", {"Alice", "Bob"});
  EXPECT_EQ(f, (TextFeatures{52, 2, 2, 1, 2, 1, true, false}));
  EXPECT_TRUE(analyze_text_features("Alice left", {}).likely_assertion);
}

}  // namespace
}  // namespace korvane::graph
