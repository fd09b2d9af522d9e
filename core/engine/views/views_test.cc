// The views' pure rules (detector, directive normalisation, depth score,
// valence trend, as-of widening, evidence digest), then the views on an
// in-memory store filled with hand-made rows: entity profile and depth on a
// small graph, the stale and upcoming boundaries, the row reader's error
// order, facet recall's provenance and first-mention rules, knowledge gaps.
#include "engine/views/views.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>

#include "base/unix_time.h"
#include "engine/engine.h"
#include "engine/recall/recall_effects.h"
#include "engine/write/record.h"
#include "engine/consolidation/consolidate.h"

namespace korvane {
namespace {

// ------------------------------------------------------------ detector

struct DetectCase {
  const char* text;
  const char* refusal;  // "" when accepted
  // Compared only in rows whose refusal is empty; refused rows leave it "".
  const char* directive;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to name the parameter in
// its output. Without it the struct would be shown as raw bytes, which here are pointer values.
void PrintTo(const DetectCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class DetectorTable : public ::testing::TestWithParam<DetectCase> {};

// The label is compared for every row, so an accepted text must also come back with an empty
// refusal, and a refused one must carry no directive.
TEST_P(DetectorTable, RefusesOrReturnsTheTrimmedText) {
  const DetectCase& c = GetParam();
  const facets::Detection d = facets::detect_standing_instruction_v1(c.text);
  EXPECT_EQ(d.refusal, c.refusal) << c.text;
  // An empty label marks an accepted row. The fatal assertion on the optional has to come before
  // the dereference, which would be undefined on an empty one.
  if (*c.refusal == '\0') {
    ASSERT_TRUE(d.directive) << c.text;
    EXPECT_EQ(*d.directive, c.directive);
  } else {
    EXPECT_FALSE(d.directive) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DetectorTable,
    ::testing::Values(
        DetectCase{"", "empty_turn", ""}, DetectCase{" \t\u3000 ", "empty_turn", ""},
        DetectCase{"I always use tabs", "non_directive", ""},
        DetectCase{"Alwaysuse tabs", "non_directive", ""},
        DetectCase{"always-on display", "non_directive", ""},
        DetectCase{"\"Always use tabs", "embedded_occurrence", ""},
        DetectCase{"*always* use tabs", "embedded_occurrence", ""},
        DetectCase{"Always", "empty_directive", ""},
        DetectCase{"Always   ", "empty_directive", ""},
        DetectCase{"Always 2 spaces", "title_form", ""},
        DetectCase{"Always Use Tabs", "title_form", ""},
        DetectCase{"Always be concise", "title_form", ""},
        DetectCase{"Always the same", "title_form", ""},
        DetectCase{"Always ...", "title_form", ""},
        DetectCase{"Always, use tabs", "", "Always, use tabs"},
        DetectCase{"ALWAYS: reply in English", "", "ALWAYS: reply in English"},
        DetectCase{"Always \u2018use\u2019 tabs", "", "Always \u2018use\u2019 tabs"},
        DetectCase{"  Always reply   in English  ", "", "Always reply   in English"},
        DetectCase{"Always \u00e9crire en fran\u00e7ais", "", "Always \u00e9crire en fran\u00e7ais"}));

TEST(Facets, NormalisedDirectiveJoinsWordsAndLowercases) {
  EXPECT_EQ(facets::normalize_directive("Always reply   in\u00a0ENGLISH"),
            "always reply in english");
  // Pins the stored key format: a change of detector version, source or normalised text gives a
  // different key, and with it a different synthesis.
  EXPECT_EQ(facets::logical_key("R", "always x"), "explicit_always_v1:R:always x");
}

// Trimming works on the two ends and stops at the first letter or digit, so the dot in "(node.js)"
// survives. A text of punctuation alone becomes empty, and accented letters count as letters, not
// as something to strip.
TEST(Facets, TrimNonAlphanumericKeepsInnerPunctuation) {
  EXPECT_EQ(trim_non_alphanumeric("\u2018use\u2019"), "use");
  EXPECT_EQ(trim_non_alphanumeric("...!?"), "");
  EXPECT_EQ(trim_non_alphanumeric("(node.js)"), "node.js");
  EXPECT_EQ(trim_non_alphanumeric("\u00c9t\u00e9,"), "\u00c9t\u00e9");
}

// ------------------------------------------------------------ numbers

TEST(RelationshipDepthScore, MatchesTheHandComputedValues) {
  // Each log term is ln(1 + n) over a constant, so a count of zero gives ln 1 = 0 instead of an
  // undefined logarithm.
  EXPECT_EQ(relationship_depth_score(0, 0, 0, 0, 0), 0.0);
  // Each input sits exactly at its full share: ln 4/ln 4, ln 20/ln 20, 3/3, ln 10/ln 10 and 4/4,
  // giving 0.25 + 0.25 + 0.2 + 0.15 + 0.15 = 1.
  EXPECT_EQ(relationship_depth_score(3, 19, 3, 9, 4), 1.0);
  // 0.25·ln2/ln4 + 0.25·ln2/ln20 + 0.2/3 + 0.15·ln2/ln10 + 0.15/4
  const double by_hand = 0.25 * std::log(2.0) / std::log(4.0) +
                         0.25 * std::log(2.0) / std::log(20.0) + 0.2 / 3.0 +
                         0.15 * std::log(2.0) / std::log(10.0) + 0.15 * 0.25;
  EXPECT_NEAR(relationship_depth_score(1, 1, 1, 1, 1), by_hand, 1e-15);
  // The literal pins the value independently of the formula above, so a mistake made in both the
  // function and the hand computation would still show.
  EXPECT_DOUBLE_EQ(relationship_depth_score(1, 1, 1, 1, 1), 0.33216571930620364);
  // Only the sum is clamped: many sessions alone exceed the quarter.
  EXPECT_GT(relationship_depth_score(100, 0, 0, 0, 0), 0.25);
  // The sessions term alone is 0.25·ln 1001/ln 4, about 1.25, so the result of exactly 1 shows the
  // clamp at work.
  EXPECT_EQ(relationship_depth_score(1000, 1000, 10, 1000, 10), 1.0);
}

TEST(ValenceTrend, LaterHalfMinusEarlierHalf) {
  // Three values are too few for a trend. Without that minimum the halves {1} and {-1, 1} would
  // give 0 - 1 = -1.
  EXPECT_EQ(valence_trend({1.0, -1.0, 1.0}), 0.0);
  // The halves are {0, 0.5} with mean 0.25 and {1, 1} with mean 1, hence 0.75.
  EXPECT_DOUBLE_EQ(valence_trend({0.0, 0.5, 1.0, 1.0}), 0.75);
  // The middle value goes to the later half: {0, 0} against {1, 1, 1} gives 1. Put in the earlier
  // half, it would give 1 - 1/3.
  EXPECT_DOUBLE_EQ(valence_trend({0, 0, 1, 1, 1}), 1.0);
}

TEST(AsOf, WidenedRequest) {
  // Asking for nothing stays nothing: 4·0 = 0 is below the floor of 100, and the minimum wins.
  EXPECT_EQ(as_of_widened_k(0), 0u);
  EXPECT_EQ(as_of_widened_k(1), 4u);
  EXPECT_EQ(as_of_widened_k(10), 40u);
  // The point where the two limits meet: 4·25 = 100. Up to here the request grows fourfold; from
  // here to k = 100 it stays at 100.
  EXPECT_EQ(as_of_widened_k(25), 100u);
  EXPECT_EQ(as_of_widened_k(99), 100u);
  // Above 100 there is no widening left: min(1000, max(100, 250)) = 250.
  EXPECT_EQ(as_of_widened_k(250), 250u);
  // Four times this value does not fit in size_t. With 4k saturating at the maximum, the minimum
  // falls on max(100, k), which is k itself.
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
  EXPECT_EQ(as_of_widened_k(huge), huge);
}

TEST(SynthesisEvidence, DigestDependsOnRidsAndRevisionsNotDirectness) {
  // The fields are rid, revision and the direct flag. The second list differs from the first just
  // in its flags, the third just in the revision of "a" (1 instead of 0).
  const std::vector<SynthesisDependency> a = {{"a", 0, true}, {"b", 2, false}};
  const std::vector<SynthesisDependency> b = {{"a", 0, false}, {"b", 2, true}};
  const std::vector<SynthesisDependency> c = {{"a", 1, true}, {"b", 2, false}};
  EXPECT_EQ(consolidate::evidence_version(a), consolidate::evidence_version(b));
  EXPECT_NE(consolidate::evidence_version(a), consolidate::evidence_version(c));
  EXPECT_EQ(consolidate::evidence_version(a).size(), 64u);
}

// Trailing blanks and sentence punctuation are stripped together, so "really? !" becomes "really"
// and "e.g." loses its last dot. Leading punctuation stays, as in "...why", and a query made of
// nothing else ends up as the empty key.
TEST(Demand, QueriesNormaliseToOneKeyTrimmedOnlyAtTheEnd) {
  EXPECT_EQ(normalize_demand_query("What is the capital?"), "what is the capital");
  EXPECT_EQ(normalize_demand_query("  what   IS the capital \t"), "what is the capital");
  EXPECT_EQ(normalize_demand_query("really? !"), "really");
  EXPECT_EQ(normalize_demand_query(" ?! . ?"), "");
  EXPECT_EQ(normalize_demand_query("node.js"), "node.js");
  EXPECT_EQ(normalize_demand_query("e.g."), "e.g");
  EXPECT_EQ(normalize_demand_query("...why"), "...why");
}

// No namespace and a blank one are different buckets: the first is the global "", the second
// "default". A name that is not blank keeps its surrounding spaces, so " ns " and "ns" are
// separate buckets.
TEST(Demand, Buckets) {
  EXPECT_EQ(demand_bucket(std::nullopt), "");
  EXPECT_EQ(demand_bucket(std::string(" \t")), "default");
  EXPECT_EQ(demand_bucket(std::string("")), "default");
  EXPECT_EQ(demand_bucket(std::string(" ns ")), " ns ");
}

// The synthesis write the extraction uses, on a store with the built-in
// embedder: argument refusals in order, a fresh write, then a replay.
TEST(SynthesisWriter, RefusesBadArgumentsThenWritesOnceAndReplays) {
  // The dimension of 64 is what the source's embedding must match and what the three-element
  // vector below is refused against.
  auto opened = KorvaneDB::create(":memory:", 64);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  KorvaneDB& db = **opened;
  RecordRequest source;
  source.text = "Always use tabs";
  source.embedding = std::vector<float>(64, 0.125f);
  auto src = db.record(source);
  ASSERT_TRUE(src.ok()) << src.error().message();
  const nlohmann::json meta = {{"k", 1}};
  // Every call shares the idempotency key "key", so the replay further down can differ from the
  // first write in its evidence or arguments but not in its key.
  const auto write = [&](std::vector<std::string> rids, std::string_view text,
                         std::string_view axis, std::string_view granularity,
                         const nlohmann::json& m, std::optional<std::vector<float>> emb) {
    return consolidate::record_synthesis(db, rids, text, emb, axis, granularity, m, "key");
  };
  // One character past the limit; the successful write below uses exactly 64.
  const std::string axis65(65, 'a');
  // All the calls run while the array is being built, before the first check. Most early rows
  // carry several bad arguments at once, so the message shows which check comes first: the first
  // row has no sources, a blank text and a bad granularity, and must complain of the sources. A
  // nullptr becomes JSON null, which is accepted as metadata, while an array is not. The unknown
  // rid comes last, with all its other arguments valid.
  const struct {
    Result<nlohmann::json> got;
    const char* message;
  } refusals[] = {
      {write({}, " ", "x", "bad", nullptr, std::nullopt),
       "invalid input: record_synthesis: source_rids is empty"},
      {write({*src}, " \n", "x", "bad", nullptr, std::nullopt),
       "invalid input: record_synthesis: text is empty"},
      {write({*src}, "t", axis65, "atomic", nullptr, std::nullopt),
       "invalid input: record_synthesis: axis must be 1-64 lowercase ASCII letters, digits, '_' "
       "or '-'"},
      {write({*src}, "t", "Axis", "atomic", nullptr, std::nullopt),
       "invalid input: record_synthesis: axis must be 1-64 lowercase ASCII letters, digits, '_' "
       "or '-'"},
      {write({*src}, "t", "x", "Atomic", nullptr, std::nullopt),
       "invalid input: record_synthesis: granularity must be 'atomic' or 'rollup'"},
      {write({*src}, "t", "x", "rollup", nlohmann::json::array(), std::nullopt),
       "invalid input: record_synthesis: metadata must be an object or null"},
      {write({*src}, "t", "x", "rollup", nullptr, std::vector<float>(3, 1.0f)),
       "invalid embedding at record_synthesis(): dimension mismatch: expected 64, got 3"},
      {write({"missing"}, "t", "x", "rollup", nullptr, std::nullopt),
       "memory not found: consolidate_cluster: memory missing not found"},
  };
  for (const auto& r : refusals) {
    ASSERT_FALSE(r.got.ok()) << r.message;
    EXPECT_EQ(r.got.error().message(), r.message);
  }

  // The source is named twice on purpose. The report lists it once, and the second write, which
  // names it once, is still recognised as the same evidence.
  auto first = write({*src, *src}, "Always use tabs", std::string(64, 'a'), "atomic", meta,
                     std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE((*first)["idempotent_replay"].get<bool>());
  EXPECT_EQ((*first)["source_rids"], nlohmann::json::array({*src}));
  const std::string rid = (*first)["consolidated_rid"].get<std::string>();
  auto again = write({*src}, "Always use tabs", std::string(64, 'a'), "atomic", meta,
                     std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE((*again)["idempotent_replay"].get<bool>());
  EXPECT_EQ((*again)["consolidated_rid"], rid);

  // Taken only after the last synthesis write, because record_synthesis takes the connections
  // itself and must be called while none is held.
  auto guard = db.conn();
  // The source and one synthesis. Neither the refused calls nor the replay left a row behind, and
  // the next query shows that the replay logged no second operation either.
  EXPECT_EQ(*guard->query_int64("SELECT COUNT(*) FROM memories"), 2);
  EXPECT_EQ(*guard->query_int64("SELECT COUNT(*) FROM oplog WHERE op_type = 'consolidate'"), 1);
  // One member row although the source was passed twice.
  EXPECT_EQ(*guard->query_int64("SELECT COUNT(*) FROM consolidation_members"), 1);
  EXPECT_EQ(*guard->query_int64("SELECT COUNT(*) FROM memories WHERE synthesis_state = "
                                "'verified' AND source = 'inference' AND type = 'semantic' AND "
                                "consolidation_status = 'active'"),
            1);
  // The evidence row stores the revision the source had at the time, 0 here, and marks it as
  // direct.
  EXPECT_EQ(*guard->query_int64("SELECT COUNT(*) FROM synthesis_dependencies WHERE is_direct = 1 "
                                "AND source_revision_num = 0"),
            1);
}

// ------------------------------------------------------------ on a store

class ViewsStore : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes GoogleTest skip the test body, so the tests can use db_
  // without checking it.
  void SetUp() override {
    auto opened = KorvaneDB::create(":memory:", 4);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(opened).value();
    // Read once, so that all row times in a test are offsets from one instant. The views read the
    // clock themselves a little later, which is why the due dates below keep a margin of at least
    // a minute.
    now_ = now_secs();
  }

  // The guard returned by conn() is a temporary and is released at the end of that statement, so
  // the connection is free again before a test calls a view. A failed assertion leaves this helper
  // but not the calling test, which runs on and is reported as failed.
  void exec(const std::string& sql) {
    Status st = db_->conn()->exec(sql);
    ASSERT_TRUE(st.ok()) << st.error().message() << "\n" << sql;
  }

  // Seventeen significant digits bring any finite double back unchanged through text. Fewer would
  // shift the stored times, and the comparisons with now_ would fail.
  static std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
  }

  // A memory row with the columns the views read; `extra` is "col = value"
  // pairs applied after the insert.
  void memory(const std::string& rid, double created_at, const std::string& extra = "") {
    // One time fills all three columns, so created_at also decides how long ago the row was last
    // accessed, which the stale tests rely on. Columns not named here keep their schema defaults
    // until `extra` changes them. The strings are pasted into quoted literals and must hold no
    // single quote.
    exec("INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES ('" + rid +
         "', 'text of " + rid + "', " + num(created_at) + ", " + num(created_at) + ", " +
         num(created_at) + ")");
    if (!extra.empty()) exec("UPDATE memories SET " + extra + " WHERE rid = '" + rid + "'");
  }

  void mention(const std::string& rid, const std::string& entity) {
    exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('" + rid + "', '" +
         entity + "')");
  }

  void entity(const std::string& name, double first_seen, double last_seen) {
    exec("INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES ('" + name +
         "', 'person', " + num(first_seen) + ", " + num(last_seen) + ")");
  }

  std::unique_ptr<KorvaneDB> db_;
  double now_ = 0.0;
};

constexpr double kDay = 86400.0;

TEST_F(ViewsStore, EntityProfileOfTheWindow) {
  // First seen before the 90-day window begins. The profile must still report this date, so it
  // comes from the entity's own row and not from the memories counted.
  entity("ada", now_ - 100 * kDay, now_ - kDay);
  const double valences[] = {0.0, 0.5, 1.0, 1.0};
  for (int i = 0; i < 4; ++i) {
    const std::string rid = "m" + std::to_string(i);
    // The rows are 10, 9, 8 and 7 days old, so the valences are listed oldest first, as the trend
    // needs. Three rows are "work" and one is "general", three are calm and one has no emotion,
    // and the sessions split two and two.
    memory(rid, now_ - (10 - i) * kDay,
           "valence = " + num(valences[i]) + ", domain = '" + (i < 3 ? "work" : "general") +
               "', emotional_state = " + (i == 3 ? "NULL" : "'calm'") + ", session_id = '" +
               (i < 2 ? "s1" : "s2") + "'");
    mention(rid, "ada");
  }
  memory("old", now_ - 200 * kDay, "valence = -1");  // outside the window
  mention("old", "ada");
  // Inside the window but no longer active, so it must not be counted.
  memory("gone", now_ - kDay, "consolidation_status = 'consolidated'");
  mention("gone", "ada");
  memory("other_ns", now_ - kDay, "namespace = 'elsewhere'");
  mention("other_ns", "ada");

  auto p = db_->entity_profile("ada", 90.0, std::string("default"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->entity_type, "person");
  EXPECT_EQ(p->mention_count, 4);
  EXPECT_EQ(p->session_count, 2);
  EXPECT_EQ(p->domains, (std::vector<DomainCount>{{"work", 3}, {"general", 1}}));
  // (0 + 0.5 + 1 + 1) / 4; the trend is then the later mean 1 minus the earlier mean 0.25.
  EXPECT_DOUBLE_EQ(p->avg_valence, 0.625);
  EXPECT_DOUBLE_EQ(p->valence_trend, 0.75);
  EXPECT_EQ(p->dominant_emotion, "calm");
  // Mentions per day of the requested window, not of the time since the first mention.
  EXPECT_DOUBLE_EQ(p->interaction_frequency, 4 / 90.0);
  EXPECT_DOUBLE_EQ(p->first_seen, now_ - 100 * kDay);
  // This is the entity row's last_seen. The newest memory counted here is seven days old.
  EXPECT_DOUBLE_EQ(p->last_mentioned_at, now_ - kDay);

  // Without a namespace the other namespace's memory counts too.
  auto all = db_->entity_profile("ada", 90.0, std::nullopt);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->mention_count, 5);

  // A window of zero days holds no rows. The frequency must then be 0, not the NaN of 0/0, and a
  // known entity still gets a profile instead of an error.
  auto empty = db_->entity_profile("ada", 0.0, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->mention_count, 0);
  EXPECT_TRUE(empty->domains.empty());
  EXPECT_FALSE(empty->dominant_emotion);
  EXPECT_EQ(empty->interaction_frequency, 0.0);
  EXPECT_EQ(empty->window_days, 0.0);

  // An unknown entity surfaces as the database's own "no rows" error, unlike relationship_depth
  // below, which reports a missing memory.
  auto unknown = db_->entity_profile("nobody", 90.0, std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "database error: Query returned no rows");
}

TEST_F(ViewsStore, RelationshipDepthOnASmallGraph) {
  entity("ada", now_ - 10 * kDay, now_);
  // Two sessions and three memories in "default", one more elsewhere.
  memory("a", now_ - 3 * kDay, "session_id = 's1', domain = 'work', valence = 1");
  memory("b", now_ - 2 * kDay, "session_id = 's2', domain = 'health', valence = 0");
  // Without a session this row adds a memory but no session, and its domain "general" is left out
  // of the domains spanned.
  memory("c", now_ - 1 * kDay, "domain = 'general', valence = 0.5");
  // The namespace given to the call does not limit everything: this row stays out of the memory
  // and session counts, yet its valence and its domain "music" are included.
  memory("d", now_ - 1 * kDay, "namespace = 'x', domain = 'music', session_id = 's3', valence = -0.5");
  for (const char* rid : {"a", "b", "c", "d"}) mention(rid, "ada");
  // Edges: to bob twice (two relations), from carol, to herself, one dead.
  for (const auto& [src, dst, rel, dead] :
       std::vector<std::tuple<std::string, std::string, std::string, int>>{
           {"ada", "bob", "knows", 0}, {"ada", "bob", "works_with", 0},
           {"carol", "ada", "knows", 0}, {"ada", "ada", "likes", 0}, {"ada", "dan", "hates", 1}}) {
    // The id joins source, target and relation, so the two edges from ada to bob stay distinct.
    // The tombstoned edge must add neither "dan" as a connection nor "hates" as a relation.
    exec("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, tombstoned) "
         "VALUES ('" + src + dst + rel + "', '" + src + "', '" + dst + "', '" + rel +
         "', 1.0, 1.0, " + std::to_string(dead) + ")");
  }

  auto d = db_->relationship_depth("ada", std::string("default"));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->memories_mentioning, 3);
  // s1 and s2; s3 belongs to the other namespace.
  EXPECT_EQ(d->sessions_together, 2);
  EXPECT_DOUBLE_EQ(d->avg_valence, 0.25);  // every namespace: (1 + 0 + 0.5 - 0.5) / 4
  EXPECT_EQ(d->domains_spanning.size(), 3u);  // work, health, music; never general
  EXPECT_EQ(d->relationship_types.size(), 3u);  // knows, works_with, likes
  EXPECT_EQ(d->connection_count, 3);            // bob, carol, ada herself
  // Three counted memories over the ten days between first_seen and last_seen.
  EXPECT_NEAR(d->interaction_frequency, 3.0 / 10.0, 1e-6);
  // 0.25·ln3/ln4 + 0.25·ln4/ln20 + 0.2·1 + 0.15·ln4/ln10 + 0.15·0.75, by hand.
  const double by_hand = 0.25 * std::log(3.0) / std::log(4.0) +
                         0.25 * std::log(4.0) / std::log(20.0) + 0.2 +
                         0.15 * std::log(4.0) / std::log(10.0) + 0.15 * 0.75;
  EXPECT_NEAR(d->depth_score, by_hand, 1e-12);

  auto unknown = db_->relationship_depth("nobody", std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "memory not found: entity: nobody");
}

TEST_F(ViewsStore, StaleAndUpcomingBoundaries) {
  memory("imp", now_ - 40 * kDay, "importance = 0.9");
  // The threshold is inclusive, and the same literal 0.3 in the query gives the same double, so
  // equality holds.
  memory("edge", now_ - 40 * kDay, "importance = 0.3");
  memory("low", now_ - 40 * kDay, "importance = 0.29");
  memory("fresh", now_, "importance = 0.9");
  memory("retired", now_ - 40 * kDay, "importance = 0.9, consolidation_status = 'tombstoned'");
  memory("other", now_ - 40 * kDay, "importance = 0.5, namespace = 'x'");

  auto stale = db_->stale(30.0, 50, std::nullopt);
  ASSERT_TRUE(stale.ok()) << stale.error().message();
  std::vector<std::string> rids;
  for (const Memory& m : *stale) rids.push_back(m.rid);
  // Importance falls from 0.9 through 0.5 to 0.3. The others drop out for importance 0.29, an
  // access too recent, and a status that is not active.
  EXPECT_EQ(rids, (std::vector<std::string>{"imp", "other", "edge"}));
  auto in_x = db_->stale(30.0, 50, std::string("x"));
  ASSERT_TRUE(in_x.ok());
  ASSERT_EQ(in_x->size(), 1u);
  EXPECT_EQ(in_x->front().text, "text of other");
  // Zero is a real limit of no rows, not a request for all.
  EXPECT_TRUE(db_->stale(30.0, 0, std::nullopt)->empty());

  memory("soon", now_ - kDay, "due_at = " + num(now_ + 3600) + ", temporal_kind = 'deadline'");
  // Due after eight days, one past the horizon of seven; "past" fails at the other end, a minute
  // before the lower bound.
  memory("later", now_ - kDay, "due_at = " + num(now_ + 8 * kDay));
  memory("past", now_ - kDay, "due_at = " + num(now_ - 60));
  memory("sooner", now_ - kDay, "due_at = " + num(now_ + 60));
  auto up = db_->upcoming(7.0, 50, std::nullopt);
  ASSERT_TRUE(up.ok());
  ASSERT_EQ(up->size(), 2u);
  EXPECT_EQ((*up)[0].rid, "sooner");
  EXPECT_EQ((*up)[1].rid, "soon");
  EXPECT_EQ((*up)[1].temporal_kind, "deadline");
  // The horizon lies a day before now, and BETWEEN with its bounds reversed matches nothing, not
  // even "past", whose time falls between the two.
  EXPECT_TRUE(db_->upcoming(-1.0, 50, std::nullopt)->empty());
}

TEST_F(ViewsStore, RowReaderReportsMetadataBeforeOtherBadColumns) {
  // Two columns are bad at once: metadata at index 12 and access_count at index 8. The metadata
  // error must be reported first although its index is the higher one.
  memory("bad", now_ - 40 * kDay, "importance = 0.9, metadata = NULL, access_count = 2.5");
  auto stale = db_->stale(30.0, 50, std::nullopt);
  ASSERT_FALSE(stale.ok());
  EXPECT_NE(stale.error().message().find("at index: 12, name: metadata"), std::string::npos)
      << stale.error().message();
  // Repairs the metadata alone, so the error on access_count comes into view.
  exec("UPDATE memories SET metadata = '[1,2]' WHERE rid = 'bad'");
  stale = db_->stale(30.0, 50, std::nullopt);
  ASSERT_FALSE(stale.ok());
  EXPECT_NE(stale.error().message().find("Invalid column type Real at index: 8"),
            std::string::npos)
      << stale.error().message();
  exec("UPDATE memories SET access_count = 2 WHERE rid = 'bad'");
  stale = db_->stale(30.0, 50, std::nullopt);
  ASSERT_TRUE(stale.ok()) << stale.error().message();
  // Metadata that is valid JSON but not an object is returned as it is.
  EXPECT_EQ(stale->front().metadata, nlohmann::json::array({1, 2}));
  exec("UPDATE memories SET metadata = 'not json' WHERE rid = 'bad'");
  // Text that does not parse is read as an empty object, whereas the NULL above was an error.
  EXPECT_EQ(db_->stale(30.0, 50, std::nullopt)->front().metadata, nlohmann::json::object());
}

class FacetStore : public ViewsStore {
 protected:
  // A standing-instruction synthesis over the given (rid, is_direct) sources.
  void facet(const std::string& rid, const std::string& text, const std::string& ns,
             std::vector<std::pair<std::string, int>> sources, const std::string& state = "verified",
             const std::string& status = "active") {
    // Each facet is created at 1000, later than all of its sources, so a first mention of 10 or 50
    // can only have come from a source. The text given here replaces the one memory() inserts.
    memory(rid, 1000.0,
           "text = '" + text + "', namespace = '" + ns +
               "', synthesis_axis = 'standing_instruction', synthesis_state = '" + state +
               "', consolidation_status = '" + status + "'");
    for (const auto& [src, direct] : sources) {
      exec("INSERT INTO synthesis_dependencies (synthesis_rid, source_rid, source_revision_num, "
           "namespace, is_direct) VALUES ('" + rid + "', '" + src + "', 0, '" + ns + "', " +
           std::to_string(direct) + ")");
    }
  }
};

TEST_F(FacetStore, ProvenanceDeduplicationAndFirstMention) {
  memory("u1", 100.0, "metadata = '{\"source_turn\": 7}'");
  memory("u0", 50.0, "metadata = '{\"source_turn\": -1}'");
  memory("u2", 300.0, "metadata = 'not json'");
  memory("old", 10.0);
  memory("tool", 20.0, "source = 'tool'");
  facet("f1", "Always use tabs", "default", {{"u1", 1}, {"u0", 1}});
  facet("f2", "always  USE tabs", "default", {{"u2", 1}});      // duplicate, later
  facet("f3", "Always be brief", "default", {{"u2", 1}, {"old", 0}});  // indirect sets time
  facet("f4", "Always lie", "default", {{"u2", 1}, {"tool", 1}});  // a non-user source
  facet("f5", "Always hide", "default", {{"old", 0}});             // indirect only
  // Left out for its synthesis state; the next one is verified but no longer active, and the last
  // lives in another namespace.
  facet("f6", "Always wait", "default", {{"u2", 1}}, "superseded");
  facet("f7", "Always rest", "default", {{"u2", 1}}, "verified", "consolidated");
  facet("f8", "Always smile", "other", {{"u2", 1}});

  auto r = db_->recall_facets("default", 8);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // f1 and f3 remain. f2 normalises to the same directive as f1 and loses because its first
  // mention, 300, is later than 50.
  ASSERT_EQ(r->facets.size(), 2u);
  // Duplicates and facets that fail the provenance or state rules do not count as omitted; that
  // number is for valid ones cut by the limit.
  EXPECT_EQ(r->omitted, 0u);
  EXPECT_EQ(r->facets[0].rid, "f3");
  // The indirect source "old" sets the time, 10 against 300 for u2, but is absent from
  // source_rids, which holds direct sources.
  EXPECT_EQ(r->facets[0].first_mention_at, 10.0);
  EXPECT_EQ(r->facets[0].source_rids, (std::vector<std::string>{"u2"}));
  EXPECT_FALSE(r->facets[0].first_mention_turn);
  EXPECT_EQ(r->facets[1].rid, "f1");
  EXPECT_EQ(r->facets[1].first_mention_at, 50.0);
  // Sorted by rid, although u1 was inserted first.
  EXPECT_EQ(r->facets[1].source_rids, (std::vector<std::string>{"u0", "u1"}));
  EXPECT_EQ(r->facets[1].first_mention_turn, 7);  // the earlier source's -1 is unusable

  auto none = db_->recall_facets("default", 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->facets.empty());
  // The limit is applied after filtering and deduplication, so a limit of 0 still reports how many
  // facets there are.
  EXPECT_EQ(none->omitted, 2u);
  EXPECT_EQ(db_->recall_facets("empty", 8)->omitted, 0u);
}

TEST_F(FacetStore, EqualFirstMentionsGoByRid) {
  memory("u", 5.0);
  // Inserted ahead of "fa", so the result below shows the tie is settled by rid and not by
  // insertion order.
  facet("fb", "Always b", "default", {{"u", 1}});
  facet("fa", "Always a", "default", {{"u", 1}});
  auto r = db_->recall_facets("default", 1);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->facets.size(), 1u);
  EXPECT_EQ(r->facets[0].rid, "fa");
  EXPECT_EQ(r->omitted, 1u);
}

TEST_F(ViewsStore, KnowledgeGapsFilterAndOrder) {
  // Records the same question n times, each with one result, so the bucket's averages equal the
  // score given and 1.
  const auto ask = [&](const std::optional<std::string>& ns, const char* q, double score, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(db_->record_recall_demand(ns, q, score, 1).ok());
  };
  ask(std::nullopt, "what is the capital?", 0.1, 5);
  ask(std::nullopt, "twice asked", 0.0, 2);
  ask(std::nullopt, "well answered", 0.5, 5);
  ask(std::nullopt, "also poor", 0.2, 5);
  ask(std::nullopt, "never found", 0.0, 3);
  ask(std::string(" "), "blank namespace", 0.0, 3);

  // Asked at least 3 times with an average top score under 0.4, at most 20 rows. That drops "twice
  // asked" for its count and "well answered" for its 0.5, while "blank namespace" sits in another
  // bucket.
  auto gaps = db_->knowledge_gaps(std::nullopt, 3, 0.4, 20);
  ASSERT_TRUE(gaps.ok()) << gaps.error().message();
  std::vector<std::string> queries;
  for (const KnowledgeGap& g : *gaps) queries.push_back(g.query);
  // Five askings come before three, and of the two asked five times the one with the lower score
  // leads. The query comes back as it was worded, question mark included, though its key is
  // normalised.
  EXPECT_EQ(queries,
            (std::vector<std::string>{"what is the capital?", "also poor", "never found"}));
  EXPECT_EQ((*gaps)[0].count, 5u);
  // Compared with a tolerance because 0.1 has no exact binary form and the average is built from
  // five of them.
  EXPECT_NEAR((*gaps)[0].avg_top_score, 0.1, 1e-12);
  EXPECT_EQ((*gaps)[0].avg_results, 1.0);
  EXPECT_EQ(db_->knowledge_gaps(std::nullopt, 3, 0.4, 1)->size(), 1u);
  // A negative limit means no limit.
  EXPECT_EQ(db_->knowledge_gaps(std::nullopt, 3, 0.4, -1)->size(), 3u);
  // The question recorded under " " is found here, so recording and reading map a blank namespace
  // to the same bucket.
  auto blank = db_->knowledge_gaps(std::string("default"), 3, 0.4, 20);
  ASSERT_TRUE(blank.ok());
  ASSERT_EQ(blank->size(), 1u);
  EXPECT_EQ(blank->front().query, "blank namespace");
}

}  // namespace
}  // namespace korvane
