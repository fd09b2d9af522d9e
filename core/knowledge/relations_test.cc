/*
 * Pins down the sentence-level extractors on short inputs: heuristic relations, mined and applied
 * templates, and attribute claims. A parameterized table compares whole candidate lists, so
 * polarity, modality and order are checked along with the names. The later tests call the helpers
 * directly and probe their limits, such as the largest pair distance and the longest relation
 * name. Each test builds its own input and shares no state with the others.
 */
#include "knowledge/relations.h"

#include <gtest/gtest.h>

#include "knowledge/attribute_claims.h"
#include "knowledge/templates.h"

namespace korvane::graph {
namespace {

using Names = std::vector<std::string>;

// Defaults describe a plain positive statement, so a table row spells out only what departs from
// it: -1 for a negated sentence, "reported" for hearsay. The band is fixed at "medium".
RelationCandidate cand(std::string src, std::string rel, std::string dst, int polarity = 1,
                       std::string modality = "asserted") {
  return RelationCandidate{std::move(src), std::move(rel), std::move(dst), polarity,
                           std::move(modality), "medium"};
}

// One table row. The names are an input of the extractor, not something it finds, so a row can
// list a name twice or one that the text lacks.
struct RelCase {
  const char* text;
  Names names;
  std::vector<RelationCandidate> expected;
};

class RelationTable : public ::testing::TestWithParam<RelCase> {};

TEST_P(RelationTable, Candidates) {
  // Whole vectors are compared, so a surplus candidate fails the row just as a missing one does.
  EXPECT_EQ(extract_heuristic_relations(GetParam().text, GetParam().names), GetParam().expected)
      << GetParam().text;
}

// Direction follows the relation, not the word order: "Acme's CEO Alice" still has Alice as
// source. With several names before the verb the nearest one wins, so Bob and not Alice works at
// Acme. An article before the object is tolerated, but "a branch of" breaks the link. A repeated
// name adds no second candidate, an absent one (Zed) adds none, and a single name cannot form a
// pair.
INSTANTIATE_TEST_SUITE_P(
    Sentences, RelationTable,
    ::testing::Values(
        RelCase{"Alice is the CEO of Acme", {"Alice", "Acme"}, {cand("Alice", "ceo_of", "Acme")}},
        RelCase{"Alice is not the CEO of Acme", {"Alice", "Acme"},
                {cand("Alice", "ceo_of", "Acme", -1)}},
        RelCase{"Alice reportedly is the CEO of Acme", {"Alice", "Acme"},
                {cand("Alice", "ceo_of", "Acme", 1, "reported")}},
        RelCase{"Acme's CEO Alice", {"Alice", "Acme"}, {cand("Alice", "ceo_of", "Acme")}},
        RelCase{"Alice now runs Acme", {"Alice", "Acme"}, {cand("Alice", "runs", "Acme")}},
        RelCase{"Alice co-founded Acme", {"Alice", "Acme"}, {cand("Alice", "founded", "Acme")}},
        RelCase{"Alice, like Bob, works at Acme", {"Alice", "Bob", "Acme"},
                {cand("Bob", "works_at", "Acme")}},
        RelCase{"Alice lives in Paris", {"Alice", "Paris"}, {cand("Alice", "lives_in", "Paris")}},
        RelCase{"Alice met Bob who lives in Paris", {"Alice", "Bob", "Paris"},
                {cand("Bob", "lives_in", "Paris")}},
        RelCase{"Alice works at the Acme", {"Alice", "Acme"}, {cand("Alice", "works_at", "Acme")}},
        RelCase{"Alice works at a branch of Acme", {"Alice", "Acme"}, {}},
        RelCase{"Alice works at Acme", {"Alice", "Alice", "Acme", "Zed"},
                {cand("Alice", "works_at", "Acme")}},
        RelCase{"Alice is the CEO of Acme", {"Alice"}, {}}));

TEST(Relations, PairDistanceLimitIsInclusive) {
  // Start-to-start distances of 150 and 151 bytes.
  const std::string gap150 = "Alice" + std::string(136, ' ') + "works at" + " Acme";
  // Guards the arithmetic of the input: 5 + 136 + 8 + 1 = 150. Without it an edit to the string
  // could move the test off the boundary unnoticed.
  ASSERT_EQ(gap150.find("Acme"), 150u);
  EXPECT_EQ(extract_heuristic_relations(gap150, {"Alice", "Acme"}).size(), 1u);
  // One more space puts the object at 151, the first distance that is refused.
  const std::string gap151 = "Alice" + std::string(137, ' ') + "works at" + " Acme";
  EXPECT_TRUE(extract_heuristic_relations(gap151, {"Alice", "Acme"}).empty());
}

TEST(Relations, ValueCandidatesAndAdmission) {
  // The full stop that ends the sentence is not part of the value, while the one inside 3.11 is.
  EXPECT_EQ(extract_value_candidates("Release 3.11 shipped in 2023."), (Names{"3.11", "2023"}));
  // A comma splits a number, so 10,000 gives two values.
  EXPECT_EQ(extract_value_candidates("10,000 users"), (Names{"10", "000"}));
  for (const char* v : {"2024", "3.11", "1.2.3", "2024-01-05"}) EXPECT_TRUE(is_value_object(v)) << v;
  // Rejected are a sign, a trailing dot, an empty group between dots, a letter prefix, a comma and
  // the empty string.
  for (const char* v : {"-5", "3.", "1..2", "v1.2", "10,000", ""}) {
    EXPECT_FALSE(is_value_object(v)) << v;
  }
  // Admission depends on relation and object together: works_at refuses a bare number but takes a
  // name, and released takes the year.
  EXPECT_FALSE(relation_admits_value_object("works_at", "2023"));
  EXPECT_TRUE(relation_admits_value_object("released", "2023"));
  EXPECT_TRUE(relation_admits_value_object("works_at", "Acme"));
}

TEST(Relations, ClassifyWithRelationship) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(classify_with_relationship("Alice", "Bob", "married_to"), P("person", "person"));
  // The relation name is matched without regard to case.
  EXPECT_EQ(classify_with_relationship("Alice", "Bob", "Married_To"), P("person", "person"));
  EXPECT_EQ(classify_with_relationship("Acme", "Kafka", "built_with"), P("project", "tech"));
  EXPECT_EQ(classify_with_relationship("Alice Smith", "Docker", "uses"), P("person", "tech"));
  // The two ends are typed independently, so one may stay unknown while the other is resolved.
  EXPECT_EQ(classify_with_relationship("Summit", "Berlin", "spoke_at"), P("unknown", "event"));
  EXPECT_EQ(classify_with_relationship("Alice", "Acme", "ceo_of"), P("unknown", "unknown"));
}

TEST(Relations, NormalizeRelation) {
  EXPECT_EQ(normalize_relation("Works At"), "works_at");
  EXPECT_EQ(normalize_relation("  CEO-of!!  "), "ceo_of");
  // The two UTF-8 bytes of the accented letter are not kept, and no underscore is left at the end
  // in their place.
  EXPECT_EQ(normalize_relation("caf\xC3\xA9"), "caf");
  // A run of separators becomes one underscore, and runs at either edge vanish.
  EXPECT_EQ(normalize_relation("--works--at--"), "works_at");
  // A result that starts with a digit is refused rather than repaired.
  EXPECT_EQ(normalize_relation("2nd_best"), std::nullopt);
  EXPECT_EQ(normalize_relation("----"), std::nullopt);
  // 64 characters is the longest name accepted; 65 gives nothing instead of a truncated name.
  EXPECT_EQ(normalize_relation(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(normalize_relation(std::string(65, 'a')), std::nullopt);
}

TEST(Relations, SmallHelpers) {
  EXPECT_EQ(strip_trailing_articles("works at the"), "works at");
  // Stripping repeats until no article is left, which can empty the string.
  EXPECT_EQ(strip_trailing_articles("a an the"), "");
  // The articles are matched in lowercase only.
  EXPECT_EQ(strip_trailing_articles("at The"), "at The");
  EXPECT_TRUE(contains_phrase_end_bounded("acme's ceo", "'s ceo"));
  EXPECT_FALSE(contains_phrase_end_bounded("acme's ceos", "'s ceo"));
  // The first "s ceo" runs on into "ceox", so the search has to continue to the second one, which
  // ends the text.
  EXPECT_TRUE(contains_phrase_end_bounded("ss ceox s ceo", "s ceo"));
  EXPECT_FALSE(contains_phrase_end_bounded("abc", ""));
}

TEST(Templates, PhraseMining) {
  // Names match in any case and the phrase comes back in lowercase.
  EXPECT_EQ(template_phrase("Alice works at Acme", "alice", "ACME"), "works at");
  // "is" and "at" are both function words, so no content word remains.
  EXPECT_EQ(template_phrase("alice is at acme", "alice", "acme"), std::nullopt);
  // The negation is dropped from the phrase, not replaced, so "does" and "work" become neighbours.
  EXPECT_EQ(template_phrase("alice does not work at acme", "alice", "acme"), "does work at");
  EXPECT_EQ(template_phrase("acme hired alice", "alice", "acme"), std::nullopt);
  // Seven words, one more than the limit.
  EXPECT_EQ(template_phrase("alice one two three four five six seven acme", "alice", "acme"),
            std::nullopt);
  // The object starts at byte 160 (5 + 150 + 5), beyond the 150 allowed.
  EXPECT_EQ(template_phrase("alice" + std::string(150, ' ') + "works acme", "alice", "acme"),
            std::nullopt);
}

TEST(Templates, LearnedExtraction) {
  const std::vector<RelationTemplate> work_at = {{"work at", "works_at"}};
  // The template matches the end of "does not work at", and the negation shows up as polarity -1.
  EXPECT_EQ(extract_learned_relations("alice does not work at acme", {"alice", "acme"}, work_at),
            std::vector<RelationCandidate>{cand("alice", "works_at", "acme", -1)});
  const std::vector<RelationTemplate> works_at = {{"works at", "employs"}};
  EXPECT_EQ(extract_learned_relations("Alice who works at Acme", {"Alice", "Acme"}, works_at),
            std::vector<RelationCandidate>{cand("Alice", "employs", "Acme")});
  // The text before the object does end in "works at", but the letter before it makes it part of a
  // longer word.
  EXPECT_TRUE(extract_learned_relations("Alice reworks at Acme", {"Alice", "Acme"}, works_at).empty());
  // A window with another entity inside is always skipped.
  EXPECT_TRUE(
      extract_learned_relations("Alice, Bob works at Acme", {"Alice", "Bob", "Acme"}, works_at)
          .size() == 1);
  EXPECT_TRUE(extract_learned_relations("Alice works at Acme", {"Alice", "Acme"}, {}).empty());
}

TEST(AttributeClaims, Sentences) {
  using V = std::vector<AttrClaim>;
  // The relation is "is" in every expected claim, also where the sentence has "are", "was" or
  // "were".
  auto c = [](const char* s, const char* v) { return AttrClaim{s, "is", v}; };
  EXPECT_EQ(extract_attribute_value_claims("My favourite colour is blue."),
            V{c("my favourite colour", "blue")});
  // "still" and the article are dropped from the front of the value.
  EXPECT_EQ(extract_attribute_value_claims("The server is still the primary"),
            V{c("the server", "primary")});
  EXPECT_EQ(extract_attribute_value_claims("Alice and Bob are currently in Paris"),
            V{c("alice and bob", "in paris")});
  // The first verb splits the sentence; a later "is" stays in the value.
  EXPECT_EQ(extract_attribute_value_claims("It is what it is"), V{c("it", "what it is")});
  EXPECT_EQ(extract_attribute_value_claims("Tom was here; Ann is there."),
            (V{c("tom", "here"), c("ann", "there")}));
  EXPECT_EQ(extract_attribute_value_claims("The cats were sure the dog is gone"),
            V{c("the cats", "sure the dog is gone")});
  // The dot ends the value, so only the 3 of 3.5 is kept.
  EXPECT_EQ(extract_attribute_value_claims("Version is 3.5"), V{c("version", "3")});
  EXPECT_EQ(extract_attribute_value_claims("#ops team is ready"), V{c("team", "ready")});
  // These include a verb with nothing before it, a bare year as subject, an eight-word subject and
  // a value that is only an article.
  for (const char* none : {"Is it raining", "2024 was a great year",
                           "The quick brown fox near the old barn is hungry", "The answer is the",
                           "c2FsdA=="}) {
    EXPECT_TRUE(extract_attribute_value_claims(none).empty()) << none;
  }
  // Punctuation around words goes, but an apostrophe inside a word stays.
  EXPECT_EQ(normalize_phrase("(beta), o'brien", {}), "beta o'brien");
  // Only the leading listed word is removed; the second "the" survives.
  EXPECT_EQ(normalize_phrase("the end of the road", {"the"}), "end of the road");
}

}  // namespace
}  // namespace korvane::graph
