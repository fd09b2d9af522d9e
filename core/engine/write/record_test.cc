/*
 * Exercises the write path of an in-memory store end to end, then checks the results from several
 * sides: SQL counts, the scoring cache, the pending-operation counter and a search of the write
 * delta. The fixture opens a new store for each test and wraps the usual request, count and search
 * steps. The text tests install an embedder that can move the search state in the middle of a
 * write. The last two tests share a table of writers and a store whose delta is already full, one
 * making room for a blocked writer and the other letting all of them time out.
 */
#include "engine/write/record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>

#include "embedder/embedder.h"
#include "engine/engine.h"
#include "engine/write/idempotency.h"
#include "engine/oplog/oplog.h"
#include "engine/replication/replication.h"
#include "engine/write/delta_admission.h"
#include "engine/write/reservation.h"
#include "engine/write/write_variants.h"
#include "engine/lifecycle/lifecycle.h"
#include "engine/index/scoring_cache.h"
#include "engine/index/search_state.h"
#include "vector/chunk.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

constexpr std::size_t kDim = 4;

// Scales the input to length 1; for example (1, 2, 3, 4) is divided by sqrt(30), about 5.48. At
// least one component must be non-zero, or the division yields NaN.
std::vector<float> unit(float a, float b, float c, float d) {
  const float n = std::sqrt(a * a + b * b + c * c + d * d);
  return {a / n, b / n, c / n, d / n};
}

// Deterministic vectors from the text; can publish a new search state the
// first time it is called, as an embedder swap racing a write would.
class TestEmbedder : public Embedder {
 public:
  Result<Vector> embed(std::string_view text) const override {
    calls.fetch_add(1);
    // The counter must read exactly 1, so a test that has already embedded something resets
    // `calls` before arming the flag. The retry raises it to 2 and publishes nothing, which lets
    // the write's retry loop finish.
    if (bump_generation_once && calls.load() == 1) {
      // Copies the published state and moves just its generation; the embedder and its digest stay
      // the same, so the writer can notice the change through the generation alone. Needs `db` to
      // be set.
      auto next = std::make_shared<SearchState>(*db->search_state());
      next->generation += 1;
      (void)db->try_publish_search_state(std::move(next));
    }
    // A 32-bit FNV-1a hash: unsigned arithmetic wraps, and the cast to an unsigned byte stops
    // characters above 127 from being sign-extended.
    std::uint32_t h = 2166136261u;
    for (char c : text) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    // Three 3-bit slices of the hash give components from 1 to 8, and the last is fixed at 1, so
    // the vector cannot be zero. Low bits 010 100 101 give (6, 5, 3, 1) before scaling. There are
    // at most 512 outcomes, so different texts can share a vector.
    return unit(1.0f + (h & 7), 1.0f + ((h >> 3) & 7), 1.0f + ((h >> 6) & 7), 1.0f);
  }
  Result<std::vector<Vector>> embed_batch(const std::vector<std::string>& texts) const override {
    std::vector<Vector> out;
    // Goes through embed(), so every text of a batch counts as a call and may trigger the state
    // bump; the dereference relies on embed() here having no failing path.
    for (const auto& t : texts) out.push_back(*embed(t));
    return out;
  }
  std::size_t dim() const override { return kDim; }
  std::optional<std::string> fingerprint() const override { return "test-embedder-v1"; }
  std::optional<std::string> name() const override { return "test"; }

  // Mutable because embed() is const, and atomic so that concurrent embeds would still be counted
  // correctly.
  mutable std::atomic<int> calls{0};
  bool bump_generation_once = false;
  // Not owned, and dereferenced just when the bump fires, so a test that leaves the flag off may
  // leave this null.
  KorvaneDB* db = nullptr;
};

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = KorvaneDB::create(":memory:", kDim);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(opened).value();
  }

  // Without a vector argument, requests share the first-axis vector, so tests relying on this
  // default tell records apart by rid or text, not by similarity.
  RecordRequest req(std::string text, std::vector<float> v = unit(1, 0, 0, 0)) {
    RecordRequest r;
    r.text = std::move(text);
    r.embedding = std::move(v);
    return r;
  }

  // A failed write is reported but does not stop the test; the caller then continues with an empty
  // rid.
  std::string record_ok(const RecordRequest& r) {
    auto rid = db_->record_with_idempotency(r);
    EXPECT_TRUE(rid.ok()) << rid.error().message();
    return rid.ok() ? *rid : std::string();
  }

  std::int64_t count(const std::string& sql) {
    ConnGuard g = db_->conn();
    auto n = g->query_int64(sql);
    EXPECT_TRUE(n.ok());
    // -1 cannot be a row count, so a failed query also fails the caller's comparison.
    return n.ok() ? *n : -1;
  }

  // Returns void because ASSERT_TRUE needs it; a failure leaves this helper but not the test that
  // called it.
  void exec(const std::string& sql) {
    ConnGuard g = db_->conn();
    Status s = g->exec(sql);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }

  bool searchable(const std::string& id, const std::vector<float>& v) {
    // Looks in the delta alone and takes at most 50 hits, so the answer is reliable while a test
    // keeps its entries below that number.
    auto hits = db_->search_state()->delta->search(v, 50);
    EXPECT_TRUE(hits.ok());
    for (const Hit& h : *hits) {
      if (h.id == id) return true;
    }
    return false;
  }

  SynthesisAdmission admission(std::string key, std::vector<std::string> sources) {
    SynthesisAdmission a;
    a.axis = "who_said";
    a.granularity = "atomic";
    a.logical_key = std::move(key);
    a.evidence_version = "v1";
    // Each source becomes a direct dependency; the test that needs an indirect one clears
    // `is_direct` afterwards.
    for (auto& s : sources) a.dependencies.push_back({std::move(s), 0, true});
    return a;
  }

  Result<std::string> write_synthesis(const std::string& text, const SynthesisAdmission& a) {
    return db_->record_with_idempotency_routed(req(text, unit(0, 1, 0, 0)), false, a);
  }

  std::unique_ptr<KorvaneDB> db_;
};

TEST_F(RecordTest, CommittedWriteIsSearchableAndCached) {
  const std::string rid = record_ok(req("hello", unit(1, 2, 3, 4)));
  EXPECT_TRUE(searchable(rid, unit(1, 2, 3, 4)));
  auto row = db_->scoring_cache().get(rid);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->consolidation_status, "active");
  EXPECT_EQ(row->last_access, row->created_at);
  // The in-memory counter and the unapplied oplog rows describe the same backlog, so one write
  // must show as 1 in both.
  EXPECT_EQ(db_->counters().pending_ops.load(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE applied = 0"), 1);
}

TEST_F(RecordTest, BackpressureRefusesNewWritesButAnswersReplays) {
  RecordRequest keyed = req("k");
  keyed.idempotency_key = "key";
  const std::string first = record_ok(keyed);
  // Sets the counter to the limit instead of queueing that many writes. Using the limit itself,
  // not one more, also shows that reaching it is enough for a refusal.
  db_->counters().pending_ops.store(kMaxPendingOps);
  auto refused = db_->record(req("x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "ingest queue full (10000 pending ops, max=10000); retry after 100ms");
  EXPECT_EQ(refused.error().retry_after_ms(), 100u);
  // The same key and payload still return the first rid, so a committed claim has to be answered
  // before the queue limit is applied.
  EXPECT_EQ(record_ok(keyed), first);
  RecordRequest other = req("new");
  other.idempotency_key = "other";
  // Carrying a key is not enough to pass a full queue: this one has no earlier claim to replay.
  EXPECT_EQ(db_->record_with_idempotency(other).error().kind(), ErrorKind::kIngestQueueFull);
}

TEST_F(RecordTest, ClaimDecisions) {
  const Digest32 digest{1, 2, 3};
  // The 64 hex digits decode to the 32 bytes of `zeros`, so probing with that digest matches the
  // payload and leaves the 'pending' state as the reason for refusal.
  exec("INSERT INTO idempotency_claims VALUES ('a', 'ns', 'k', 'r1', x'" +
       std::string(64, '0') + "', 'op', 'sync', 0, 'pending', 0)");
  Digest32 zeros{};
  ConnGuard g = db_->conn();
  auto crashed = probe_committed_claim(*g, "a", "ns", "k", zeros);
  ASSERT_FALSE(crashed.ok());
  EXPECT_EQ(crashed.error().message(),
            "idempotency conflict in namespace 'ns' (existing rid r1): claim is in state "
            "'pending', not 'committed' — a crashed prior attempt; the recovery sweep that "
            "reconciles this is not yet implemented");
  // The claim is still pending, yet the error names the payload: the digest is compared before the
  // state.
  auto other = probe_committed_claim(*g, "a", "ns", "k", digest);
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().message().find("DIFFERENT payload"), std::string::npos);
  // A stored digest of 16 bytes never matches, whatever its content.
  ClaimRow short_digest{"r2", std::vector<std::uint8_t>(16, 0), "committed"};
  // The state is 'committed' and the 16 bytes equal the first half of `zeros`, so a comparison
  // over the shorter length would wrongly accept this row.
  EXPECT_FALSE(resolve_existing("ns", zeros, short_digest).ok());
  // A missing claim is a successful result holding nothing, which keeps "no claim yet" distinct
  // from a conflict.
  EXPECT_EQ(*probe_committed_claim(*g, "a", "ns", "absent", zeros), std::nullopt);
}

TEST_F(RecordTest, ReservationGuardsPublishOrRemoveExactlyOnce) {
  auto state = db_->search_state();
  std::atomic<std::int64_t> pending{0};
  const auto v = unit(0, 0, 1, 0);
  {
    // The entry goes into the delta first and the guard then takes charge of it, identified by its
    // id and sequence number together.
    ASSERT_TRUE(*state->delta->append_inner("r", v, 100, false));
    ReservationGuard g(state, "r", 100, &pending);
    for (int i = 1; i <= 2; ++i) {
      ASSERT_TRUE(*state->delta->append_inner(chunk::chunk_key("r", i), v, 100, false));
      // Chunk entries have keys of their own, so each must be registered or the guard's drop would
      // leave it in the delta.
      g.add_chunk_key(chunk::chunk_key("r", i));
    }
  }  // dropped reserved: everything removed
  // remove_appended returns false when there is nothing to remove, so these calls prove that the
  // guard has already taken the entries out.
  EXPECT_FALSE(state->delta->remove_appended("r", 100));
  EXPECT_FALSE(state->delta->remove_appended(chunk::chunk_key("r", 2), 100));
  EXPECT_EQ(pending.load(), 0);
  {
    ASSERT_TRUE(*state->delta->append_inner("s", v, 101, false));
    ReservationGuard g(state, "s", 101, &pending);
    g.mark_committed();
    // Committing and completing raises `pending` to 1 and keeps the entry; the guard's destructor
    // must then do neither job again.
    EXPECT_TRUE(g.complete());
  }
  EXPECT_EQ(pending.load(), 1);  // not raised again by the drop
  EXPECT_TRUE(searchable("s", v));

  BatchReservationGuard empty(state, 0);
  EXPECT_TRUE(empty.complete());
  {
    BatchReservationGuard batch(state, 2);
    ASSERT_TRUE(batch.reserve("b1", v, 102).ok());
    // The duplicate is refused while the first "b1" stays reserved, and dropping the uncompleted
    // batch removes that one.
    EXPECT_EQ(batch.reserve("b1", v, 102).error().kind(), ErrorKind::kInvalidInput);
  }
  EXPECT_FALSE(state->delta->remove_appended("b1", 102));
}

TEST_F(RecordTest, SynthesisAdmissionChecksAndRefold) {
  const std::string leaf = record_ok(req("leaf"));
  SynthesisAdmission indirect = admission("k", {leaf});
  indirect.dependencies[0].is_direct = false;
  EXPECT_EQ(write_synthesis("s", indirect).error().message(),
            "invalid input: synthesis admission requires at least one direct dependency");

  auto first = write_synthesis("s1", admission("k", {leaf}));
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Only syntheses as evidence: refused after its rows were written, none stay.
  EXPECT_EQ(write_synthesis("s", admission("meta", {*first})).error().message(),
            "invalid input: synthesis admission requires at least one raw leaf dependency");
  // The single row is the first synthesis's link to the leaf; a second would mean that the refused
  // write had not been rolled back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM synthesis_dependencies"), 1);

  // A newer generation of the same key supersedes the older one.
  auto second = write_synthesis("s2", admission("k", {leaf}));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(db_->scoring_cache().get(*first)->synthesis_state, "superseded");
  EXPECT_EQ(db_->scoring_cache().get(*second)->synthesis_state, "verified");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE synthesis_state = 'verified'"), 1);

  // With the cap at 1 the leaf backs one live synthesis: another key is refused
  // and the failed write leaves no row, no index entry and counts the refusal.
  ASSERT_TRUE(db_->set_synthesis_fanout_cap(1).ok());
  // Taken just before the refused write, so the later comparison does not depend on how many
  // records the earlier steps stored.
  const std::int64_t memories = count("SELECT COUNT(*) FROM memories");
  auto refused = write_synthesis("s3", admission("other", {leaf}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kSynthesisAdmissionRefused);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), memories);
  // Still 1 after three refusals in this test: the two for invalid dependencies are not fan-out
  // refusals.
  EXPECT_EQ(db_->counters().synthesis_fanout_refused_since_boot.load(), 1u);
  // These short texts have no chunks, so the delta holds one entry per memory, superseded ones
  // included. An extra entry would be a leftover of the refused write.
  EXPECT_EQ(db_->search_state()->delta->delta_len(), static_cast<std::size_t>(memories));
}

TEST_F(RecordTest, WriteByTextChunksLongTextsAndRetriesOnANewSearchState) {
  auto embedder = std::make_shared<TestEmbedder>();
  embedder->db = db_.get();
  ASSERT_TRUE(db_->set_embedder(embedder).ok());
  db_->counters().embedder_window_chars.store(100);

  RecordRequest r;
  r.text = std::string(300, 'a');
  auto rid = db_->record_text_with_idempotency(r);
  ASSERT_TRUE(rid.ok()) << rid.error().message();
  // The expected number comes from the chunker itself, so changing the overlap does not break the
  // test; the check that it is above zero keeps the row comparison from passing on nothing.
  const std::size_t ranges = chunk::chunk_ranges(r.text, 100).size();
  ASSERT_GT(ranges, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_chunks"), static_cast<std::int64_t>(ranges));
  // With the row count equal to the highest index, this fits numbering from 1 without gaps, as
  // embed_text_vectors assigns it.
  EXPECT_EQ(count("SELECT MAX(chunk_idx) FROM memory_chunks"), static_cast<std::int64_t>(ranges));
  // Counts writes that were chunked, not the chunks they produced.
  EXPECT_EQ(db_->counters().embedder_chunked_writes.load(), 1u);
  // The window is inclusive: 100 characters still fit in one embedding, and 101 need a plan.
  EXPECT_FALSE(db_->chunk_plan(std::string(100, 'a')).has_value());
  EXPECT_TRUE(db_->chunk_plan(std::string(101, 'a')).has_value());
  EXPECT_EQ(db_->rids_with_chunks({*rid, "nope"}), std::unordered_set<std::string>{*rid});
  std::vector<std::string> many(260000, "nope");
  // Placed near the end, so a lookup that handled just the first slice of the list would miss it.
  many[255000] = *rid;  // past SQLite's variable limit for one statement
  EXPECT_EQ(db_->rids_with_chunks(many), std::unordered_set<std::string>{*rid});

  // An embedder change published mid-embed costs exactly one more attempt.
  embedder->calls = 0;
  embedder->bump_generation_once = true;
  const std::uint64_t gen = db_->search_state()->generation;
  RecordRequest s;
  s.text = "short";
  auto retried = db_->record_text_with_idempotency(s);
  ASSERT_TRUE(retried.ok());
  // "short" fits the window and costs one embed per attempt: the first vector is discarded when
  // the generation moves, and the second is stored.
  EXPECT_EQ(embedder->calls.load(), 2);
  EXPECT_EQ(count("SELECT embedding_generation FROM memories WHERE rid = '" + *retried + "'"),
            static_cast<std::int64_t>(gen + 1));
}

TEST_F(RecordTest, RechunkBackfillsOnceAndSkipsWithoutAWindow) {
  auto embedder = std::make_shared<TestEmbedder>();
  ASSERT_TRUE(db_->set_embedder(embedder).ok());
  RecordRequest r;
  r.text = std::string(250, 'b');
  ASSERT_TRUE(db_->record_text_with_idempotency(r).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_chunks"), 0);
  // Having no window is not an error: the pass succeeds and reports no records and no chunks.
  EXPECT_EQ(*db_->rechunk_long_records(), (std::pair<std::uint64_t, std::uint64_t>(0, 0)));

  db_->counters().embedder_window_chars.store(100);
  const auto n = static_cast<std::uint64_t>(chunk::chunk_ranges(r.text, 100).size());
  // The pair is records chunked, then chunks written. The record predates the window, so it is the
  // one to backfill, and running again finds nothing left.
  EXPECT_EQ(*db_->rechunk_long_records(), (std::pair<std::uint64_t, std::uint64_t>(1, n)));
  EXPECT_EQ(*db_->rechunk_long_records(), (std::pair<std::uint64_t, std::uint64_t>(0, 0)));
}

TEST_F(RecordTest, RecalibrationDryRunMatchesTheRealRun) {
  const std::string stale = record_ok(req("stale"));
  const std::string fresh = record_ok(req("fresh"));
  const double day = 86400.0;
  // Changes the table directly. Both records end with importance 0.9, so the 100 days without
  // access are what sets the stale one apart.
  exec("UPDATE memories SET importance = 0.9, last_access = strftime('%s','now') - " +
       std::to_string(100 * day) + " WHERE rid = '" + stale + "'");
  exec("UPDATE memories SET importance = 0.9 WHERE rid = '" + fresh + "'");
  // The dry run must come first: had it changed anything, the real run would find nothing to
  // adjust and the samples would differ.
  auto dry = db_->recalibrate_unused_importance(true);
  ASSERT_TRUE(dry.ok());
  auto real = db_->recalibrate_unused_importance(false);
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(dry->scanned, 2u);
  EXPECT_EQ(dry->adjusted, 1u);
  EXPECT_EQ(dry->sample_rids, std::vector<std::string>{stale});
  EXPECT_EQ(dry->to_json()["sample_rids"], real->to_json()["sample_rids"]);
  EXPECT_NEAR(real->total_drift, 0.2, 1e-9);
  // The real run must update the cached row as well as the table; the drift of 0.2 is this one
  // step from 0.9 to 0.7.
  EXPECT_NEAR(db_->scoring_cache().get(stale)->importance, 0.7, 1e-9);
  EXPECT_EQ(db_->recalibrate_unused_importance(false)->adjusted, 0u);
}

// A store whose write delta holds one entry and is full. These tests run no
// compactor, so only the test itself makes room.
struct FullDelta {
  std::unique_ptr<KorvaneDB> db;
  std::string first_rid;
  std::uint64_t first_seq = 0;
};

// Fills an out parameter because ASSERT macros require a void function; callers wrap it in
// ASSERT_NO_FATAL_FAILURE so that a failed setup also stops them.
void open_with_a_full_delta(FullDelta& out) {
  ::setenv("KORVANEDB_DELTA_MAX", "1", 1);
  // The limit is in the environment just while the store is created, so stores opened later in
  // this process are not affected.
  auto opened = KorvaneDB::create(":memory:", kDim);
  ::unsetenv("KORVANEDB_DELTA_MAX");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  out.db = std::move(opened).value();
  RecordRequest first;
  first.text = "first";
  first.embedding = unit(1, 0, 0, 0);
  auto first_rid = out.db->record_with_idempotency(first);
  ASSERT_TRUE(first_rid.ok()) << first_rid.error().message();
  out.first_rid = *first_rid;
  // Read straight after the single write, while the counter still equals that entry's sequence
  // number; removing the entry needs this along with the rid.
  out.first_seq = out.db->counters().delta_seq.load();
  ASSERT_TRUE(out.db->search_state()->delta->full());
}

// The writers that append to the delta; each adds `added` rows to
// `kWrittenRows` (memories with a vector, and revisions). A correction
// re-embeds the first memory; a replicated memory written without a vector
// gets one attached.
struct DeltaWriter {
  const char* name;
  Status (*write)(KorvaneDB&, const std::string& first_rid);
  std::int64_t added;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DeltaWriter; without it, parameters print as raw bytes.
void PrintTo(const DeltaWriter& writer, std::ostream* os) { *os << writer.name; }

// COUNT(embedding) skips NULLs, so a replicated row counts once its vector is attached, and a
// correction shows up as a revision. The full store starts at 1; a batch takes it to 3 and a
// correction to 2.
constexpr const char* kWrittenRows =
    "SELECT (SELECT COUNT(embedding) FROM memories) + (SELECT COUNT(*) FROM record_revisions)";

Status write_record(KorvaneDB& db, const std::string&) {
  RecordRequest second;
  second.text = "second";
  second.embedding = unit(0, 1, 0, 0);
  KV_TRY(db.record_with_idempotency(second));
  return ok_status();
}

Status write_under_rid(KorvaneDB& db, const std::string&) {
  RecordWithRidRequest copied;
  copied.rid = "0190a0a0-0000-7000-8000-000000000001";
  copied.text = "copied";
  copied.embedding = unit(0, 1, 0, 0);
  copied.created_at_unix_micros = 2'500'000;
  return db.record_with_rid(copied);
}

// Two rows against a limit of one: the test expects both to commit once the delta is no longer
// full, so the wait is not for a free place per row.
Status write_batch(KorvaneDB& db, const std::string&) {
  std::vector<RecordRequest> batch(2);
  batch[0].text = "second";
  batch[0].embedding = unit(0, 1, 0, 0);
  batch[1].text = "third";
  batch[1].embedding = unit(0, 0, 1, 0);
  KV_TRY(db.record_batch(batch));
  return ok_status();
}

Status write_correction(KorvaneDB& db, const std::string& first_rid) {
  // The vector is handed over together with the search generation it belongs to, read at the
  // moment of the call.
  KV_TRY(db.correct_with_embedding(first_rid, std::string("first, reworded"), std::nullopt,
                                   std::nullopt, std::nullopt, "reworded",
                                   CallerEmbedding{unit(0, 0, 0, 1), db.search_generation()}));
  return ok_status();
}

Status attach_replicated_vector(KorvaneDB& db, const std::string&) {
  const std::string rid = "0190a0a0-0000-7000-8000-000000000002";
  {
    // The inner scope gives the connection back before attach_vector runs. The plain insert does
    // not touch the delta, so it succeeds even while the delta is full.
    ConnGuard guard = db.conn();
    KV_TRY(guard->exec("INSERT INTO memories (rid, text, created_at, updated_at, last_access) "
                       "VALUES ('" + rid + "', 'from a peer', 1, 1, 1)"));
  }
  KV_ASSIGN_OR_RETURN(bool attached, replication::attach_vector(db, rid, unit(0, 1, 0, 0)));
  // Turns "nothing attached" into an error, since otherwise the caller would see success with no
  // row added.
  if (!attached) return Error::invalid_input("no vector attached");
  return ok_status();
}

Status apply_peer_correction(KorvaneDB& db, const std::string& first_rid) {
  const nlohmann::json payload = {{"rid", first_rid},
                                  {"reembedded", true},
                                  {"new_text", "first, reworded by a peer"},
                                  {"revision_num", 1},
                                  {"reason", "reworded"}};
  // The payload announces a re-embedding but carries no vector; this one is passed by pointer and
  // must outlive the call.
  const std::vector<float> host_vector = unit(0, 0, 0, 1);
  return apply_replicated_correct_with(db, payload, std::nullopt, "peer", &host_vector, {});
}

const DeltaWriter kDeltaWriters[] = {{"Record", write_record, 1},
                                     {"UnderRid", write_under_rid, 1},
                                     {"Batch", write_batch, 2},
                                     {"Correction", write_correction, 1},
                                     {"ReplicatedVector", attach_replicated_vector, 1},
                                     {"PeerCorrection", apply_peer_correction, 1}};

class DeltaRoomTest : public ::testing::TestWithParam<DeltaWriter> {};

// A writer that finds the delta full waits for room with the write
// connection free, so the materializers (here: the test itself) can use it
// while the compactor folds; the write then commits once room comes back.
TEST_P(DeltaRoomTest, AWriterWaitingForRoomLeavesTheWriteConnectionFree) {
  FullDelta f;
  ASSERT_NO_FATAL_FAILURE(open_with_a_full_delta(f));
  std::atomic<bool> done{false};
  // Captures locals by reference, so the thread has to be joined before they go out of scope.
  std::thread writer([&] {
    Status status = GetParam().write(*f.db, f.first_rid);
    EXPECT_TRUE(status.ok()) << status.error().message();
    done = true;
  });
  // Gives the writer time to reach its wait; the pause must stay well below kDeltaRoomWait, or the
  // writer would be refused before room is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    // The writer is waiting for room, not holding the connection.
    const auto start = std::chrono::steady_clock::now();
    ConnGuard guard = f.db->conn();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    // Together with the unchanged row count, this shows that the writer is blocked and not already
    // finished, which would also leave the connection free.
    EXPECT_FALSE(done.load());
    EXPECT_EQ(*guard->query_int64(kWrittenRows), 1);
  }
  // What a fold does for the writer: the folded entry leaves the delta.
  ASSERT_TRUE(f.db->search_state()->delta->remove_appended(f.first_rid, f.first_seq));
  writer.join();
  EXPECT_TRUE(done.load());
  ConnGuard guard = f.db->conn();
  EXPECT_EQ(*guard->query_int64(kWrittenRows), 1 + GetParam().added);
}

INSTANTIATE_TEST_SUITE_P(Writers, DeltaRoomTest, ::testing::ValuesIn(kDeltaWriters),
                         [](const ::testing::TestParamInfo<DeltaWriter>& info) {
                           // Used as the suffix of the test name, so entries in the table need
                           // unique names made of letters and digits.
                           return std::string(info.param.name);
                         });

// With the compactor stalled, each writer is refused (retryable) once the
// bounded wait is over: the wait before the connection and the append's own
// wait share one bound rather than adding up. They wait side by side.
TEST(DeltaRoomStallTest, WritersFacingAStalledCompactorAreRefusedAfterOneWait) {
  FullDelta f;
  ASSERT_NO_FATAL_FAILURE(open_with_a_full_delta(f));
  std::vector<std::thread> writers;
  for (const DeltaWriter& w : kDeltaWriters) {
    // `w` refers to an element of the static table, so it stays valid after the loop has moved on.
    writers.emplace_back([&f, &w] {
      const auto start = std::chrono::steady_clock::now();
      Status status = w.write(*f.db, f.first_rid);
      const auto waited = std::chrono::steady_clock::now() - start;
      // Leaves just this thread's lambda, which keeps error() from being read on a successful
      // status.
      ASSERT_FALSE(status.ok()) << w.name;
      EXPECT_EQ(status.error().kind(), ErrorKind::kIngestQueueFull) << w.name;
      EXPECT_GE(waited, kDeltaRoomWait) << w.name;
      // One shared bound ends near 1.0 times the wait; two waits in a row would take 2.0 and
      // exceed the limit of 1.5. Writers blocking each other on the connection would exceed it
      // too.
      EXPECT_LT(waited, kDeltaRoomWait * 3 / 2) << w.name;
    });
  }
  for (std::thread& t : writers) t.join();
  ConnGuard guard = f.db->conn();
  // No refused writer left a vector or a revision behind; the replicated row may exist, but its
  // NULL embedding is not counted.
  EXPECT_EQ(*guard->query_int64(kWrittenRows), 1);
}

}  // namespace
}  // namespace korvane
