/*
 * Runs the consolidation functions against a small in-memory store and checks both the JSON
 * reports they return and the rows they leave behind. The tests share one fixture that opens the
 * store, writes memories with hand-picked vectors and times, and reads state back with SQL. The
 * first tests drive the bounded pass and its stored offset; later ones commit clusters named by
 * the caller, then keyed syntheses and their evidence. States that the public calls do not readily
 * produce, such as a member retired by another handle, are made by raw SQL between two calls. The
 * order of steps inside a test therefore matters.
 */
#include "engine/consolidation/consolidate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "engine/consolidation/consolidation_test_support.h"
#include "engine/engine.h"
#include "engine/graph/graph_ops.h"
#include "engine/index/scoring_cache.h"
#include "engine/store/meta.h"
#include "engine/store/store_fixtures_test.h"
#include "engine/write/record.h"

namespace korvane::consolidate {
namespace {

// The vectors passed to unit() have four components, and the dimension messages expected below
// spell out 4, so changing this width means changing those as well.
constexpr std::size_t kDim = testing_support::kSmallDim;
// Creation times are in seconds while the time window argument is in days; this converts between
// the two.
constexpr double kDay = 86400.0;
// A whole number of seconds, large enough to be later than the rows inserted with created_at 1.0,
// which therefore sort before the seeded memories.
constexpr double kBase = 1.7e9;
using testing_support::FixedEmbedder;
using testing_support::unit;

// Each test gets its own fixture object and so its own store. The reading helpers take the write
// connection only for their own duration, because the consolidation functions take it themselves
// and must not be called while it is held.
class ConsolidateTest : public fixtures::MemoryStoreTest {
 protected:
  void SetUp() override {
    open_memory(kDim);
    // A failed ASSERT inside open_memory only leaves that function, so without this check SetUp
    // would go on to use a database that may not have been opened.
    if (HasFatalFailure()) return;
    // Needed by calls that pass no embedding: the engine then embeds the synthesis text itself,
    // and the report says embedded_from_text.
    ASSERT_TRUE(db_->set_embedder(std::make_shared<FixedEmbedder>()).ok());
  }

  // Writes one memory with an explicit vector and creation time, so that similarity and the time
  // window are decided by the test. A failed write is reported but does not stop the test; the
  // caller then gets an empty rid.
  std::string record(const std::string& text, std::vector<float> v, double created_at,
                     double importance = 0.5, const std::string& ns = "default",
                     const std::string& type = "episodic") {
    RecordRequest r;
    r.text = text;
    r.embedding = std::move(v);
    r.created_at = created_at;
    r.importance = importance;
    r.namespace_ = ns;
    r.memory_type = type;
    auto rid = db_->record_with_idempotency(r);
    EXPECT_TRUE(rid.ok()) << rid.error().message();
    return rid.ok() ? *rid : std::string();
  }

  // The stored scan offset as text, or nullopt when no pass has saved one. Tests use that
  // difference: a finished pass over a short list stores "0", while a dry run or a zero limit
  // stores nothing.
  std::optional<std::string> offset() {
    ConnGuard g = db_->conn();
    auto v = get_meta(*g, kScanOffsetKey);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
  }

  // Joins status and importance, as in "active:0.4", so one comparison shows that a member was
  // left untouched. For retired members the tests compare just the first 13 characters, the length
  // of "consolidated:", and leave the importance out.
  std::string status(const std::string& rid) {
    ConnGuard g = db_->conn();
    auto st = g->prepare("SELECT consolidation_status || ':' || importance FROM memories WHERE rid = ?1");
    EXPECT_TRUE(st.ok());
    (void)st->bind_text(1, rid);
    if (!st->step_row().ok()) return "missing";
    return st->column_text(0);
  }

  // Three near-duplicates a day apart and one unrelated memory.
  std::vector<std::string> seed_cluster() {
    // The braced list is evaluated left to right, so positions 0 to 3 follow creation time. The
    // first memory has a cosine of about 0.999 with the second and 0.998 with the third, but only
    // about 0.05 with the fourth. A threshold of 0.6 therefore separates them clearly, and a
    // window of 7 days covers the whole span.
    return {record("coffee at nine", unit(1, 0.05f, 0, 0), kBase, 0.4),
            record("coffee at 9am", unit(1, 0.1f, 0, 0), kBase + kDay, 0.6),
            record("coffee at nine again", unit(1, 0, 0.05f, 0), kBase + 2 * kDay, 0.5),
            record("tax return due", unit(0, 1, 0, 0), kBase + 3 * kDay)};
  }
};

TEST_F(ConsolidateTest, DryRunPreviewsAndWritesNothing) {
  const auto rids = seed_cluster();
  const std::int64_t rows = count("SELECT COUNT(*) FROM memories");
  auto previews = consolidate(*db_, 2, 100, true, /*dry_run=*/true, 0.6, 7.0);
  ASSERT_TRUE(previews.ok()) << previews.error().message();
  ASSERT_EQ(previews->size(), 1u);
  const nlohmann::json& p = previews->front();
  EXPECT_EQ(p["cluster_size"], 3);
  // Members are listed oldest first, which is also why texts[0] is the memory created at kBase and
  // not the most important one.
  EXPECT_EQ(p["source_rids"], (nlohmann::json{rids[0], rids[1], rids[2]}));
  EXPECT_EQ(p["texts"][0], "coffee at nine");
  // The summary has its own order: the importances are 0.6, 0.5 and 0.4, so the second memory
  // leads and the oldest comes last.
  EXPECT_EQ(p["preview_summary"], "coffee at 9am | coffee at nine again | coffee at nine");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), rows);
  // A preview must not move the scan on, or the real pass that follows would skip the page just
  // shown.
  EXPECT_FALSE(offset().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'consolidate'"), 0);
}

TEST_F(ConsolidateTest, PassCommitsOneSynthesisPerClusterAndRetiresMembers) {
  const auto rids = seed_cluster();
  auto reports = consolidate(*db_, 2, 100, true, false, 0.6, 7.0);
  ASSERT_TRUE(reports.ok()) << reports.error().message();
  ASSERT_EQ(reports->size(), 1u);
  const nlohmann::json& r = reports->front();
  const std::string synthesis = r["consolidated_rid"];
  EXPECT_EQ(r["cluster_size"], 3);
  EXPECT_EQ(r["idempotent_replay"], false);
  EXPECT_EQ(r["embedded_from_text"], false);
  // The synthesis weighs more than its strongest member, 0.66 against 0.6. The tolerance allows
  // for floating-point rounding.
  EXPECT_NEAR(r["importance"].get<double>(), 0.66, 1e-12);
  // The first mention comes from the oldest member, whereas created_at, checked below, comes from
  // the newest one, two days later.
  EXPECT_EQ(r["first_mention_at"], kBase);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(status(rids[i]).substr(0, 13), "consolidated:") << i;
    // The scoring cache holds its own copy of the status, so it has to change along with the row;
    // otherwise scoring would still see a retired member as active.
    EXPECT_EQ(db_->scoring_cache().get(rids[i])->consolidation_status, "consolidated");
  }
  EXPECT_EQ(status(rids[3]), "active:0.5");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE rid = '" + synthesis +
                  "' AND type = 'semantic' AND created_at = " + std::to_string(kBase + 2 * kDay) +
                  " AND json_array_length(json_extract(metadata, '$.consolidated_from')) = 3"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM consolidation_members WHERE consolidation_rid = '" +
                  synthesis + "'"),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'consolidate' AND target_rid = '" +
                  synthesis + "' AND embedding_hash IS NOT NULL"),
            1);
  // With limit 100 the page holds min(max(2000, 100), 500) = 500 rows, so four candidates end
  // within it and the offset wraps to 0.
  EXPECT_EQ(offset(), "0");
  // The synthesis carries "consolidated_from" and is never clustered again.
  auto again = consolidate(*db_, 1, 100, true, false, 0.0, 7.0);
  // A minimum size of 1 and a threshold of 0.0 would let a lone synthesis form a cluster, so its
  // absence from this result shows that it is not a candidate at all.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 1u);  // only the unrelated memory, on its own
  EXPECT_EQ((*again)[0]["source_rids"], nlohmann::json{rids[3]});
}

// The page size for limit 0 would still be 100, so the missing offset shows that the pass ends
// before it finishes a scan, not merely that it commits nothing.
TEST_F(ConsolidateTest, LimitZeroTouchesNothing) {
  seed_cluster();
  auto none = consolidate(*db_, 2, 0, true, false, 0.6, 7.0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(offset().has_value());
}

TEST_F(ConsolidateTest, RowsWithoutVectorsNeverBlockThePass) {
  seed_cluster();
  // Written with raw SQL to get a row that has text but no vector. Its creation time of 1.0 puts
  // it ahead of the seeded memories.
  exec("INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access) "
       "VALUES ('00-novector', 'replicated', NULL, 1.0, 1.0, 1.0)");
  // A vector of another width (here two floats) sorts first and would seed.
  exec("INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access) "
       "VALUES ('00-narrow', 'replicated', X'0000803F00000000', 1.0, 1.0, 1.0)");
  auto reports = consolidate(*db_, 2, 100, true, false, 0.6, 7.0);
  ASSERT_TRUE(reports.ok()) << reports.error().message();
  EXPECT_EQ(reports->size(), 1u);
  // The loosest settings, size 1 and threshold 0.0, give odd rows the best chance to reach the
  // clustering code; the listing must still succeed.
  auto listed = find_consolidation_candidates(*db_, 1, 100, true, 0.0, 7.0);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
}

TEST_F(ConsolidateTest, ScanOffsetRotatesThroughTheCandidates) {
  // The memories are also 30 days apart while the passes use a window of one day. Nothing is
  // retired between passes, so the candidate count stays at 150 and the offsets below can be
  // predicted.
  for (int i = 0; i < 150; ++i) {
    // Orthogonal-ish directions: no two memories cluster.
    record("m" + std::to_string(i), unit(std::cos(i * 0.7f), std::sin(i * 0.7f), i % 3, i % 5),
           kBase + i * 30 * kDay);
  }
  // Limit 1 gives a page of min(max(20, 100), 500) = 100 rows. The first pass starts at 0 and
  // stores 100; the second reaches the end of the 150 candidates and wraps to 0.
  ASSERT_TRUE(consolidate(*db_, 2, 1, false, false, 0.9999, 1.0).ok());
  EXPECT_EQ(offset(), "100");
  ASSERT_TRUE(consolidate(*db_, 2, 1, false, false, 0.9999, 1.0).ok());
  EXPECT_EQ(offset(), "0");
  exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('consolidation_scan_offset', 'abc')");
  // Text that is not a number reads as offset 0, so this pass behaves like the first one and
  // stores 100 again.
  ASSERT_TRUE(consolidate(*db_, 2, 1, false, false, 0.9999, 1.0).ok());
  EXPECT_EQ(offset(), "100");
  // Beyond the count: clamped, reads the back overlap, wraps to 0.
  exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('consolidation_scan_offset', '1000')");
  ASSERT_TRUE(consolidate(*db_, 2, 1, false, false, 0.9999, 1.0).ok());
  EXPECT_EQ(offset(), "0");
}

TEST_F(ConsolidateTest, CandidatesAreTheFirstPageAndCapWithLimit) {
  const auto rids = seed_cluster();
  // Here the limit counts candidate rows, not clusters: only the two oldest memories are read, so
  // the third near-duplicate is missing from the cluster.
  auto two = find_consolidation_candidates(*db_, 2, 2, true, 0.6, 7.0);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 1u);
  EXPECT_EQ((*two)[0].size(), 2u);
  EXPECT_TRUE((*two)[0][0].embedding.size() == kDim);
  auto zero = find_consolidation_candidates(*db_, 2, 0, true, 0.6, 7.0);
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->empty());
}

TEST_F(ConsolidateTest, ClustersOfSeveralNamespacesAreSortedAndCappedByLimit) {
  // Vectors and times are the same in both namespaces, and "zeta" is written first, so neither age
  // nor insertion order would put "alpha" in front. Only the sort by namespace does.
  for (const std::string ns : {"zeta", "alpha"}) {
    record(ns + "1", unit(1, 0, 0, 0), kBase, 0.5, ns);
    record(ns + "2", unit(1, 0, 0, 0), kBase + 1, 0.5, ns);
  }
  // The limit of 1 caps previews just as it caps commits: two clusters qualify and one is
  // returned.
  auto previews = consolidate(*db_, 2, 1, true, true, 0.6, 7.0);
  ASSERT_TRUE(previews.ok());
  ASSERT_EQ(previews->size(), 1u);
  EXPECT_EQ((*previews)[0]["texts"][0], "alpha1");
}

TEST_F(ConsolidateTest, ACommitOverAMemberRetiredMeanwhileLeavesNothing) {
  const auto rids = seed_cluster();
  // Loading has to come before the status change, because the loader itself refuses a member that
  // is not active. The update in between stands for another handle retiring the member.
  auto members = load_cluster_members(*db_, {rids[0], rids[1]});
  ASSERT_TRUE(members.ok());
  exec("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = '" + rids[1] + "'");
  const std::int64_t rows = count("SELECT COUNT(*) FROM memories");
  // No ScannedMembers is passed, so a changed member is an error rather than a cluster to skip.
  // With additive false, retirement shares the transaction with the write, and the failure undoes
  // both.
  auto report = commit_consolidation(*db_, *members, "merged", unit(1, 0, 0, 0), false, std::nullopt);
  ASSERT_FALSE(report.ok());
  EXPECT_NE(report.error().message().find("not active"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM consolidation_members"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'consolidate'"), 0);
  // The first member was still valid, yet it keeps its status and importance: a cluster is retired
  // as a whole or not at all.
  EXPECT_EQ(status(rids[0]), "active:0.4");
}

TEST_F(ConsolidateTest, ExplicitClusterEntryPoints) {
  const auto rids = seed_cluster();
  // The additive call comes first because it leaves its sources active; after consolidate_cluster
  // they could not be loaded again. The report keeps the caller's order, newer memory first.
  auto kept = summarize_cluster(*db_, {rids[1], rids[0]}, "my summary", unit(1, 0, 0, 0));
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ((*kept)["source_rids"], (nlohmann::json{rids[1], rids[0]}));
  EXPECT_EQ(status(rids[0]), "active:0.4");
  // A stated first mention counts when it is a number, not when it is text.
  exec("UPDATE memories SET metadata = '{\"first_mention_at\": 12}' WHERE rid = '" + rids[2] + "'");
  exec("UPDATE memories SET metadata = '{\"first_mention_at\": \"1\"}' WHERE rid = '" + rids[0] + "'");
  auto retired = consolidate_cluster(*db_, {rids[2], rids[0]}, "merged by caller", std::nullopt);
  ASSERT_TRUE(retired.ok()) << retired.error().message();
  EXPECT_EQ((*retired)["embedded_from_text"], true);
  // The candidates are the number 12 and the creation times. Had the text "1" been counted, the
  // result would be 1.
  EXPECT_EQ((*retired)["first_mention_at"], 12.0);
  EXPECT_EQ((*retired)["evidence_span_end_at"], kBase + 2 * kDay);
  // Evidence ids come sorted by rid, while consolidated_from, checked below, keeps the order in
  // which the caller named the members.
  EXPECT_EQ((*retired)["evidence_ids"], (nlohmann::json{std::min(rids[0], rids[2]), std::max(rids[0], rids[2])}));
  EXPECT_EQ(status(rids[0]).substr(0, 13), "consolidated:");
  const std::string synthesis = (*retired)["consolidated_rid"];
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE rid = '" + synthesis +
                  "' AND consolidated_into IS NULL AND json_extract(metadata, "
                  "'$.consolidated_from[0]') = '" + rids[2] + "'"),
            1);
}

TEST_F(ConsolidateTest, EdgesOfTheMembersMoveOntoTheSynthesis) {
  const auto rids = seed_cluster();
  ASSERT_TRUE(relate(*db_, rids[0], "alice", "knows", 1.0).ok());
  ASSERT_TRUE(relate(*db_, "bob", rids[1], "mentions", 0.5).ok());
  ASSERT_TRUE(relate(*db_, rids[0], rids[1], "related_to", 1.0).ok());
  // The members share an edge with each other as well as having outside edges, so the copying must
  // handle a neighbour that is itself being consolidated.
  auto report = consolidate_cluster(*db_, {rids[0], rids[1]}, "merged", unit(1, 0, 0, 0));
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ((*report)["entities_linked"], 4);  // rids[0], rids[1], alice, bob
  const std::string synthesis = (*report)["consolidated_rid"];
  auto edges = get_edges(*db_, synthesis);
  ASSERT_TRUE(edges.ok());
  std::set<std::string> seen;
  for (const Edge& e : *edges) seen.insert(e.src + ">" + e.dst);
  // The edge between the two members is copied once through each of them.
  EXPECT_EQ(seen, (std::set<std::string>{synthesis + ">alice", "bob>" + synthesis,
                                         synthesis + ">" + rids[1], rids[0] + ">" + synthesis}));
  // One edge comes from the member and one from the synthesis, since edges are copied and not
  // moved.
  EXPECT_EQ(get_edges(*db_, "alice")->size(), 2u);  // the member's own edge stays
}

TEST_F(ConsolidateTest, MemberLoaderRefusals) {
  const auto rids = seed_cluster();
  const std::string other = record("elsewhere", unit(1, 0, 0, 0), kBase, 0.5, "work");
  struct Case {
    std::vector<std::string> rids;
    std::string message;
  };
  // Retired directly in the table, so the loader has to notice the status alone, without any
  // synthesis or membership rows behind it.
  exec("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = '" + rids[3] + "'");
  const Case cases[] = {
      {{rids[0], "nope"}, "memory not found: consolidate_cluster: memory nope not found"},
      {{rids[3]},
       "invalid input: consolidate_cluster: memory " + rids[3] +
           " is 'consolidated', not active — consolidating it again would orphan the first "
           "consolidation's members"},
      {{rids[0], other},
       "invalid input: consolidate_cluster: members span namespaces ('default' vs 'work' at " +
           other + ") — a cluster must be consolidated within one namespace"},
  };
  // The messages name consolidate_cluster even though the loader is called directly. Namespaces
  // are compared with that of the first member, and the message names the member that differs.
  for (const Case& c : cases) {
    auto loaded = load_cluster_members(*db_, c.rids);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), c.message);
  }
  // Metadata that does not parse is read as an empty object, so one damaged row does not make a
  // memory impossible to consolidate.
  exec("UPDATE memories SET metadata = 'not json' WHERE rid = '" + rids[0] + "'");
  auto loaded = load_cluster_members(*db_, {rids[0]});
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ((*loaded)[0].metadata, nlohmann::json::object());
}

// The store is empty and "x" names no memory. If a lookup ran before the argument checks, the
// error would be "memory not found" instead of the one expected. Some cases break two rules at
// once, which also fixes the order: sources before text, and text before embedding.
TEST_F(ConsolidateTest, CallerArgumentsAreCheckedBeforeAnyRead) {
  struct Case {
    std::function<Result<nlohmann::json>()> call;
    std::string message;
  };
  // Two components against a store width of four.
  const std::vector<float> wrong = {1, 0};
  const Case cases[] = {
      {[&] { return summarize_cluster(*db_, {}, " ", std::nullopt); },
       "invalid input: summarize_cluster: source_rids is empty"},
      {[&] { return summarize_cluster(*db_, {"x"}, " \t", wrong); },
       "invalid input: summarize_cluster: text is empty — the caller owns the synthesis"},
      {[&] { return consolidate_cluster(*db_, {"x"}, "t", wrong); },
       "invalid embedding at consolidate_cluster(): dimension mismatch: expected 4, got 2"},
      {[&] { return record_synthesis(*db_, {}, "t", std::nullopt, "a", "atomic", {}, "k"); },
       "invalid input: record_synthesis: source_rids is empty"},
      {[&] { return record_synthesis(*db_, {"x"}, " ", std::nullopt, "a", "atomic", {}, "k"); },
       "invalid input: record_synthesis: text is empty"},
      {[&] { return record_synthesis(*db_, {"x"}, "t", std::nullopt, "Axis", "atomic", {}, "k"); },
       "invalid input: record_synthesis: axis must be 1-64 lowercase ASCII letters, digits, '_' "
       "or '-'"},
      {[&] {
         // One character above the limit of 64; the case before it fails on its capital letter
         // instead.
         return record_synthesis(*db_, {"x"}, "t", std::nullopt, std::string(65, 'a'), "atomic",
                                 {}, "k");
       },
       "invalid input: record_synthesis: axis must be 1-64 lowercase ASCII letters, digits, '_' "
       "or '-'"},
      {[&] { return record_synthesis(*db_, {"x"}, "t", std::nullopt, "a", "mid", {}, "k"); },
       "invalid input: record_synthesis: granularity must be 'atomic' or 'rollup'"},
      {[&] {
         // An array is refused, whereas the {} in the other cases makes a null JSON value, which
         // is allowed.
         return record_synthesis(*db_, {"x"}, "t", std::nullopt, "a", "rollup",
                                 nlohmann::json::array(), "k");
       },
       "invalid input: record_synthesis: metadata must be an object or null"},
      {[&] { return record_synthesis(*db_, {"x"}, "t", wrong, "a", "atomic", {}, "k"); },
       "invalid embedding at record_synthesis(): dimension mismatch: expected 4, got 2"},
  };
  for (const Case& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(ConsolidateTest, RecordSynthesisReplaysAndRefusesAChangedText) {
  const auto rids = seed_cluster();
  const nlohmann::json meta = {{"topic", "coffee"}};
  // One source is named twice and the order is reversed. The report shows each once, sorted by
  // rid, so the same set gives the same evidence however the caller lists it.
  auto first = record_synthesis(*db_, {rids[1], rids[0], rids[1]}, "likes coffee at nine",
                                unit(1, 0, 0, 0), "standing_instruction", "atomic", meta, "coffee");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ((*first)["idempotent_replay"], false);
  EXPECT_EQ((*first)["source_rids"], (nlohmann::json{std::min(rids[0], rids[1]), std::max(rids[0], rids[1])}));
  const std::string synthesis = (*first)["consolidated_rid"];
  EXPECT_EQ(status(rids[0]), "active:0.4");  // sources stay live
  EXPECT_EQ(count("SELECT COUNT(*) FROM synthesis_dependencies WHERE synthesis_rid = '" +
                  synthesis + "'"),
            2);
  // The caller's metadata key is stored beside the engine's own keys in one object.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE rid = '" + synthesis +
                  "' AND source = 'inference' AND synthesis_state = 'verified' AND "
                  "json_extract(metadata, '$.topic') = 'coffee' AND "
                  "json_extract(metadata, '$.synthesis_kind') = 'multi_axis_item'"),
            1);

  auto replay = record_synthesis(*db_, {rids[0], rids[1]}, "likes coffee at nine",
                                 unit(1, 0, 0, 0), "standing_instruction", "atomic", meta, "coffee");
  ASSERT_TRUE(replay.ok()) << replay.error().message();
  EXPECT_EQ((*replay)["idempotent_replay"], true);
  EXPECT_EQ((*replay)["consolidated_rid"], synthesis);
  EXPECT_EQ((*replay)["synthesis_logical_key"], "coffee");
  // A replay returns the stored synthesis without writing, so it has no edge copying to report and
  // adds no op-log row.
  EXPECT_FALSE(replay->contains("entities_linked"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'consolidate'"), 1);

  // The evidence is the same as before, so the key is still bound to its first text, and another
  // text is a conflict rather than an update.
  auto changed = record_synthesis(*db_, {rids[0], rids[1]}, "likes tea", unit(1, 0, 0, 0),
                                  "standing_instruction", "atomic", meta, "coffee");
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().kind(), ErrorKind::kIdempotencyConflict);

  // A corrected source is new evidence: a new generation supersedes the old.
  exec("INSERT INTO record_revisions (revision_id, rid, revision_num, prior_text, prior_metadata, "
       "prior_importance, prior_valence, reason, applied_at, hlc, origin_actor) VALUES ('rev1', '" +
       rids[0] + "', 1, 'x', '{}', 0.5, 0, 'fix', 1, X'00', 'me')");
  // The key and text are unchanged, but the evidence digest covers each source's revision, so
  // raising one revision is enough to prevent a replay.
  auto next = record_synthesis(*db_, {rids[0], rids[1]}, "likes coffee at nine", unit(1, 0, 0, 0),
                               "standing_instruction", "atomic", meta, "coffee");
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ((*next)["idempotent_replay"], false);
  EXPECT_NE((*next)["consolidated_rid"], synthesis);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE rid = '" + synthesis +
                  "' AND synthesis_state = 'superseded'"),
            1);
}

TEST_F(ConsolidateTest, SynthesizedSourcesPassOnTheirEvidence) {
  const auto rids = seed_cluster();
  auto fine = record_synthesis(*db_, {rids[0], rids[1]}, "fine", unit(1, 0, 0, 0), "who", "atomic",
                               nullptr, "fine");
  ASSERT_TRUE(fine.ok()) << fine.error().message();
  const std::string fine_rid = (*fine)["consolidated_rid"];
  // The direct dependencies are the first synthesis and rids[2]; rids[0] and rids[1] come in
  // through that synthesis, which gives the two rows with is_direct = 0 counted below.
  auto rollup = record_synthesis(*db_, {fine_rid, rids[2]}, "rollup", unit(1, 0, 0, 0), "who",
                                 "rollup", nullptr, "roll");
  ASSERT_TRUE(rollup.ok()) << rollup.error().message();
  // The evidence lists the plain leaves only, inherited ones included.
  std::vector<std::string> leaves = {rids[0], rids[1], rids[2]};
  // Evidence ids are ordered by rid, which need not match the order of creation.
  std::sort(leaves.begin(), leaves.end());
  EXPECT_EQ((*rollup)["evidence_ids"], nlohmann::json(leaves));
  EXPECT_EQ(count("SELECT COUNT(*) FROM synthesis_dependencies WHERE synthesis_rid = '" +
                  (*rollup)["consolidated_rid"].get<std::string>() + "' AND is_direct = 0"),
            2);
  // A source that moved on since the synthesized one was written is refused.
  exec("INSERT INTO record_revisions (revision_id, rid, revision_num, prior_text, prior_metadata, "
       "prior_importance, prior_valence, reason, applied_at, hlc, origin_actor) VALUES ('rev1', '" +
       rids[0] + "', 1, 'x', '{}', 0.5, 0, 'fix', 1, X'00', 'me')");
  // Only the synthesis is named, and it was not revised itself, but it rests on an earlier
  // revision of rids[0]. The new key "roll2" keeps the replay and conflict rules for "roll" out of
  // the result.
  auto stale = record_synthesis(*db_, {fine_rid}, "again", unit(1, 0, 0, 0), "who", "rollup",
                                nullptr, "roll2");
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(),
            "invalid input: record_synthesis: inherited source " + rids[0] + " is no longer valid");
}

}  // namespace
}  // namespace korvane::consolidate
