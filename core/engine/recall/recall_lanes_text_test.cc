/*
 * Checks the full-text side of recall from the single word up to the boosted pool: stems and verb
 * forms, keyword extraction, match expressions, then limits, strengths and boosts. Most tests
 * compare pure functions with values worked out by hand. One runs the built expressions against an
 * in-memory FTS5 table, because only SQLite can tell whether they parse.
 */
#include "engine/recall/recall_lanes_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/sqlite.h"

namespace korvane {
namespace {

using Strings = std::vector<std::string>;

// Copies the views into strings so that a whole list can be compared in one expectation.
Strings forms(std::string_view word) {
  Strings out;
  for (std::string_view f : irregular_verb_forms(word)) out.emplace_back(f);
  return out;
}

TEST(RecallLanesTextTest, StemRemovesTheFirstSuffixThatLeavesThreeBytes) {
  EXPECT_EQ("confer", simple_stem("conference"));
  EXPECT_EQ("nation", simple_stem("nations"));  // "ations" and "tions" leave too little
  // The stem is a plain cut: the doubled letter stays here, and the "i" stays in "happi" below.
  EXPECT_EQ("runn", simple_stem("running"));
  EXPECT_EQ("happi", simple_stem("happiness"));
  // "ations" stands before "s" in the table; the other way round the stem would be "organization".
  EXPECT_EQ("organiz", simple_stem("organizations"));
  EXPECT_EQ(std::nullopt, simple_stem("meet"));   // shorter than 5 bytes
  EXPECT_EQ(std::nullopt, simple_stem("table"));  // "able" would leave "t"
  EXPECT_EQ(std::nullopt, simple_stem("piano"));
}

TEST(RecallLanesTextTest, IrregularFormsMatchExactly) {
  EXPECT_EQ((Strings{"met", "meeting"}), forms("meet"));
  // A past form is a key of its own and leads back to the base form.
  EXPECT_EQ((Strings{"fall", "fallen", "falling"}), forms("fell"));
  EXPECT_EQ((Strings{"reading"}), forms("read"));
  // The lookup itself does not fold case; `keyword_variants` lowers the word before calling it.
  EXPECT_TRUE(forms("Meet").empty());
  EXPECT_TRUE(forms("walk").empty());
}

TEST(RecallLanesTextTest, KeywordsDropStopWordsShortPiecesAndPunctuation) {
  EXPECT_EQ((Strings{"Alice", "meet", "conference"}),
            query_keywords("Who did Alice meet at the conference?", is_fulltext_stop_word));
  // "b" and "c" fall to the two-byte minimum, and the other words are stop words.
  EXPECT_TRUE(query_keywords("what is a b c of it?", is_fulltext_stop_word).empty());
  // "most" and "every" are stop words only for the full-text runs.
  EXPECT_EQ((Strings{"most", "every", "café"}),
            query_keywords("most, every: café!", is_rescue_stop_word));
  EXPECT_EQ((Strings{"café"}), query_keywords("most, every: café!", is_fulltext_stop_word));
  // The hyphen separates two runs, and letters outside ASCII count as part of a word.
  EXPECT_EQ((Strings{"Über", "東京"}), query_keywords("Über-東京", is_fulltext_stop_word));
}

TEST(RecallLanesTextTest, KeywordsAreDistinctAndBoundedWhateverTheQueryLength) {
  // Duplicates are recognized by exact spelling, so the capitalized form survives next to the
  // lower-case one.
  EXPECT_EQ((Strings{"coffee", "tea", "Coffee"}),
            query_keywords("coffee tea coffee Coffee tea coffee", is_fulltext_stop_word));
  std::string huge;
  for (int i = 0; i < 200000; ++i) huge += "w" + std::to_string(i) + " ";
  const Strings words = query_keywords(huge, is_fulltext_stop_word);
  // The keyword limit decides here, not the window: "w0" to "w31" with their spaces take only 118
  // bytes.
  ASSERT_EQ(words.size(), kMaxQueryKeywords);
  EXPECT_EQ(words.front(), "w0");
  EXPECT_EQ(words.back(), "w" + std::to_string(kMaxQueryKeywords - 1));
  // The window ends on a character boundary: a 2-byte letter straddling the
  // cut is dropped whole.
  const std::string cut = std::string(kMaxFulltextQueryBytes - 1, 'a') + "é";
  // The text has 16385 bytes. The cut at 16384 falls on the second byte of "é", so the window
  // steps back to 16383.
  EXPECT_EQ(fulltext_query_window(cut).size(), kMaxFulltextQueryBytes - 1);
}

TEST(RecallLanesTextTest, PersonNamesLeaveTheTokensUnlessNothingWouldRemain) {
  Strings tokens{"Alice", "Smith", "meet", "conference"};
  drop_person_name_tokens(tokens, {"Alice Smith"});
  EXPECT_EQ((Strings{"meet", "conference"}), tokens);
  // Dropping the only token would leave nothing to search for, so the list must come back
  // unchanged.
  Strings only{"Alice"};
  drop_person_name_tokens(only, {"Alice"});
  EXPECT_EQ((Strings{"Alice"}), only);

  Strings people{"team", "launch"};
  // "X" is a single byte and "TEAM" equals "team" when ASCII case is ignored, so neither is added;
  // the double spaces produce no empty words.
  append_person_name_words(people, "Bob  O'Neil  X TEAM");
  EXPECT_EQ((Strings{"team", "launch", "Bob", "O'Neil"}), people);
}

TEST(RecallLanesTextTest, TermsQuoteEveryVariant) {
  // "meet" is too short for a stem but has irregular forms, "conference" has a stem but no forms,
  // and "Alice" has neither, so it stands without parentheses.
  EXPECT_EQ(R"(("meet" OR "met" OR "meeting"))", fulltext_term("meet"));
  EXPECT_EQ(R"(("conference" OR "confer"*))", fulltext_term("conference"));
  EXPECT_EQ(R"("Alice")", fulltext_term("Alice"));
  // A name word with quotes (people expansion) keeps no quote inside a term.
  EXPECT_EQ(R"(("ONeils" OR "oneil"*))", fulltext_term("O\"Neils"));

  const FulltextQuery q = build_fulltext_query({"meet", "conference"});
  EXPECT_EQ((Strings{R"(("meet" OR "met" OR "meeting"))", R"(("conference" OR "confer"*))"}),
            q.terms);
  // The parentheses keep each keyword's alternatives together on either side of AND.
  EXPECT_EQ(R"(("meet" OR "met" OR "meeting") AND ("conference" OR "confer"*))", q.and_query);
  EXPECT_EQ(R"(("meet" OR "met" OR "meeting") OR ("conference" OR "confer"*))", q.or_query);

  const FulltextQuery single = build_fulltext_query({"piano"});
  EXPECT_EQ(std::nullopt, single.and_query);
  EXPECT_EQ(R"("piano")", single.or_query);

  // "cats" has four bytes and so gets no stem. "running" appears twice, once as a word and once as
  // a form of "ran", since the rescue does not remove repeats.
  EXPECT_EQ(R"("cats" OR "running" OR "runn"* OR "ran" OR "run" OR "running")",
            rescue_match_expression({"cats", "running", "ran"}));
}

// Whatever the caller types, the expressions are valid FTS5 that match only
// words: operators, column filters and stray quotes are inert.
TEST(RecallLanesTextTest, OperatorsInTheQueryTextNeverReachFts5Syntax) {
  auto conn = db::Connection::open(":memory:");
  ASSERT_TRUE(conn.ok());
  // Two rows contain NEAR and NOT as ordinary words, so a search for those words has something to
  // find.
  ASSERT_TRUE(conn->exec("CREATE VIRTUAL TABLE t USING fts5(text);"
                         "INSERT INTO t(text) VALUES ('alpha NEAR beta'), ('gamma text'), "
                         "('delta NOT epsilon'), ('zeta');")
                  .ok());
  // Returns the number of matching rows, or -1 when the step fails. A count query yields a row
  // even for zero matches, so any result of at least 0 means FTS5 accepted the expression.
  auto matches = [&](const std::string& expr) {
    auto stmt = conn->prepare("SELECT count(*) FROM t WHERE t MATCH ?1");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind_text(1, expr).ok());
    auto row = stmt->step();
    EXPECT_TRUE(row.ok()) << expr << ": " << (row.ok() ? "" : row.error().message());
    return row.ok() && *row ? stmt->column_int64(0) : -1;
  };
  const std::vector<std::string> hostile = {
      "text:zeta",  "alpha NEAR(beta, 2)", "\"unbalanced", "gamma*", "^delta",
      "NOT epsilon", "AND OR NOT", "(zeta", "zeta)", "{text}: gamma", "delta - epsilon",
      "x\"y\"z", "zeta + gamma"};
  for (const std::string& text : hostile) {
    const Strings tokens = query_keywords(text, is_fulltext_stop_word);
    // Some inputs leave no keyword: "AND OR NOT" is all stop words, and the quoted letters x, y
    // and z are one byte each.
    if (tokens.empty()) continue;
    const FulltextQuery q = build_fulltext_query(tokens);
    // Only the syntax is checked in this loop; how many rows match does not matter. The joined
    // queries and each single term must all parse by themselves.
    EXPECT_GE(matches(q.or_query), 0) << text;
    if (q.and_query) EXPECT_GE(matches(*q.and_query), 0) << text;
    for (const std::string& term : q.terms) EXPECT_GE(matches(term), 0) << text;
    const Strings words = query_keywords(text, is_rescue_stop_word);
    if (!words.empty()) EXPECT_GE(matches(rescue_match_expression(words)), 0) << text;
  }
  // "text:zeta" searches the word "text" or "zeta", not the column "text".
  EXPECT_EQ(2, matches(build_fulltext_query(query_keywords("text:zeta", is_fulltext_stop_word))
                           .or_query));
  // Upper-case NEAR and NOT are words, never operators.
  EXPECT_EQ(1, matches(fulltext_term("NEAR")));
  EXPECT_EQ(1, matches(fulltext_term("NOT")));
}

TEST(RecallLanesTextTest, RunLimitAndImportanceFloor) {
  // Covers both ends of the clamp and the step from 3099 to 3100, where whole-number division
  // first passes the minimum.
  EXPECT_EQ(30u, fulltext_run_limit(0));
  EXPECT_EQ(30u, fulltext_run_limit(3099));
  EXPECT_EQ(31u, fulltext_run_limit(3100));
  EXPECT_EQ(200u, fulltext_run_limit(20000));
  EXPECT_EQ(200u, fulltext_run_limit(1000000));

  std::vector<double> importance;
  EXPECT_EQ(0.5, fulltext_importance_floor(importance));
  importance = {0.4, 0.6};
  EXPECT_DOUBLE_EQ(0.35, fulltext_importance_floor(importance));
  importance[1] = 0.0;
  EXPECT_EQ(0.25, fulltext_importance_floor(importance));  // 0.14 raised
  importance[1] = std::numeric_limits<double>::quiet_NaN();
  // Any comparison with a NaN is false, so a floor test written the other way round would let the
  // NaN through.
  EXPECT_EQ(0.25, fulltext_importance_floor(importance));
}

TEST(RecallLanesTextTest, StrengthsAreTheBestRankOverTheOverallBest) {
  // The better rank of "a" comes first and that of "b" second, so the result must not depend on
  // the order of the hits.
  const LexicalStrengthMap s =
      lexical_strengths({{"a", -4.0}, {"b", -2.0}, {"a", -1.0}, {"c", 0.5}, {"b", -3.0}});
  ASSERT_EQ(3u, s.size());
  EXPECT_EQ(1.0, s.at("a"));
  // The best rank of "b" is -3 and the overall best is -4, which gives 0.75.
  EXPECT_EQ(0.75, s.at("b"));
  EXPECT_EQ(0.0, s.at("c"));  // a positive rank says nothing
  // Neither rank is below -1e-9, so the hits cannot be told apart and all get full strength.
  const LexicalStrengthMap flat = lexical_strengths({{"a", 0.0}, {"b", -1e-10}});
  EXPECT_EQ(1.0, flat.at("a"));
  EXPECT_EQ(1.0, flat.at("b"));
  EXPECT_TRUE(lexical_strengths({}).empty());
}

TEST(RecallLanesTextTest, KeywordBoostUsesTheKnobOrTheLearnedWeight) {
  Tuning knob;
  knob.keyword_boost = 0.3;
  // 1 - 0.9 is below the minimum factor, so the result is 0.2 × 1.0 × 0.3.
  EXPECT_DOUBLE_EQ(0.06, keyword_lane_boost(0.31, 0.9, 1.0, knob));
  EXPECT_DOUBLE_EQ(0.3 * 0.7 * 0.5, keyword_lane_boost(0.31, 0.3, 0.5, knob));
  // The factor is 1 + 0.5 = 1.5 and strength 2.0 counts as 1.0, so dividing the boost by 1.5
  // leaves the weight itself.
  EXPECT_DOUBLE_EQ(0.3, keyword_lane_boost(0.31, -0.5, 2.0, knob) / 1.5);  // clamped strength
  Tuning learned;  // keyword_boost -1: the learned weight
  EXPECT_DOUBLE_EQ(0.2 * 0.31, keyword_lane_boost(0.31, 0.95, 1.0, learned));
  Tuning off;
  // Zero is a valid knob value that replaces the learned weight, unlike the default of -1.
  off.keyword_boost = 0.0;
  EXPECT_EQ(0.0, keyword_lane_boost(0.31, 0.1, 1.0, off));
}

TEST(RecallLanesTextTest, PoolMembersGetOneBoostAndOneTag) {
  auto result = [](std::string rid, double sim, std::vector<std::string> why) {
    RecallResult r;
    r.rid = std::move(rid);
    r.score = 0.4;
    r.scores.similarity = sim;
    r.why_retrieved = std::move(why);
    return r;
  };
  std::vector<RecallResult> pool = {result("tagged", 0.9, {"recent", "keyword_match"}),
                                    result("weak", 0.1, {"matched query"}),
                                    result("other", 0.2, {"matched query"})};
  // "other" is neither a hit nor in the map, so it shows that results outside the hits stay
  // untouched.
  const LexicalStrengthMap strengths = {{"tagged", 1.0}, {"weak", 0.5}};
  Tuning learned;
  // "weak" is listed twice but must be boosted once.
  boost_keyword_hits(pool, {"weak", "tagged", "weak"}, strengths, 0.31, learned);
  // The tag was already present, so neither the score nor the list of reasons changes, despite a
  // strength of 1.0.
  EXPECT_EQ(0.4, pool[0].score);
  EXPECT_EQ(2u, pool[0].why_retrieved.size());
  // Similarity 0.1 gives the factor 0.9; with strength 0.5 and weight 0.31 the boost is 0.1395.
  EXPECT_DOUBLE_EQ(0.4 + 0.9 * 0.5 * 0.31, pool[1].score);
  EXPECT_EQ((Strings{"matched query", "keyword_match"}), pool[1].why_retrieved);
  EXPECT_EQ(0.1, pool[1].scores.similarity);  // parts stay
  EXPECT_EQ(0.4, pool[2].score);
  EXPECT_EQ((Strings{"matched query"}), pool[2].why_retrieved);
}

}  // namespace
}  // namespace korvane
