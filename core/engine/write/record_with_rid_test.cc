/*
 * Exercises the write under a caller's rid against an in-memory store. Each test builds on a
 * fixture with a new database, so row counts, counters and sequence numbers start from nothing. A
 * test takes a small valid request, changes the fields it is about, performs the write, and then
 * reads the effects back through SQL, the engine's counters, the scoring cache and a search of the
 * current delta index. The rid is shared by default, so two writes in one test hit the same record
 * unless the test sets another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/engine.h"
#include "engine/oplog/oplog.h"
#include "engine/write/write_variants.h"
#include "engine/index/scoring_cache.h"
#include "engine/index/search_state.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

constexpr std::size_t kDim = 4;
constexpr std::string_view kRid = "0190a0a0-0000-7000-8000-000000000001";

// Scales the four numbers to length one: unit(1, 2, 3, 4) divides by sqrt(30), about 5.48. At
// least one argument must be non-zero, since four zeros would give NaN elements, which the write
// refuses.
std::vector<float> unit(float a, float b, float c, float d) {
  const float n = std::sqrt(a * a + b * b + c * c + d * d);
  return {a / n, b / n, c / n, d / n};
}

class RecordWithRidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = KorvaneDB::create(":memory:", kDim);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(opened).value();
  }

  // Importance, admission and the sequence number stay at the request's defaults, and some tests
  // rely on that: the write counts as an origin write and draws its own sequence number.
  RecordWithRidRequest req(std::vector<float> v = unit(1, 0, 0, 0)) {
    RecordWithRidRequest r;
    r.rid = std::string(kRid);
    r.text = "copied row";
    r.embedding = std::move(v);
    r.created_at_unix_micros = 2'500'000;
    r.embedding_model = "target-model";
    return r;
  }

  // The connection guard lives only for this call, so the next write can take the connection. A
  // failed query gives -1, which no COUNT returns, so the caller's comparison fails too.
  std::int64_t count(const std::string& sql) {
    ConnGuard g = db_->conn();
    auto n = g->query_int64(sql);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : -1;
  }

  // A missing row and SQL NULL both come back as an empty string without failing the test here;
  // only a query error does.
  std::string text_of(const std::string& sql) {
    ConnGuard g = db_->conn();
    auto v = g->query_opt_text(sql);
    EXPECT_TRUE(v.ok());
    return v.ok() && *v ? **v : std::string();
  }

  // The best hit for `v` among published vectors.
  std::string nearest(const std::vector<float>& v) {
    auto hits = db_->search_state()->delta->search(v, 1);
    EXPECT_TRUE(hits.ok());
    return hits.ok() && !hits->empty() ? hits->front().id : std::string();
  }

  // The fatal assertion leaves this helper only; the calling test carries on with its next line.
  void ok(const RecordWithRidRequest& r) {
    Status st = db_->record_with_rid(r);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  std::unique_ptr<KorvaneDB> db_;
};

TEST_F(RecordWithRidTest, StoresEverythingAsGivenAndIsSearchable) {
  RecordWithRidRequest r = req(unit(1, 2, 3, 4));
  r.text = "done</text>\n<invoke name=\"x\"></invoke>";  // markup kept
  r.importance = 0.99;
  r.metadata = {{"note", "met on 2024-03-05"}, {"source_turn", 4}};
  ok(r);
  EXPECT_EQ(text_of("SELECT text FROM memories"), r.text);
  EXPECT_EQ(text_of("SELECT metadata FROM memories"),
            "{\"note\":\"met on 2024-03-05\",\"source_turn\":4}");
  // Joining the columns checks seven at once; one NULL among them would turn the whole text NULL.
  // 2,500,000 microseconds divided by 1,000,000 gives the 2.5 seconds, which also fills updated_at
  // and last_access.
  EXPECT_EQ(text_of("SELECT importance || '|' || created_at || '|' || created_at_unix_micros || "
                    "'|' || updated_at || '|' || last_access || '|' || embedding_model || '|' || "
                    "source_turn FROM memories"),
            "0.99|2.5|2500000|2.5|2.5|target-model|4");
  EXPECT_EQ(nearest(unit(1, 2, 3, 4)), kRid);
  auto cached = db_->scoring_cache().get(kRid);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->importance, 0.99);
  EXPECT_EQ(cached->created_at, 2.5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'record_with_rid' AND applied = 1"),
            1);
  // No entities given: no pending row, nothing counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE applied = 0"), 0);
  EXPECT_EQ(db_->counters().pending_ops.load(), 0);
  EXPECT_EQ(text_of("SELECT value FROM meta WHERE key = 'writes_since_think'"), "1");
}

TEST_F(RecordWithRidTest, RepeatedCallWithPinnedSeqWritesOnce) {
  RecordWithRidRequest r = req();
  r.seq = 500;
  ok(r);
  // The second append finds the same rid at seq 500, so there is no reservation, and the insert is
  // ignored, so no second op-log row is written.
  ok(r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog"), 1);
  EXPECT_EQ(db_->counters().delta_seq.load(), 500u);
  // The next unpinned write draws above the pinned number.
  RecordWithRidRequest other = req(unit(0, 1, 0, 0));
  other.rid = "0190a0a0-0000-7000-8000-000000000002";
  ok(other);
  // Pinning raised the counter to 500, and the unpinned write adds one to it.
  EXPECT_EQ(db_->counters().delta_seq.load(), 501u);
}

TEST_F(RecordWithRidTest, ExistingRidKeepsItsRowButPublishesTheNewVector) {
  ok(req(unit(1, 0, 0, 0)));
  RecordWithRidRequest again = req(unit(0, 0, 1, 0));
  again.text = "changed";
  again.importance = 0.1;
  ok(again);
  EXPECT_EQ(text_of("SELECT text FROM memories"), "copied row");
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog"), 1);
  // The cache is filled only when the row was inserted, so it keeps the default importance of 0.5,
  // not the 0.1 of the repeat.
  EXPECT_EQ(db_->scoring_cache().get(kRid)->importance, 0.5);
  EXPECT_EQ(nearest(unit(0, 0, 1, 0)), kRid);
  EXPECT_EQ(text_of("SELECT value FROM meta WHERE key = 'writes_since_think'"), "1");
}

TEST_F(RecordWithRidTest, EntitiesLeaveOnePendingRowUnlessTheQueueIsFull) {
  RecordWithRidRequest r = req();
  r.extracted_entities = {"Ana", "Lisbon"};
  // Puts the counter at its limit without queueing anything; the write refuses at the limit
  // itself, not just above it.
  db_->counters().pending_ops.store(kMaxPendingOps);
  Status full = db_->record_with_rid(r);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind(), ErrorKind::kIngestQueueFull);
  // The refusal comes after the row and its op-log entry were written, so these zero counts show
  // that the savepoint undid both.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog"), 0);
  EXPECT_EQ(nearest(unit(1, 0, 0, 0)), "");  // the reservation was taken back

  // An empty entity list never looks at the pending count.
  RecordWithRidRequest plain = req();
  plain.rid = "0190a0a0-0000-7000-8000-000000000003";
  ok(plain);

  db_->counters().pending_ops.store(0);
  ok(r);
  EXPECT_EQ(db_->counters().pending_ops.load(), 1);
  const std::string payload = text_of(
      "SELECT payload FROM oplog WHERE op_type = 'materialize_record_with_rid_post' AND "
      "applied = 0");
  // The JSON object keeps its keys sorted, so the payload can be compared as exact text.
  EXPECT_EQ(payload,
            "{\"extracted_entities\":[\"Ana\",\"Lisbon\"],\"namespace\":\"default\",\"rid\":\"" +
                std::string(kRid) + "\",\"ts_secs\":2.5,\"was_new_row\":true}");
  auto applied = db_->apply_pending_ops_once(64);
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" +
                  std::string(kRid) + "'"),
            2);
}

TEST_F(RecordWithRidTest, AdmittedSkipsTheGateAndTheDebt) {
  // The refusal below depends on the gate enforcing, so the mode is checked first.
  ASSERT_EQ(db_->provenance_gate_mode(), GateMode::kEnforce);
  RecordWithRidRequest r = req();
  r.source = "inference";
  r.metadata = {{"kind", "fact"}};
  Status refused = db_->record_with_rid(r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kProvenanceInconsistent);

  r.admission = WriteAdmission::kAdmitted;
  ok(r);
  // An admitted write never touches the debt, so even the key is absent, where an origin write
  // would have left "1".
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key = 'writes_since_think'"), 0);
}

TEST_F(RecordWithRidTest, InputChecksInOrder) {
  // The gate comes before the width check.
  RecordWithRidRequest bad = req({1.0f, 0.0f});
  bad.source = "inference";
  bad.metadata = {{"kind", "fact"}};
  EXPECT_EQ(db_->record_with_rid(bad).error().kind(), ErrorKind::kProvenanceInconsistent);

  EXPECT_EQ(db_->record_with_rid(req({1.0f, 0.0f})).error().message(),
            "embedding dimension mismatch: expected 4, got 2");
  EXPECT_EQ(db_->record_with_rid(req({1.0f, NAN, INFINITY, 0.0f})).error().message(),
            "invalid embedding at record_with_rid(): non-finite element NaN at index 1");
  // Both scalars are non-finite, but certainty is looked at before half_life and the first bad one
  // is reported.
  RecordWithRidRequest scalar = req();
  scalar.certainty = INFINITY;
  scalar.half_life = NAN;
  EXPECT_EQ(db_->record_with_rid(scalar).error().message(),
            "invalid scalar at record_with_rid(): certainty = inf (must be finite)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), 0);
  // All the refusals above happen before a sequence number is drawn, so none is used up.
  EXPECT_EQ(db_->counters().delta_seq.load(), 0u);
}

}  // namespace
}  // namespace korvane
