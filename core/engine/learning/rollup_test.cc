// Rollup telemetry on an in-memory store: impression notes, expansions,
// selections, idempotent finalisation, the readiness reports and exports.
#include "engine/learning/rollup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "engine/engine.h"
#include "engine/learning/learning_test_support.h"

namespace korvane {
namespace {

// NaN compares false with every number, so a plain range check can let it through. The cases that
// use it show that finiteness is tested on its own.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Every test here starts with one rollup memory, `roll`, in namespace `ns`. The helpers write rows
// straight through SQL where the API under test is not the point.
class RollupTest : public testing_support::LearningStoreTest {
 protected:
  // The base set-up has to come first, because memory() writes to the store that the base fixture
  // provides.
  void SetUp() override {
    LearningStoreTest::SetUp();
    memory("roll", "ns");
  }
  // A memory that arrived from a peer at `applied_at` (its availability).
  void memory(const std::string& rid, const std::string& ns, const std::string& status = "active",
              std::optional<double> applied_at = 0.0) {
    // The values are pasted into the SQL text unescaped, so a rid, namespace or status passed here
    // must not contain a single quote.
    exec("INSERT INTO memories (rid, text, created_at, updated_at, last_access, namespace, "
         "consolidation_status) VALUES ('" + rid + "', 't', 1, 1, 1, '" + ns + "', '" + status +
         "')");
    // Passing nullopt writes no log row at all, which is a different state from a late arrival.
    // The default of 0.0 lies before any impression the tests record.
    if (applied_at) {
      exec("INSERT INTO replication_apply_log VALUES ('" + rid + "', 'record', 'peer', " +
           std::to_string(*applied_at) + ")");
    }
  }
  // Records an impression under a caller-chosen id, so that later calls and SQL checks can name
  // it. No namespace is passed.
  std::string impression(const std::string& id, const std::string& query = "q",
                         std::uint64_t rank = 0, const std::string& rollup = "roll") {
    auto r = db_->note_rollup_impression(rollup, query, std::nullopt, rank, 0.5, id);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(r.ok()) << r.error().message();
    // A gtest ASSERT cannot be used in a function that returns a value, so a failed note is
    // reported and the helper goes on to return an empty string.
    return r.ok() ? *r : std::string();
  }
};

// Folds success and failure into one string, so a single EXPECT_EQ can pin the exact error text
// and an unexpected success shows up as `<ok>`.
template <typename T>
std::string message(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

TEST_F(RollupTest, PayloadsAreBuiltByteForByte) {
  using namespace std::string_literals;
  // A score is written as the hex of its IEEE 754 bits: 1.0 has sign 0, biased exponent 1023 (3ff)
  // and a zero fraction. The `s` suffix matters, since a plain C string would end at the embedded
  // NUL.
  EXPECT_EQ(rollup_expansion_payload({{"a", 1.0}, {"b", std::nullopt}}),
            "a:3ff0000000000000\0b:none"s);
  // With no score on any child the `:none` marks vanish too, so an unscored list has a different
  // payload from a partly scored one.
  EXPECT_EQ(rollup_expansion_payload({{"a", std::nullopt}, {"b", std::nullopt}}), "a\0b"s);
  // Sections and the ids inside them are both separated by NUL. An empty omitted list drops its
  // whole section, as the next check shows.
  EXPECT_EQ(rollup_outcome_payload({"a", "b"}, {"a"}, {"c"}), "selected:a\0b\0corrected:a\0omitted:c"s);
  EXPECT_EQ(rollup_outcome_payload({"a", "b"}, {"a"}, {}), "selected:a\0b\0corrected:a"s);
  // BLAKE3 of the empty text, the published vector.
  EXPECT_EQ(stable_text_hash(""),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST_F(RollupTest, ImpressionNoteIsIdempotentAndRefusesAnotherPayload) {
  // Id and shape carry stray blanks and capitals on purpose: both are trimmed and the shape is
  // lower-cased before they are stored and compared.
  auto first = db_->note_rollup_impression_with_features("roll", "q", std::string("ns"), 2, 0.5,
                                                         3, std::string("  Ordered_List "),
                                                         std::string("  imp1 "));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, "imp1");
  // Leaving out the namespace still matches the first note, because it falls back to the rollup's
  // own namespace, `ns`. The repeat succeeds instead of counting as another payload.
  auto again = db_->note_rollup_impression_with_features("roll", "q", std::nullopt, 2, 0.5, 3,
                                                         std::string("ordered_list"),
                                                         std::string("imp1"));
  EXPECT_EQ(message(again), "<ok>");
  // Joins four values into one string: one row, the normalised shape, the requested count 3 and
  // the namespace. A second insert would turn the leading 1 into 2.
  EXPECT_EQ(text("SELECT COUNT(*) || query_shape || requested_count || namespace FROM "
                 "rollup_impressions"),
            "1ordered_list3ns");
  // Rank is 3 here instead of 2, and the shape and requested count are absent, so the same id now
  // stands for something else and is refused.
  EXPECT_EQ(message(db_->note_rollup_impression("roll", "q", std::nullopt, 3, 0.5,
                                                std::string("imp1"))),
            "invalid input: impression_id imp1 was already used with a different payload");
  // An id that is blank after trimming counts as not given, so one is generated: 32 hex digits
  // plus 4 hyphens make 36 characters.
  auto fresh = db_->note_rollup_impression("roll", "q", std::nullopt, 0, 0.5, std::string(" "));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->size(), 36u);  // a new UUIDv7
}

// One bad call and the exact error it must give. Rows are filled by position, so the order of the
// fields matters; `{}` leaves an optional unset.
struct RefusedNote {
  const char* name;
  const char* rollup;
  const char* query;
  double score;
  std::optional<std::uint64_t> requested;
  std::optional<std::string> shape;
  std::optional<std::string> ns;
  const char* message;
};

// Each row breaks one rule and keeps the other arguments valid, so the message identifies the
// check that fired. In `other_namespace` the trailing blank is the mismatch: unlike ids and
// shapes, a namespace is compared without trimming.
const RefusedNote kRefusedNotes[] = {
    {"blank_rid", " ", "q", 0.5, {}, {}, {},
     "invalid input: rollup impression requires non-empty rollup_rid/query_text and a finite score"},
    {"blank_query", "roll", "\t", 0.5, {}, {}, {},
     "invalid input: rollup impression requires non-empty rollup_rid/query_text and a finite score"},
    {"nan_score", "roll", "q", kNan, {}, {}, {},
     "invalid input: rollup impression requires non-empty rollup_rid/query_text and a finite score"},
    {"zero_requested", "roll", "q", 0.5, 0, {}, {},
     "invalid input: rollup impression requested_count must be positive"},
    {"unknown_shape", "roll", "q", 0.5, {}, "table", {},
     "invalid input: rollup impression query_shape must be point, list, ordered_list, summary, "
     "or other"},
    {"unknown_rollup", "nope", "q", 0.5, {}, {}, {}, "memory not found: rollup: nope"},
    {"other_namespace", "roll", "q", 0.5, {}, {}, "ns ",
     "invalid input: rollup roll belongs to namespace ns, not ns "},
};

// The fixture already derives from a test class, so the parameter is added through
// WithParamInterface; TestWithParam would bring in a second testing::Test base.
class RefusedNoteTest : public RollupTest, public ::testing::WithParamInterface<RefusedNote> {};

TEST_P(RefusedNoteTest, IsRefusedAndWritesNothing) {
  const RefusedNote& c = GetParam();
  auto r = db_->note_rollup_impression_with_features(c.rollup, c.query, c.ns, 0, c.score,
                                                     c.requested, c.shape, std::nullopt);
  EXPECT_EQ(message(r), c.message);
  // An error alone would not show that the check ran before the insert; the empty table does.
  EXPECT_EQ(text("SELECT COUNT(*) FROM rollup_impressions"), "0");
}

// gtest builds test names from this string, so each `name` must be unique in its table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedNoteTest, ::testing::ValuesIn(kRefusedNotes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RollupTest, ExpansionNormalisesAndOnlyRepeatsItsOwnPayload) {
  impression("i");
  // Ids are trimmed, blanks dropped and repeats collapsed before ranks are given: four inputs
  // become x at rank 0 and y at rank 1, hence the count of 2. Neither child has a row in memories,
  // and the expansion does not require one.
  auto n = db_->note_rollup_expansion("i", {"x", " x ", "", "y"});
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(text("SELECT group_concat(child_rid || rank, ',') FROM rollup_impression_children"),
            "x0,y1");
  // The comparison is made on the normalised list, so this cleaner spelling counts as the same
  // expansion.
  EXPECT_EQ(message(db_->note_rollup_expansion("i", {"x", "y"})), "<ok>");
  // Order is part of the payload, since it sets each child's rank.
  EXPECT_EQ(message(db_->note_rollup_expansion("i", {"y", "x"})),
            "invalid input: rollup impression i was expanded with a different child payload");
  // Same children in the same order, but one score changes the payload from the bare form to the
  // scored one, so it conflicts with the first expansion.
  EXPECT_EQ(message(db_->note_rollup_expansion_with_scores("i", {{"x", 0.5}, {"y", {}}})),
            "invalid input: rollup impression i was expanded with a different child payload");
  EXPECT_EQ(message(db_->note_rollup_expansion("nope", {})),
            "memory not found: rollup impression: nope");
}

TEST_F(RollupTest, NonFiniteScoreAnywhereIsRefusedBeforeWriting) {
  impression("i");
  // The NaN sits on a blank child that normalisation would drop. The call still fails, so scores
  // are checked before blank ids are removed.
  auto r = db_->note_rollup_expansion_with_scores("i", {{"x", 0.5}, {" ", kNan}});
  EXPECT_EQ(message(r), "invalid input: rollup expansion child scores must be finite");
  // A NULL expanded_at means the impression can still be expanded; the refused call must leave it
  // that way.
  EXPECT_EQ(text("SELECT COALESCE(expanded_at, 'open') FROM rollup_impressions"), "open");
}

TEST_F(RollupTest, EmptyExpansionClosesTheChildList) {
  impression("i");
  // Zero children is a valid expansion. It stamps expanded_at, so the impression counts as
  // expanded and a later non-empty list is a conflict.
  EXPECT_EQ(*db_->note_rollup_expansion("i", {}), 0u);
  EXPECT_NE(text("SELECT expanded_at FROM rollup_impressions"), "<none>");
  EXPECT_EQ(message(db_->note_rollup_expansion("i", {"x"})),
            "invalid input: rollup impression i was expanded with a different child payload");
  // Finalising works with nothing to label, because the requirement is that an expansion was
  // recorded and not that it returned children.
  EXPECT_EQ(*db_->finalize_rollup_outcome_with_omissions("i", {}, {}, {}), 0u);
}

TEST_F(RollupTest, SelectionsLabelOnlyReturnedChildrenOnce) {
  impression("i");
  ASSERT_TRUE(db_->note_rollup_expansion("i", {"a", "b"}).ok());
  // The boolean tells whether a new label was stored. An unknown impression, a child that was not
  // returned and a repeated label give false, not an error.
  EXPECT_FALSE(*db_->note_rollup_selection("nope", "a", "selected"));
  EXPECT_FALSE(*db_->note_rollup_selection("i", "zz", "selected"));
  EXPECT_TRUE(*db_->note_rollup_selection("i", "a", "selected"));
  EXPECT_FALSE(*db_->note_rollup_selection("i", "a", "selected"));
  // The source is matched by exact case, unlike query_shape, which is lower-cased first.
  EXPECT_EQ(message(db_->note_rollup_selection("i", "a", "Selected")),
            "invalid input: rollup selection source must be 'selected' or 'corrected'");
  ASSERT_TRUE(db_->finalize_rollup_outcome_with_omissions("i", {"a"}, {}, {}).ok());
  // After finalisation a label that already exists is still a harmless repeat, while a new one for
  // `b` is an error, since it would change a closed outcome.
  EXPECT_FALSE(*db_->note_rollup_selection("i", "a", "selected"));
  EXPECT_EQ(message(db_->note_rollup_selection("i", "b", "selected")),
            "invalid input: rollup impression i already has a finalized outcome");
}

TEST_F(RollupTest, FinalisationIsIdempotentByPayload) {
  memory("c", "ns");
  impression("i");
  ASSERT_TRUE(db_->note_rollup_expansion("i", {"a", "b", "d"}).ok());
  // Listing `d` only as corrected also makes it selected, so it gets two outcome rows. The result
  // counts distinct children, not rows: a, b and d plus the omitted c make 4.
  auto first = db_->finalize_rollup_outcome_with_omissions("i", {"b", "a", "a"}, {"d"}, {"c"});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, 4u);  // a, b, d positive; c omitted
  // Snapshot of outcome rows, added children and finalisation time, joined by `|`. Keeping the
  // time in it lets the later comparison prove that a repeat does not stamp the impression again.
  const std::string rows =
      "SELECT (SELECT group_concat(child_rid || source, ',') FROM (SELECT * FROM "
      "rollup_impression_outcomes ORDER BY child_rid, source)) || '|' || (SELECT "
      "group_concat(child_rid) FROM rollup_impression_additions) || '|' || (SELECT "
      "outcome_finalized_at FROM rollup_impressions)";
  const std::string before = text(rows);
  // Cuts off the part after the last `|`, the finalisation time, which differs from run to run.
  EXPECT_EQ(before.substr(0, before.rfind('|')),
            "aselected,bselected,dcorrected,dselected|c");
  // Different spelling, same outcome: blanks are trimmed, repeats collapse, the order of ids does
  // not matter, and naming `d` as selected adds nothing to its correction.
  EXPECT_EQ(*db_->finalize_rollup_outcome_with_omissions("i", {" a", "b", "d"}, {"d"}, {"c", "c"}),
            4u);
  EXPECT_EQ(text(rows), before);
  // Dropping the omitted child changes the payload, and so does dropping the correction in the
  // next call, even though `d` stays selected there.
  EXPECT_EQ(message(db_->finalize_rollup_outcome_with_omissions("i", {"a", "b"}, {"d"}, {})),
            "invalid input: rollup impression i was finalized with a different outcome");
  EXPECT_EQ(message(db_->finalize_rollup_outcome_with_omissions("i", {"a", "b", "d"}, {}, {"c"})),
            "invalid input: rollup impression i was finalized with a different outcome");
}

// Corrected children are not a field because the test passes `b` for them in every case.
struct RefusedOutcome {
  const char* name;
  std::vector<std::string> selected;
  std::vector<std::string> omitted;
  const char* message;
};

class RefusedOutcomeTest : public RollupTest,
                           public ::testing::WithParamInterface<RefusedOutcome> {
 protected:
  // Prepares one memory for each way an omitted child can be unacceptable: wrong namespace,
  // inactive status, arrival after serving, or no arrival record.
  void SetUp() override {
    RollupTest::SetUp();
    memory("other_ns", "elsewhere");
    memory("merged", "ns", "consolidated");
    memory("late", "ns", "active", 1e12);
    memory("unlogged", "ns", "active", std::nullopt);
    memory("fine", "ns");
    impression("i");
    ASSERT_TRUE(db_->note_rollup_expansion("i", {"a", "b"}).ok());
    // `b` is labelled in advance to match the corrected list the test passes, so the earlier label
    // agrees and is not the cause of any refusal.
    ASSERT_TRUE(db_->note_rollup_selection("i", "b", "corrected").ok());
  }
};

TEST_P(RefusedOutcomeTest, IsRefusedAndLeavesTheImpressionOpen) {
  const RefusedOutcome& c = GetParam();
  EXPECT_EQ(message(db_->finalize_rollup_outcome_with_omissions("i", c.selected, {"b"}, c.omitted)),
            c.message);
  // The payload hash is still NULL after a refusal, so the impression can be finalised later; the
  // count below shows that no omitted child was stored either.
  EXPECT_EQ(text("SELECT COALESCE(outcome_payload_hash, 'open') FROM rollup_impressions"), "open");
  EXPECT_EQ(text("SELECT COUNT(*) FROM rollup_impression_additions"), "0");
}

// The cases also pin the order of checks. In `both_lists`, `a` is a returned child too, yet the
// overlap between the lists is reported first. `unlogged` gives the same message as `late`: a
// missing arrival record counts as not available.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOutcomeTest,
    ::testing::Values(
        RefusedOutcome{"both_lists", {"a"}, {"a"},
                       "invalid input: a rollup child cannot be both returned-selected and "
                       "caller-omitted"},
        RefusedOutcome{"not_returned", {"zz"}, {},
                       "invalid input: child zz was not returned by rollup impression i"},
        RefusedOutcome{"omitted_returned", {}, {"a"},
                       "invalid input: omitted child a was already returned by rollup "
                       "impression i"},
        RefusedOutcome{"omitted_unknown", {}, {"ghost"},
                       "memory not found: omitted rollup child: ghost"},
        RefusedOutcome{"omitted_other_ns", {}, {"other_ns"},
                       "invalid input: omitted child other_ns belongs to namespace elsewhere, "
                       "not ns"},
        RefusedOutcome{"omitted_inactive", {}, {"merged"},
                       "invalid input: omitted child merged is not active"},
        RefusedOutcome{"omitted_later", {}, {"late"},
                       "invalid input: omitted child late was not available when rollup "
                       "impression i was served"},
        RefusedOutcome{"omitted_unlogged", {}, {"unlogged"},
                       "invalid input: omitted child unlogged was not available when rollup "
                       "impression i was served"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RollupTest, EarlierLabelMustAgreeWithTheOutcome) {
  impression("i");
  ASSERT_TRUE(db_->note_rollup_expansion("i", {"a"}).ok());
  ASSERT_TRUE(*db_->note_rollup_selection("i", "a", "corrected"));
  // A label noted earlier may not vanish at finalisation. Being selected does not cover it,
  // because the stored source is `corrected`.
  EXPECT_EQ(message(db_->finalize_rollup_outcome_with_omissions("i", {"a"}, {}, {})),
            "invalid input: existing corrected outcome for child a is absent from the finalized "
            "payload");
  // Success on the second try shows that the refusal left the impression open.
  EXPECT_EQ(message(db_->finalize_rollup_outcome_with_omissions("i", {}, {"a"}, {})), "<ok>");
}

TEST_F(RollupTest, UnexpandedImpressionCannotBeFinalised) {
  impression("i");
  EXPECT_EQ(message(db_->finalize_rollup_outcome_with_omissions("i", {}, {}, {})),
            "invalid input: rollup impression i has not been expanded");
  EXPECT_EQ(message(db_->finalize_rollup_outcome_with_omissions("nope", {}, {}, {})),
            "memory not found: rollup impression: nope");
}

// ------------------------------------------------------------ reports

TEST_F(RollupTest, EmptyLogReportsNoDataWithEveryZeroGate) {
  // Both filters are left empty, so neither namespace nor time narrows the report.
  auto outcome = db_->rollup_outcome_report(std::nullopt, std::nullopt);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->evidence_status, "no_data");
  EXPECT_TRUE(outcome->per_rank.empty());
  // With no impressions there is nothing to divide by, so the rate stays unset instead of reading
  // as zero.
  EXPECT_FALSE(outcome->expansion_rate.has_value());
  // The comparison fixes wording and order. No share limit appears in the list, since an empty log
  // cannot exceed a maximum.
  EXPECT_EQ(outcome->readiness_failures,
            (std::vector<std::string>{
                "finalized_impressions requires at least 200 (observed 0)",
                "finalized_distinct_queries requires at least 30 (observed 0)",
                "finalized_distinct_rollups requires at least 20 (observed 0)",
                "finalized_selected_children requires at least 50 (observed 0)",
                "explicitly_unselected_children requires at least 50 (observed 0)",
                "telemetry_completion_rate requires at least 0.80 (observed 0.0000)"}));
  auto membership = db_->rollup_membership_report(std::nullopt, std::nullopt);
  ASSERT_TRUE(membership.ok());
  EXPECT_EQ(membership->evidence_status, "no_data");
  EXPECT_EQ(membership->readiness_failures.size(), 4u);
  const nlohmann::json j = rollup_outcome_report_to_json(*outcome);
  EXPECT_TRUE(j["since"].is_null());
  // nlohmann::json keeps object keys in a sorted map, so begin() gives the smallest key and not
  // the first one inserted.
  EXPECT_EQ(j.begin().key(), "distinct_queries");  // keys in byte order
}

struct BoundCase {
  const char* name;
  std::optional<double> since;
  std::optional<double> until;
  const char* outcome_message;
};

class BoundTest : public RollupTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(BoundTest, BadBoundsAreRefused) {
  const BoundCase& c = GetParam();
  // The limit of 10 is valid throughout, so only the bounds can cause a refusal.
  EXPECT_EQ(message(db_->rollup_outcome_examples(std::nullopt, c.since, c.until, 10)),
            c.outcome_message);
}

// An infinite bound is refused; an open end is expressed by leaving the value unset. Equal bounds
// are accepted, so a window may cover a single instant.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundTest,
    ::testing::Values(
        BoundCase{"nan_since", kNan, {},
                  "invalid input: rollup outcome examples require finite time bounds"},
        BoundCase{"inf_until", {}, std::numeric_limits<double>::infinity(),
                  "invalid input: rollup outcome examples require finite time bounds"},
        BoundCase{"reversed", 5.0, 4.0,
                  "invalid input: rollup outcome examples require since <= until"},
        BoundCase{"equal", 5.0, 5.0, "<ok>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RollupTest, ReportBoundsMustBeFinite) {
  EXPECT_EQ(message(db_->rollup_outcome_report(std::nullopt, kNan)),
            "invalid input: rollup outcome report requires a finite since timestamp");
  EXPECT_EQ(message(db_->rollup_membership_report(std::nullopt,
                                                  -std::numeric_limits<double>::infinity())),
            "invalid input: rollup membership report since must be finite");
  EXPECT_EQ(message(db_->rollup_membership_examples(std::nullopt, 2.0, 1.0, 10)),
            "invalid input: rollup membership examples require finalized_since <= "
            "finalized_until");
  EXPECT_EQ(message(db_->rollup_membership_examples(std::nullopt, kNan, std::nullopt, 10)),
            "invalid input: rollup membership examples require finite finalization bounds");
}

// A log built straight into the tables: `n` finalised impressions over
// `queries` query hashes and `rollups` rollups, each with one selected and
// one unselected child; `heavy` extra impressions share query q0.
class ReadinessTest : public RollupTest {
 protected:
  // Times are fixed at created 1, expanded 2 and finalised 3, so tests can place a `since` between
  // them. Both `queries` and `rollups` must be above zero, as they are used as divisors.
  void build(int n, int queries, int rollups, int heavy) {
    std::string sql;
    for (int r = 0; r < rollups; ++r) {
      sql += "INSERT INTO memories (rid, text, created_at, updated_at, last_access, namespace) "
             "VALUES ('R" + std::to_string(r) + "', 't', 1, 1, 1, 'ns');";
    }
    for (int i = 0; i < n + heavy; ++i) {
      const std::string id = "imp" + std::to_string(i);
      // The first `n` impressions cycle through the queries; the heavy ones all land on q0 to
      // raise its share.
      const int q = i < n ? i % queries : 0;
      sql += "INSERT INTO rollup_impressions (impression_id, rollup_rid, query_hash, namespace, "
             "rank, score, created_at, expanded_at, outcome_finalized_at, outcome_payload_hash) "
             "VALUES ('" + id + "', 'R" + std::to_string(i % rollups) + "', 'q" +
             std::to_string(q) + "', 'ns', " + std::to_string(i % 2) + ", 0.5, 1, 2, 3, 'h');"
             "INSERT INTO rollup_impression_children VALUES ('" + id + "', 'a', 0, NULL), ('" +
             id + "', 'b', 1, NULL);"
             "INSERT INTO rollup_impression_outcomes VALUES ('o" + id + "', '" + id +
             "', 'a', 'selected', 3);";
    }
    exec(sql);
  }
};

TEST_F(ReadinessTest, ExactThresholdsAreReady) {
  // 200 over 40 queries (5 each) and 20 rollups (10 each); 40 of 200 would
  // be too many for one rollup, so the rollups take turns.
  build(200, 40, 20, 0);
  // Leave 50 impressions expanded but not finalised: 200 / 250 = 0.8.
  std::string sql;
  // These rows have no finalisation time, so they add to the total and the completion denominator
  // but not to the finalised counts.
  for (int i = 0; i < 50; ++i) {
    sql += "INSERT INTO rollup_impressions (impression_id, rollup_rid, query_hash, namespace, "
           "rank, score, created_at, expanded_at) VALUES ('open" + std::to_string(i) +
           "', 'R0', 'q" + std::to_string(i) + "', 'ns', 0, 0.5, 1, 2);";
  }
  exec(sql);
  auto r = db_->rollup_outcome_report(std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->telemetry_completion_rate, 0.8);
  EXPECT_EQ(r->finalized_selected_children, 200);
  EXPECT_EQ(r->explicitly_unselected_children, 200);
  // front() is reached only when the check fails, and then the list has an entry.
  EXPECT_TRUE(r->readiness_failures.empty()) << r->readiness_failures.front();
  EXPECT_EQ(r->evidence_status, "ready_for_offline_evaluation");
  ASSERT_EQ(r->per_rank.size(), 2u);
  EXPECT_EQ(r->per_rank[0].impressions, 150);  // 100 finalised + 50 open at rank 0
  EXPECT_EQ(r->per_rank[1].finalized_selected_children, 100);
  // Rank here is that of the impression, not of the child. Its 100 finalised impressions returned
  // 200 children, one selected in each: 100 / 200.
  EXPECT_EQ(r->per_rank[1].explicit_child_selection_rate, 0.5);
}

TEST_F(ReadinessTest, OneQueryAboveAQuarterIsInsufficient) {
  // 190 impressions spread over 38 queries (5 each) and 60 more on q0:
  // q0 holds 65 of 250 = 0.26.
  build(190, 38, 20, 60);
  auto r = db_->rollup_outcome_report(std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->finalized_impressions, 250);
  EXPECT_EQ(r->max_finalized_query_share, 65.0 / 250.0);
  EXPECT_EQ(r->evidence_status, "insufficient_evidence");
  // The other gates pass with 38 queries, 20 rollups and every impression finalised, so the query
  // share is the single failure.
  EXPECT_EQ(r->readiness_failures,
            (std::vector<std::string>{
                "max_finalized_query_share must be at most 0.25 (observed 0.2600)"}));
}

TEST_F(ReadinessTest, NamespaceAndSinceFilterEveryCount) {
  build(10, 5, 2, 0);
  // The lower bound is inclusive and applies to the creation time: 1.0 keeps rows created at 1,
  // while 1.5 drops them although they were expanded at 2 and finalised at 3.
  EXPECT_EQ(db_->rollup_outcome_report(std::string("ns"), 1.0)->total_impressions, 10);
  EXPECT_EQ(db_->rollup_outcome_report(std::string("ns"), 1.5)->evidence_status, "no_data");
  EXPECT_EQ(db_->rollup_outcome_report(std::string("other"), std::nullopt)->finalized_impressions,
            0);
}

// ------------------------------------------------------------ exports

TEST_F(RollupTest, ExamplesExportReturnedAndAddedChildren) {
  // Only `c` needs a memory row, because omitted children are checked against the store.
  memory("c", "ns");
  impression("i");
  ASSERT_TRUE(db_->note_rollup_expansion_with_scores("i", {{"a", 0.25}, {"b", std::nullopt}}).ok());
  ASSERT_TRUE(db_->finalize_rollup_outcome_with_omissions("i", {}, {"a"}, {"c"}).ok());

  auto outcome = db_->rollup_outcome_examples(std::nullopt, std::nullopt, std::nullopt, 1000);
  ASSERT_TRUE(outcome.ok());
  // This export covers returned children only; the omitted `c` shows up in the membership export
  // below, which has three rows.
  ASSERT_EQ(outcome->size(), 2u);
  EXPECT_EQ((*outcome)[0].child_rid, "a");
  EXPECT_TRUE((*outcome)[0].selected && (*outcome)[0].corrected);
  EXPECT_FALSE((*outcome)[1].selected);
  EXPECT_EQ((*outcome)[1].returned_child_count, 2u);
  EXPECT_EQ(db_->rollup_outcome_examples(std::nullopt, std::nullopt, std::nullopt, 1)->size(), 1u);
  // A limit of 0 means no rows, not an unlimited export.
  EXPECT_TRUE(db_->rollup_outcome_examples(std::nullopt, std::nullopt, std::nullopt, 0)->empty());

  auto membership =
      db_->rollup_membership_examples(std::nullopt, std::nullopt, std::nullopt, 1000);
  ASSERT_TRUE(membership.ok());
  ASSERT_EQ(membership->size(), 3u);
  const RollupMembershipExample& added = (*membership)[2];
  EXPECT_EQ(added.child_rid, "c");
  EXPECT_FALSE(added.returned);
  EXPECT_TRUE(added.omitted_positive && added.positive);
  EXPECT_FALSE(added.corrected);
  // A child that was never shown has no position or score, so both stay unset.
  EXPECT_FALSE(added.child_rank.has_value() || added.child_score.has_value());
  EXPECT_EQ(added.omission_source, "caller_false_negative");
  EXPECT_EQ((*membership)[0].child_score, 0.25);
  EXPECT_TRUE((*membership)[0].positive && (*membership)[0].corrected);
  // The key hashes the namespace, a NUL and the query's own hash, so the same query text in two
  // namespaces gives two keys.
  EXPECT_EQ((*membership)[0].query_key,
            stable_text_hash(std::string("ns") + '\0' + stable_text_hash("q")));

  auto report = db_->rollup_membership_report(std::nullopt, std::nullopt);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->finalized_added_children, 1);
  // One added child, `c`, out of the three in the membership export: a, b and c.
  EXPECT_EQ(report->added_child_rate, 1.0 / 3.0);
  EXPECT_EQ(report->evidence_status, "insufficient_evidence");
}

}  // namespace
}  // namespace korvane
