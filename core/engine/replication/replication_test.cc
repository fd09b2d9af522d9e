// Replication between two in-memory stores: export cursors and filters,
// batch apply (skips, single writer, failures that do not block the batch,
// clock bounds), replicated records and synthesis verification, forget,
// sealing on keyed stores, watermarks.
#include "engine/replication/replication.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/hlc.h"
#include "base/types.h"
#include "base/unix_time.h"
#include "embedder/embedder.h"
#include "engine/consolidation/consolidate.h"
#include "engine/engine.h"
#include "engine/index/scoring_cache.h"
#include "engine/index/search_state.h"
#include "engine/lifecycle/lifecycle.h"
#include "engine/write/delta_admission.h"
#include "engine/write/record.h"
#include "vector/delta_index.h"

namespace korvane::replication {
namespace {

using nlohmann::json;

// Width of each vector in these tests. The literal vectors below have four components to match it,
// and one apply test builds a blob of 4 * (kDim + 1) bytes precisely because that is one float too
// many.
constexpr std::size_t kDim = 4;

// An engine-side embedder with a model name.
class FixedEmbedder : public Embedder {
 public:
  // The answer ignores the text, so a test can tell that the engine embedded something but not
  // which text. The vector lies on a different axis from the one `record` supplies.
  Result<Vector> embed(std::string_view) const override { return Vector{0.0f, 0.0f, 1.0f, 0.0f}; }
  Result<std::vector<Vector>> embed_batch(const std::vector<std::string>& texts) const override {
    // One vector per input text, so the result has the length of the input and is empty for an
    // empty batch.
    return std::vector<Vector>(texts.size(), Vector{0.0f, 0.0f, 1.0f, 0.0f});
  }
  std::size_t dim() const override { return kDim; }
  std::optional<std::string> fingerprint() const override { return "fixed-fp"; }
  std::optional<std::string> name() const override { return "fixed"; }
};

void attach_embedder(KorvaneDB& db) {
  // A failed ASSERT in a helper returns from the helper only; the calling test would carry on
  // without an embedder.
  ASSERT_TRUE(db.set_embedder(std::make_shared<FixedEmbedder>()).ok());
}

std::unique_ptr<KorvaneDB> open_store(bool keyed = false) {
  MasterKey key{};
  // Each keyed store gets the same key, so two of them in one test differ in their contents alone.
  // Each call opens its own in-memory database, and operations reach another store only when a
  // test exports and applies them.
  key.fill(7);
  auto db = keyed ? KorvaneDB::create_encrypted(":memory:", kDim, key)
                  : KorvaneDB::create(":memory:", kDim);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return std::move(db).value();
}

std::string record(KorvaneDB& db, const std::string& text, const std::string& ns = "default") {
  RecordRequest req;
  req.text = text;
  req.namespace_ = ns;
  // The request carries its own vector, so a local record works on a store without an embedder and
  // leaves a row whose `embedding` is set.
  req.embedding = {1.0f, 0.0f, 0.0f, 0.0f};
  auto rid = db.record(req);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // The streamed error is evaluated only when the check fails. On failure the caller gets an empty
  // rid.
  EXPECT_TRUE(rid.ok()) << rid.error().message();
  return rid.ok() ? *rid : std::string();
}

std::vector<OplogEntry> export_all(KorvaneDB& db, std::optional<Bytes> hlc = std::nullopt,
                                   std::optional<std::string> op_id = std::nullopt,
                                   std::optional<std::string> exclude = std::nullopt,
                                   std::size_t limit = 100000) {
  // The export requires the write connection to be held by its caller. The guard lives until the
  // return, after the entries have been copied out of the result.
  ConnGuard guard = db.conn();
  auto ops = extract_ops_since_enc(*guard, db.encryption(), hlc, op_id, exclude, limit);
  EXPECT_TRUE(ops.ok()) << ops.error().message();
  return ops.ok() ? *ops : std::vector<OplogEntry>{};
}

ApplyReport apply_batch(KorvaneDB& db, const std::vector<OplogEntry>& ops) {
  // `apply_ops` takes the write connection itself, so no test may hold a guard when calling this
  // helper. The check below covers only a refusal of the whole call: operations that failed one by
  // one are in `failed`, and a test that cares must look there.
  auto r = apply_ops(db, ops);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : ApplyReport{};
}

std::int64_t count(KorvaneDB& db, const std::string& sql) {
  // The guard is a temporary and releases the connection at the end of this statement, so `count`
  // can be called between batches. A failed query gives -1, which no COUNT can produce.
  auto n = db.conn()->query_int64(sql);
  EXPECT_TRUE(n.ok()) << n.error().message();
  return n.ok() ? *n : -1;
}

Bytes stamp(std::uint64_t wall, std::uint32_t counter = 0) {
  // The third component is the same in each stamp, so order is decided by `wall` and then
  // `counter`. The encoding is big-endian, which makes byte order equal clock order: stamp(t, 1)
  // sorts before stamp(t, 2), and stamp(t - 1000) before both.
  const HlcBytes b = Hlc{wall, counter, 9}.encode();
  return Bytes(b.begin(), b.end());
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(now_secs() * 1000.0); }

// A peer's "record" op carrying `payload`.
OplogEntry peer_op(std::string op_id, std::string type, json payload,
                   Bytes hlc = stamp(now_ms())) {
  // `embedding`, `embedding_hash` and `target_rid` stay empty, so a memory made from such an op
  // arrives without a vector unless the test adds one. The default clock is evaluated at each
  // call, and ops built within one millisecond may carry equal stamps.
  OplogEntry e;
  e.op_id = std::move(op_id);
  e.op_type = std::move(type);
  // A fixed time far from the present, so a test can tell whether a stored time came from the op
  // (1.0), from the payload or from a default. The consolidation test expects it as `created_at`.
  e.timestamp = 1.0;
  e.payload = std::move(payload);
  e.actor_id = "peer";
  e.hlc = std::move(hlc);
  e.origin_actor = "peer";
  return e;
}

void insert_raw_op(KorvaneDB& db, const std::string& op_id, const std::string& type,
                   const std::optional<Bytes>& hlc, const std::string& origin = "local",
                   const std::string& payload = "{}") {
  // Writes the log row directly, past the engine's own logging, which is how the export tests
  // obtain rows without a clock and payloads that cannot be read. The payload is stored exactly as
  // given, even on a keyed store.
  ConnGuard g = db.conn();
  auto s = g->prepare(
      "INSERT INTO oplog (op_id, op_type, timestamp, payload, hlc, origin_actor) VALUES (?1, ?2, "
      "1.0, ?3, ?4, ?5)");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->bind_text(1, op_id).ok());
  ASSERT_TRUE(s->bind_text(2, type).ok());
  ASSERT_TRUE(s->bind_text(3, payload).ok());
  // An absent clock is stored as NULL, which makes the row one the export must leave out.
  ASSERT_TRUE(s->bind_blob(4, hlc).ok());
  ASSERT_TRUE(s->bind_text(5, origin).ok());
  ASSERT_TRUE(s->run().ok());
}

std::vector<std::string> ids(const std::vector<OplogEntry>& ops) {
  std::vector<std::string> out;
  // Keeps the order of the entries, so comparing the result with a literal list checks the
  // export's ordering as well as its filtering.
  for (const auto& e : ops) out.push_back(e.op_id);
  return out;
}

// ------------------------------------------------------------ export

TEST(ReplicationExport, CursorsFiltersAndLimit) {
  auto db = open_store();
  // "b" goes in before "a" with the same clock, so insertion order would give b, a and only the
  // op-id tie-break gives a, b. The `materialize_` row is stamped 150, between the others, so that
  // its type alone can be what excludes it.
  insert_raw_op(*db, "b", "claim", stamp(100));
  insert_raw_op(*db, "a", "claim", stamp(100));
  insert_raw_op(*db, "c", "claim", stamp(200), "other");
  insert_raw_op(*db, "m", "materialize_record_post", stamp(150));
  insert_raw_op(*db, "n", "claim", std::nullopt);
  // Equal clocks in op-id order; no materialize_ row, no clockless row.
  EXPECT_EQ(ids(export_all(*db)), (std::vector<std::string>{"a", "b", "c"}));
  // The clock alone drops every entry sharing it; the pair resumes exactly.
  EXPECT_EQ(ids(export_all(*db, stamp(100))), (std::vector<std::string>{"c"}));
  // With the pair (100, "a"), "b" has an equal clock and a greater op id, and "c" has a greater
  // clock, so both follow the cursor. The next line gives the op id alone and gets the same
  // answer, because the clock is then taken from the stored row of "a".
  EXPECT_EQ(ids(export_all(*db, stamp(100), "a")), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ids(export_all(*db, std::nullopt, "a")), (std::vector<std::string>{"b", "c"}));
  // An op id this store does not hold (or the empty one) names no cursor.
  EXPECT_TRUE(export_all(*db, std::nullopt, "zz").empty());
  EXPECT_TRUE(export_all(*db, std::nullopt, "").empty());
  EXPECT_EQ(ids(export_all(*db, std::nullopt, std::nullopt, "other")),
            (std::vector<std::string>{"a", "b"}));
  // The filters combine: the cursor leaves "b" and "c", and excluding the origin "other" removes
  // "c".
  EXPECT_EQ(ids(export_all(*db, stamp(100), "a", "other")), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(export_all(*db, std::nullopt, std::nullopt, std::nullopt, 0).empty());
  EXPECT_EQ(export_all(*db, std::nullopt, std::nullopt, std::nullopt, 2).size(), 2u);
  // A shorter cursor that is a prefix of a stamp sorts before it.
  EXPECT_EQ(export_all(*db, Bytes{0, 0}).size(), 3u);
}

TEST(ReplicationExport, APayloadThatCannotBeOpenedFailsNamingTheOp) {
  auto keyed = open_store(true);
  insert_raw_op(*keyed, "sealed-bad", "claim", stamp(5), "local", "ENCv1:AAAAAAAAAAAAAAAAAAAA");
  // The export is called directly because `export_all` expects success. This guard is held to the
  // end of the test, so nothing that takes this store's connection may be called after it.
  ConnGuard g = keyed->conn();
  auto ops = extract_ops_since_enc(*g, keyed->encryption(), std::nullopt, std::nullopt,
                                   std::nullopt, 10);
  ASSERT_FALSE(ops.ok());
  // The op id has to be in the message: the error is all the host gets, and without the id it
  // could not tell which row stopped the export.
  EXPECT_NE(ops.error().message().find("sealed-bad"), std::string::npos) << ops.error().message();

  auto plain = open_store();
  insert_raw_op(*plain, "sealed-nokey", "claim", stamp(5), "local", "ENCv1:AAAA");
  insert_raw_op(*plain, "not-json", "claim", stamp(6), "local", "{oops");
  ConnGuard p = plain->conn();
  auto first = extract_ops_since_enc(*p, nullptr, std::nullopt, std::nullopt, std::nullopt, 10);
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().message().find("sealed-nokey"), std::string::npos);
  // The cursor at 5 steps over the first bad row, so the row stamped 6 is reached. Without it the
  // export would stop at "sealed-nokey" again and the malformed JSON would never be tried.
  auto second = extract_ops_since_enc(*p, nullptr, stamp(5), std::nullopt, std::nullopt, 10);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("not-json"), std::string::npos);
}

// ------------------------------------------------------------ apply

// Both directions between a plain and a keyed store: a text correction made
// with the caller's vector is re-embedded by the receiver's embedder.
class ReplicationRoundTrip : public ::testing::TestWithParam<std::pair<bool, bool>> {};

TEST_P(ReplicationRoundTrip, RecordsCorrectsForgetsAndSkipsRedelivery) {
  auto a = open_store(GetParam().first);
  auto b = open_store(GetParam().second);
  // Only the receiver gets an embedder. The records come with the sender's vectors, but the
  // corrected text needs a new one, and without the embedder it would have to come from the host.
  attach_embedder(*b);
  const std::string kept = record(*a, "the sky is blue", "home");
  const std::string gone = record(*a, "temporary note");
  CallerEmbedding vec{{0.0f, 1.0f, 0.0f, 0.0f}, 0};
  ASSERT_TRUE(a->correct_with_embedding(kept, std::string("the sky is grey"), std::nullopt,
                                        std::nullopt, std::nullopt, "weather", vec)
                  .ok());
  ASSERT_TRUE(a->forget(gone).ok());

  const auto ops = export_all(*a);
  ASSERT_FALSE(ops.empty());
  // Searching backwards from position 0 can match only at the start of the string, so npos means
  // that the type does not begin with the prefix.
  for (const auto& e : ops) EXPECT_EQ(e.op_type.rfind("materialize_", 0), std::string::npos);
  const ApplyReport first = apply_batch(*b, ops);
  // Record, correction and forget each count as one applied entry, so the total equals the batch
  // size. On the second delivery the log rows written here turn each entry into a skip.
  EXPECT_EQ(first.applied, ops.size());
  EXPECT_EQ(first.skipped, 0u);
  EXPECT_TRUE(first.failed.empty()) << (first.failed.empty() ? "" : first.failed[0].error);
  const ApplyReport again = apply_batch(*b, ops);
  EXPECT_EQ(again.applied, 0u);
  EXPECT_EQ(again.skipped, ops.size());

  auto got = b->get_untracked(kept);
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->text, "the sky is grey");
  EXPECT_EQ((*got)->namespace_, "home");
  EXPECT_EQ((*got)->type, "episodic");
  // A forgotten memory keeps its row: the lookup still succeeds and shows the tombstone instead of
  // coming back empty.
  auto forgotten = b->get_untracked(gone);
  ASSERT_TRUE(forgotten.ok() && *forgotten);
  EXPECT_EQ((*forgotten)->consolidation_status, "tombstoned");
  // The applied rows keep the peer's identity and are never pending.
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM oplog WHERE applied = 0 AND op_type NOT LIKE "
                      "'materialize%'"),
            0);
  // B's clock is past every stamp it received.
  const HlcBytes next = b->hlc().tick_hlc().encode();
  EXPECT_GT(Bytes(next.begin(), next.end()), ops.back().hlc);
  // The receiver's embedder gave the new memory a vector.
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories WHERE embedding IS NULL AND consolidation_status = 'active'"), 0);
  // An echo of what B now holds is all skipped by A.
  EXPECT_EQ(apply_batch(*a, export_all(*b)).applied, 0u);
}

// The four pairs cover each combination of sender and receiver, so payloads are opened on export
// and sealed on arrival independently of what the other side does.
INSTANTIATE_TEST_SUITE_P(PlainAndKeyed, ReplicationRoundTrip,
                         ::testing::Values(std::pair{false, false}, std::pair{true, false},
                                           std::pair{false, true}, std::pair{true, true}));

TEST(ReplicationApply, SingleWriterRefusesTheWholeBatch) {
  auto b = open_store();
  ASSERT_TRUE(b->conn()->exec("INSERT INTO meta (key, value) VALUES "
                              "('authoritative_origin_actor', 'laptop')").ok());
  // This op would be accepted on its own and stands first in the batch. An empty `memories` table
  // after the call therefore shows that the origins of the whole batch are checked before the
  // first effect is written.
  OplogEntry ok = peer_op("op-1", "record", json{{"rid", "r1"}, {"text", "t"}});
  ok.origin_actor = "laptop";
  OplogEntry bad = peer_op("op-2", "correct", json{{"rid", "r1"}});
  bad.origin_actor = "server";
  auto r = apply_ops(*b, {ok, bad});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "replicated `correct` op rejected: origin 'server' is not the authoritative origin "
            "'laptop' (single-writer Item 4a; multi-origin is v0.11 Item 4b)");
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories"), 0);
  // Other types pass whatever their origin.
  OplogEntry forget = peer_op("op-3", "forget", json{{"rid", "r1"}});
  forget.origin_actor = "server";
  // Both ops apply. The record from "laptop" left no log row in the refused call, so it is new
  // here, and the forget passes although its origin is "server".
  EXPECT_EQ(apply_batch(*b, {ok, forget}).applied, 2u);
}

TEST(ReplicationApply, AFailingOpIsReportedAndDoesNotBlockTheRest) {
  auto b = open_store();
  const std::uint64_t now = now_ms();
  OplogEntry good1 = peer_op("op-1", "record", json{{"rid", "r1"}, {"text", "one"}});
  // A negative source turn is refused by the record handler itself. The ops that follow fail for
  // different reasons, so that each check is seen to stop only its own op.
  OplogEntry poison = peer_op("op-2", "record", json{{"rid", "r2"}, {"source_turn", -1}});
  // 25 hours ahead is 90,000,000 ms, just beyond the default bound of 86,400,000 ms. The clock
  // itself is well formed, so only its lead can be the reason for the refusal.
  OplogEntry future = peer_op("op-3", "record", json{{"rid", "r3"}, {"text", "x"}},
                              stamp(now + 25ull * 3600 * 1000));
  OplogEntry wide = peer_op("op-4", "record", json{{"rid", "r4"}, {"text", "x"}});
  // 20 bytes, or five floats, where this store expects 16. All of them are zero and thus finite,
  // so only the width is wrong.
  wide.embedding = Bytes(4 * (kDim + 1), 0);
  // The JSON value holds the NaN in memory, although JSON text has no way to write it and a dump
  // would turn it into null. It has to be caught as a number, before the payload is stored.
  OplogEntry nan = peer_op("op-5", "record",
                           json{{"rid", "r5"}, {"importance", std::nan("")}});
  OplogEntry good2 = peer_op("op-6", "record", json{{"rid", "r6"}, {"text", "six"}});
  // An unknown type has no effect to fail, so this refusal comes from a check on the entry itself,
  // not from a handler.
  OplogEntry when = peer_op("op-8", "claim", json::object());
  when.timestamp = std::numeric_limits<double>::infinity();
  const ApplyReport rep = apply_batch(*b, {good1, poison, future, wide, nan, good2, when});
  EXPECT_EQ(rep.applied, 2u);
  // Failures keep batch order: op-2, op-3, op-4, op-5 and op-8 take indexes 0 to 4, so the
  // infinite timestamp is found at index 4.
  ASSERT_EQ(rep.failed.size(), 5u);
  EXPECT_NE(rep.failed[4].error.find("timestamp"), std::string::npos);
  EXPECT_EQ(rep.failed[0].op_id, "op-2");
  EXPECT_NE(rep.failed[0].error.find("malformed canonical source_turn (-1)"), std::string::npos);
  EXPECT_NE(rep.failed[1].error.find("op-3"), std::string::npos) << rep.failed[1].error;
  EXPECT_NE(rep.failed[1].error.find("ahead"), std::string::npos);
  EXPECT_NE(rep.failed[2].error.find("dimension mismatch"), std::string::npos);
  EXPECT_NE(rep.failed[3].error.find("importance"), std::string::npos);
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories"), 2);
  // A refused clock was not merged.
  EXPECT_LT(b->hlc().tick_hlc().wall, now + 3600 * 1000);
  // Failed ops are not logged: a redelivery tries them again.
  const ApplyReport redo = apply_batch(*b, {good1, poison});
  EXPECT_EQ(redo.skipped, 1u);
  EXPECT_EQ(redo.failed.size(), 1u);
  // The bound is the store's setting.
  ASSERT_TRUE(b->conn()->exec("INSERT INTO meta (key, value) VALUES "
                              "('replication_max_clock_drift_ms', '1000')").ok());
  // One minute ahead lies far within the 24-hour default but beyond the 1000 ms just stored. The
  // refusal shows that the setting takes effect on a store that is already open.
  OplogEntry soon = peer_op("op-7", "claim", json::object(), stamp(now_ms() + 60000));
  EXPECT_EQ(apply_batch(*b, {soon}).failed.size(), 1u);
}

// The engine embeds the memories a batch creates and waits for room in the
// delta for each. With the compactor stalled (no compactor runs here), the
// first one waits out the bound and the rest go back to the host untried,
// instead of each waiting out the bound in turn.
TEST(ReplicationApply, AStalledCompactorCostsABatchOneWaitForRoom) {
  ::setenv("KORVANEDB_DELTA_MAX", "1", 1);
  // The limit is in the environment only while this store opens, and is removed at once so that
  // stores opened by later tests keep the normal size.
  auto b = open_store();
  ::unsetenv("KORVANEDB_DELTA_MAX");
  // This record brings its own vector and takes the only place in the delta. The embedder is
  // attached afterwards, so the three replicated memories are the first that the engine tries to
  // embed.
  record(*b, "fills the delta");
  ASSERT_TRUE(b->search_state()->delta->full());
  attach_embedder(*b);
  std::vector<OplogEntry> ops;
  for (const char* rid : {"r1", "r2", "r3"}) {
    ops.push_back(peer_op(std::string("op-") + rid, "record", json{{"rid", rid}, {"text", rid}}));
  }
  // A steady clock, so an adjustment of the system time during the wait cannot distort the
  // measurement.
  const auto start = std::chrono::steady_clock::now();
  const ApplyReport rep = apply_batch(*b, ops);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Missing room costs the memories their vectors, not their rows: all three count as applied and
  // come back in `unembedded`, in batch order, for the host to attach vectors later.
  EXPECT_EQ(rep.applied, 3u);
  ASSERT_EQ(rep.unembedded.size(), 3u);
  EXPECT_EQ(rep.unembedded[2].rid, "r3");
  // The lower bound shows that the first memory did wait. The upper bound of one and a half waits
  // lies below two, so a second memory waiting in turn would fail the test.
  EXPECT_GE(waited, kDeltaRoomWait);
  EXPECT_LT(waited, kDeltaRoomWait * 3 / 2);
  // COUNT over a column skips NULLs, so the 1 is the local record that filled the delta.
  EXPECT_EQ(count(*b, "SELECT COUNT(embedding) FROM memories"), 1);
}

TEST(ReplicationApply, UnknownTypesAndNonObjectPayloadsAreLoggedWithoutEffect) {
  auto b = open_store();
  const ApplyReport rep =
      apply_batch(*b, {peer_op("o1", "Record", json{{"rid", "r"}, {"text", "t"}}),
                 peer_op("o2", "record", json::array({1, 2})), peer_op("o3", "claim", json{}),
                 peer_op("o4", "record", json{{"text", "no rid"}}, Bytes{0, 0, 0})});
  // All four are logged, each for its own reason: "Record" is unknown because type names are
  // case-sensitive, the array payload has no keys to read, "claim" has no handler, and the last
  // names no rid. Had they been reported as failed instead, each later delivery would try them
  // again.
  EXPECT_EQ(rep.applied, 4u);
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM oplog WHERE applied = 1 AND origin_actor = 'peer'"), 4);
  // The three-byte clock is kept as received. Only clocks that a last-writer-wins merge would
  // compare must have 16 bytes, and this op merges nothing.
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM oplog WHERE op_id = 'o4' AND length(hlc) = 3"), 1);
}

TEST(ReplicationApply, NewMemoriesAreLinkedToKnownEntities) {
  auto b = open_store();
  ASSERT_TRUE(b->conn()->exec("INSERT INTO entities (name, entity_type, first_seen, last_seen) "
                              "VALUES ('Ada Lovelace', 'person', 0, 0)").ok());
  apply_batch(*b, {peer_op("o1", "record", json{{"rid", "r1"}, {"text", "ada lovelace wrote notes"}}),
                   peer_op("o2", "record", json{{"rid", "r2"}, {"text", "nothing here"}})});
  // The text says "ada lovelace" while the entity is stored as "Ada Lovelace": the match ignores
  // case, and the link uses the entity's stored spelling.
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'r1' AND "
                      "entity_name = 'Ada Lovelace'"),
            1);
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'r2'"), 0);
}

// ------------------------------------------------------------ records

TEST(ReplicationRecord, DefaultsTimesAndSourceTurns) {
  auto b = open_store();
  apply_batch(*b, {peer_op("o1", "record", json{{"rid", "r1"}, {"text", "hello"}}),
             peer_op("o2", "record",
                     json{{"rid", "r2"}, {"created_at_unix_micros", 1500000}, {"source_turn", 3}}),
             peer_op("o3", "record_with_rid", json{{"rid", "r3"}, {"source_turn", nullptr}})});
  // The times are 0 although the op's own timestamp is 1.0, so a record without a creation time
  // does not borrow the op's. The vector is NULL because the op carried none and the store has no
  // embedder.
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories WHERE rid = 'r1' AND type = 'episodic' AND "
                      "importance = 0.5 AND valence = 0.0 AND half_life = 604800 AND certainty = "
                      "0.8 AND namespace = 'default' AND domain = 'general' AND source = 'user' "
                      "AND metadata = '{}' AND created_at = 0 AND updated_at = 0 AND last_access "
                      "= 0 AND synthesis_state IS NULL AND embedding IS NULL"),
            1);
  // 1,500,000 microseconds become 1.5 seconds, and the creation time also serves as the update
  // time when the payload gives no other.
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories WHERE rid = 'r2' AND created_at = 1.5 AND "
                      "updated_at = 1.5 AND source_turn = 3"),
            1);
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories WHERE rid = 'r3' AND source_turn IS NULL"), 1);
  // The count of three includes r3, which arrived as "record_with_rid": both spellings are noted
  // as 'record'.
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM replication_apply_log WHERE op_type = 'record' AND "
                      "source_actor = 'peer'"),
            3);
  // A second delivery under another op id fills only a missing source turn.
  apply_batch(*b, {peer_op("o4", "record", json{{"rid", "r3"}, {"text", "changed"}, {"source_turn", 8}}),
             peer_op("o5", "record", json{{"rid", "r2"}, {"source_turn", 9}})});
  // r3 was created without text and keeps the empty one. The second op supplies the missing turn 8
  // but may not overwrite "changed" onto a row that already exists; r2 keeps turn 3 for the same
  // reason.
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories WHERE rid = 'r3' AND source_turn = 8 AND "
                      "text = ''"),
            1);
  EXPECT_EQ(count(*b, "SELECT source_turn FROM memories WHERE rid = 'r2'"), 3);
}

TEST(ReplicationRecord, TextIsAdmittedLikeALocalWrite) {
  auto b = open_store();
  const std::string actor = b->actor_id();
  apply_batch(*b, {peer_op("o1", "record",
                     json{{"rid", "r1"}, {"text", "useful fact <function_calls><invoke>"}}),
             peer_op("o2", "record",
                     json{{"rid", "r2"}, {"text", "k"}, {"idempotency_key", "K"},
                          {"origin_actor", actor}}),
             peer_op("o3", "record",
                     json{{"rid", "r3"}, {"text", "k"}, {"idempotency_key", "K"},
                          {"origin_actor", "peer"}})});
  // The tool-call markup and the space before it are cut from the text, and the memory is still
  // stored.
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories WHERE rid = 'r1' AND text = 'useful fact'"),
            1);
  // A key stamped with this store's own actor is not kept; the peer's own is.
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories WHERE rid = 'r2' AND idempotency_key IS "
                      "NULL"),
            1);
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories WHERE rid = 'r3' AND idempotency_key = 'K'"),
            1);
  // A local write now uses the same key. Had r2 kept "K" under this store's actor, the call would
  // count as a repeat and return r2 in place of a new memory. The peer's own "K" on r3 does not
  // make the call fail.
  RecordRequest req;
  req.text = "local";
  req.embedding = {1, 0, 0, 0};
  req.idempotency_key = "K";
  auto rid = b->record_with_idempotency(req);
  ASSERT_TRUE(rid.ok()) << rid.error().message();
  EXPECT_NE(*rid, "r2");

  ASSERT_TRUE(b->set_provenance_gate_mode(GateMode::kEnforce).ok());
  const ApplyReport rep = apply_batch(
      *b, {peer_op("o4", "record", json{{"rid", "r4"}, {"text", "t"}, {"source", "inference"},
                                        {"metadata", {{"kind", "fact"}}}})});
  // The gate refuses this op only now that the mode is enforce. It is reported like any other
  // failed op, and the row count below shows that no memory was left behind.
  ASSERT_EQ(rep.failed.size(), 1u);
  EXPECT_NE(rep.failed[0].error.find("provenance"), std::string::npos);
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories WHERE rid = 'r4'"), 0);
}

TEST(ReplicationRecord, KeyedStoreSealsTextMetadataAndPayloadsAndExportsThemOpened) {
  auto a = open_store();
  auto b = open_store(true);
  RecordRequest req;
  req.text = "secret plan";
  req.metadata = json{{"topic", "plans"}};
  req.embedding = {1, 0, 0, 0};
  auto rid = a->record(req);
  ASSERT_TRUE(rid.ok());
  const auto ops = export_all(*a);
  apply_batch(*b, ops);
  // The search runs on the raw columns, so a hit would mean that text or metadata had been stored
  // in the clear. The payload check that follows covers the log, which holds a second copy of the
  // same content.
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories WHERE text LIKE '%secret%' OR metadata LIKE "
                      "'%plans%'"),
            0);
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM oplog WHERE payload NOT LIKE 'ENCv1:%'"), 0);
  auto got = b->get_untracked(*rid);
  ASSERT_TRUE(got.ok() && *got) << (got.ok() ? "" : got.error().message());
  EXPECT_EQ((*got)->text, "secret plan");
  EXPECT_EQ((*got)->metadata["topic"], "plans");
  const auto again = export_all(*b);
  // Equal sizes are asserted first because the loop indexes both lists. Payloads are compared as
  // parsed JSON after B has opened them, so sealing must not change what a third store would
  // receive.
  ASSERT_EQ(again.size(), ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(again[i].payload, ops[i].payload);
}

// ------------------------------------------------------------ syntheses

json admission(const std::vector<std::pair<std::string, std::int64_t>>& deps,
               const std::string& key = "topic", std::string granularity = "atomic") {
  std::vector<SynthesisDependency> sorted;
  json list = json::array();
  for (const auto& [rid, rev] : deps) {
    sorted.push_back({rid, rev, true});
    list.push_back({{"source_rid", rid}, {"source_revision_num", rev}, {"is_direct", true}});
  }
  // The digest is taken over the dependencies sorted by source rid, while the payload lists them
  // in the caller's order. With s1 before r2, as in a later test, the receiver must sort before it
  // can reproduce the digest.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& x, const auto& y) { return x.source_rid < y.source_rid; });
  return json{{"axis", "who_said"},       {"granularity", granularity},
              {"logical_key", key},       {"evidence_version", consolidate::evidence_version(sorted)},
              {"dependencies", list}};
}

std::string state_of(KorvaneDB& db, const std::string& rid) {
  auto s = db.conn()->query_opt_text("SELECT synthesis_state FROM memories WHERE rid = '" + rid + "'");
  // "NULL" stands for a null state, a missing row and a failed query alike, so a test expecting a
  // real state fails in each of those cases.
  return s.ok() && *s ? **s : "NULL";
}

TEST(ReplicationSynthesis, VerifiedOnlyWhenEvidenceChecksOut) {
  auto b = open_store();
  auto syn = [](const std::string& rid, json adm) {
    return json{{"rid", rid}, {"text", "summary"}, {"synthesis", std::move(adm)}};
  };
  json upper = admission({{"src", 0}});
  upper["evidence_version"] = upper["evidence_version"].get<std::string>();
  // Only the case of the letters changes, so the digest still denotes the same value. It must not
  // verify, because digests are compared as exact text.
  for (char& ch : upper["evidence_version"].get_ref<std::string&>()) ch = static_cast<char>(std::toupper(ch));
  apply_batch(*b, {peer_op("o1", "record", json{{"rid", "src"}, {"text", "raw"}}),
             peer_op("o2", "record", syn("ok", admission({{"src", 0}}))),
             peer_op("o3", "record", syn("missing", admission({{"nowhere", 0}}, "k2"))),
             peer_op("o4", "record", syn("revised", admission({{"src", 1}}, "k3"))),
             peer_op("o5", "record", syn("upper", upper)),
             peer_op("o6", "record", syn("shape", admission({{"src", 0}}, "k5", "Atomic")))});
  // "upper" arrives later with the same logical key as "ok". As it is unverified, it does not
  // supersede the verified one.
  EXPECT_EQ(state_of(*b, "ok"), "verified");
  EXPECT_EQ(state_of(*b, "missing"), "unverified");
  // The source exists but stands at revision 0, while this synthesis was built on revision 1.
  // Evidence counts only at the revision it names.
  EXPECT_EQ(state_of(*b, "revised"), "unverified");
  EXPECT_EQ(state_of(*b, "upper"), "unverified");
  EXPECT_EQ(state_of(*b, "shape"), "unverified");
  // "Atomic" is not an accepted granularity, so the whole admission is dropped: the memory stays,
  // marked unverified, with no axis, generation or dependencies.
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories WHERE rid = 'shape' AND synthesis_axis IS "
                      "NULL AND synthesis_generation_hlc IS NULL"),
            1);
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM synthesis_dependencies WHERE synthesis_rid = 'shape'"),
            0);
  // A well-formed admission keeps its dependency rows even when the source is absent. They are how
  // a source arriving later finds the syntheses that wait for it.
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM synthesis_dependencies WHERE synthesis_rid = 'missing'"),
            1);
}

TEST(ReplicationSynthesis, LateSourcesVerifyAChainAndNewerGenerationsSupersede) {
  auto b = open_store();
  const std::uint64_t t = now_ms();
  // S2 is built on S1 and on raw r2; S1 on raw r1, which arrives last.
  apply_batch(*b, {peer_op("o1", "record", json{{"rid", "r2"}, {"text", "raw two"}}, stamp(t, 1)),
             peer_op("o2", "record",
                     json{{"rid", "s1"}, {"text", "s1"}, {"synthesis", admission({{"r1", 0}}, "k1")}},
                     stamp(t, 2)),
             peer_op("o3", "record",
                     json{{"rid", "s2"},
                          {"text", "s2"},
                          {"synthesis", admission({{"s1", 0}, {"r2", 0}}, "k2")}},
                     stamp(t, 3))});
  // s1 lacks its source r1, and s2 has r2 but also needs s1 verified, so one missing memory holds
  // back both.
  EXPECT_EQ(state_of(*b, "s1"), "unverified");
  EXPECT_EQ(state_of(*b, "s2"), "unverified");
  apply_batch(*b, {peer_op("o4", "record", json{{"rid", "r1"}, {"text", "raw one"}}, stamp(t, 4))});
  // The arrival of r1 verifies s1. That gives s2 a verified source beside the raw r2, so s2
  // follows in the same apply without being delivered again.
  EXPECT_EQ(state_of(*b, "s1"), "verified");
  EXPECT_EQ(state_of(*b, "s2"), "verified");

  // A newer generation of k1 supersedes s1, and s2 built on s1 is invalidated.
  apply_batch(*b, {peer_op("o5", "record",
                     json{{"rid", "s1b"}, {"text", "s1b"}, {"synthesis", admission({{"r1", 0}}, "k1")}},
                     stamp(t, 5))});
  EXPECT_EQ(state_of(*b, "s1b"), "verified");
  // Both are generations of k1; s1b is stamped (t, 5) and s1 (t, 2), so the later clock wins. s2
  // named s1 as evidence, and a superseded source no longer supports it.
  EXPECT_EQ(state_of(*b, "s1"), "superseded");
  EXPECT_EQ(state_of(*b, "s2"), "invalidated");
  // An older generation arriving late is superseded at once.
  apply_batch(*b, {peer_op("o6", "record",
                     json{{"rid", "s1old"}, {"text", "old"}, {"synthesis", admission({{"r1", 0}}, "k1")}},
                     stamp(t - 1000))});
  // It arrives last but is stamped a second before the others. The generation clock decides, not
  // the order of arrival, so stores that receive these ops in different orders agree.
  EXPECT_EQ(state_of(*b, "s1old"), "superseded");
  EXPECT_EQ(state_of(*b, "s1b"), "verified");
}

// A peer's consolidation leaves the source behind as evidence, as a local
// one does; a forget does not.
TEST(ReplicationSynthesis, AConsolidatedSourceStillBacksEvidenceAForgottenOneDoesNot) {
  auto b = open_store();
  const std::uint64_t t = now_ms();
  // Each synthesis uses its own rid as logical key, so the two never compete as generations and
  // their states depend on the evidence alone.
  auto syn = [](const std::string& rid, const std::string& source) {
    return json{{"rid", rid}, {"text", "summary"}, {"synthesis", admission({{source, 0}}, rid)}};
  };
  apply_batch(*b, {peer_op("o1", "record", json{{"rid", "absorbed"}, {"text", "raw"}}, stamp(t, 1)),
             peer_op("o2", "record", json{{"rid", "forgotten"}, {"text", "raw"}}, stamp(t, 2)),
             peer_op("o3", "consolidate",
                     json{{"consolidated_rid", "m"}, {"source_rids", {"absorbed"}}, {"text", "m"}},
                     stamp(t, 3)),
             peer_op("o4", "forget", json{{"rid", "forgotten"}}, stamp(t, 4)),
             peer_op("o5", "record", syn("on_absorbed", "absorbed"), stamp(t, 5)),
             peer_op("o6", "record", syn("on_forgotten", "forgotten"), stamp(t, 6))});
  // Comparing (rid, status) as a pair makes sure that each memory has its own status and not the
  // other's. This is the setup for the two checks below, so it is asserted.
  ASSERT_EQ(count(*b, "SELECT COUNT(*) FROM memories WHERE (rid, consolidation_status) IN "
                      "(VALUES ('absorbed', 'consolidated'), ('forgotten', 'tombstoned'))"),
            2);
  EXPECT_EQ(state_of(*b, "on_absorbed"), "verified");
  EXPECT_EQ(state_of(*b, "on_forgotten"), "unverified");
}

TEST(ReplicationSynthesis, ReverifyOfAnUnrelatedRidChangesNothing) {
  auto b = open_store();
  // The call needs the connection held by its caller, and no dependency names this rid, so it
  // succeeds with three empty lists.
  ConnGuard g = b->conn();
  auto changes = reverify_synthesis_dependents_in_tx(*b, *g, "nobody");
  ASSERT_TRUE(changes.ok());
  EXPECT_TRUE(changes->verified.empty() && changes->superseded.empty() &&
              changes->invalidated.empty());
}

// ------------------------------------------------------------ forget

TEST(ReplicationForget, TombstonesInvalidatesAndBreaksLinks) {
  auto b = open_store();
  const std::uint64_t t = now_ms();
  apply_batch(*b, {peer_op("o1", "record", json{{"rid", "r1"}, {"text", "raw"}}, stamp(t, 1)),
             peer_op("o2", "record",
                     json{{"rid", "s1"}, {"text", "s"}, {"synthesis", admission({{"r1", 0}})}},
                     stamp(t, 2))});
  ASSERT_EQ(state_of(*b, "s1"), "verified");
  // The link is inserted by hand and must exist before the forget, which marks the links pointing
  // at the forgotten memory.
  ASSERT_TRUE(b->conn()->exec("INSERT INTO record_links (link_id, source_rid, target_rid, "
                              "link_type, created_at, hlc, origin_actor) VALUES ('l1', 's1', "
                              "'r1', 'derived_from', 0, X'00', 'peer')").ok());
  apply_batch(*b, {peer_op("o3", "forget", json{{"rid", "r1"}, {"updated_at_unix_micros", 1500000}},
                     stamp(t, 3)),
             peer_op("o4", "forget", json{{"rid", 5}}, stamp(t, 4))});
  // The update time comes from the payload, 1,500,000 microseconds giving 1.5, and not from the
  // moment of the apply.
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories WHERE rid = 'r1' AND consolidation_status = "
                      "'tombstoned' AND updated_at = 1.5"),
            1);
  EXPECT_EQ(state_of(*b, "s1"), "invalidated");
  // The link row is kept and only its status changes, so the relation and the reason for its end
  // remain on record.
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM record_links WHERE status = 'broken_target_forgotten'"),
            1);
}

TEST(ReplicationForget, UnknownRidsLeaveTheDeltaIndexAlone) {
  auto b = open_store();
  const std::uint64_t t = now_ms();
  apply_batch(*b, {peer_op("o1", "record", json{{"rid", "r1"}, {"text", "raw"}}, stamp(t, 1))});
  const std::size_t before = b->search_state()->delta->delta_len();
  std::vector<OplogEntry> ghosts;
  for (int i = 0; i < 50; ++i) {
    ghosts.push_back(peer_op("g" + std::to_string(i), "forget",
                             json{{"rid", "ghost-" + std::to_string(i)}}, stamp(t, 2 + i)));
  }
  // A forget of a rid this store never held still counts as applied and is logged, so it is
  // skipped when delivered again. Only the delta index has to stay as it was.
  EXPECT_EQ(apply_batch(*b, ghosts).applied, 50u);
  EXPECT_EQ(b->search_state()->delta->delta_len(), before);
  apply_batch(*b, {peer_op("o2", "forget", json{{"rid", "r1"}}, stamp(t, 99))});
  // The same op on a memory the store does hold takes it out of the scoring cache, so the
  // unchanged length above is not due to forgets having no effect.
  EXPECT_FALSE(b->scoring_cache().get("r1"));
}

// ------------------------------------------------------------ other effects

TEST(ReplicationConsolidate, CachedImportanceIsScaledOnceLikeTheStoredOne) {
  auto b = open_store();
  const std::uint64_t t = now_ms();
  apply_batch(*b, {peer_op("o1", "record", json{{"rid", "s1"}, {"text", "a"}, {"importance", 0.5}},
                           stamp(t, 1))});
  // The payload gives no type and no creation time, so the merged memory shows what the handler
  // fills in: "semantic" and the op's timestamp.
  const json merge = {{"consolidated_rid", "m1"}, {"source_rids", {"s1"}}, {"text", "merged"}};
  apply_batch(*b, {peer_op("o2", "consolidate", merge, stamp(t, 2))});
  auto merged = b->scoring_cache().get("m1");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->type, "semantic");
  EXPECT_DOUBLE_EQ(merged->created_at, 1.0);  // the op's own timestamp
  // A redelivery under another id (its log row was lost) scales nothing,
  // and, having written no row, leaves the merged memory cached as stored,
  // as the next open would.
  apply_batch(*b, {peer_op("o3", "consolidate", merge, stamp(t, 3))});
  auto cached = b->scoring_cache().get("s1");
  ASSERT_TRUE(cached);
  // Absorbing a source scales its importance by 0.3: 0.5 becomes 0.15. A second scaling by the
  // redelivery would give 0.045, and the row check below makes sure that the store and the cache
  // did not drift apart.
  EXPECT_DOUBLE_EQ(cached->importance, 0.5 * 0.3);
  EXPECT_EQ(cached->consolidation_status, "consolidated");
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories WHERE rid = 's1' AND importance = 0.5 * 0.3"),
            1);
  merged = b->scoring_cache().get("m1");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->type, "semantic");
  // Both sides are reduced to whole microseconds, so the stored and the cached times are compared
  // as integers.
  EXPECT_EQ(count(*b, "SELECT CAST(created_at * 1000000 AS INTEGER) FROM memories WHERE rid = 'm1'"),
            static_cast<std::int64_t>(merged->created_at * 1000000));
}

TEST(ReplicationConflicts, OnlyAMemberOfTheConflictIsRemovedOpenOrNot) {
  auto b = open_store();
  const std::uint64_t t = now_ms();
  apply_batch(*b, {peer_op("o1", "record", json{{"rid", "x"}, {"text", "x"}}, stamp(t, 1)),
                   peer_op("o2", "record", json{{"rid", "y"}, {"text", "y"}}, stamp(t, 2)),
                   peer_op("o3", "record", json{{"rid", "z"}, {"text", "z"}}, stamp(t, 3)),
                   peer_op("o4", "conflict_detect",
                           json{{"conflict_id", "c1"}, {"memory_a", "x"}, {"memory_b", "y"}},
                           stamp(t, 4))});
  // Each resolution closes the same conflict c1, and only the named loser and the clock vary. The
  // op id must differ as well, or the second one would be skipped before it reached its handler.
  const auto resolve = [&](const char* id, const char* loser, std::uint32_t n) {
    return peer_op(id, "conflict_resolve",
                   json{{"conflict_id", "c1"}, {"strategy", "keep_a"}, {"loser_rid", loser},
                        {"resolved_at", 7.0}},
                   stamp(t, n));
  };
  // "z" is not a party to c1, which is between x and y, so it must survive. The conflict itself
  // still becomes resolved.
  apply_batch(*b, {resolve("o5", "z", 5)});
  EXPECT_TRUE(b->scoring_cache().get("z"));
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM conflicts WHERE status = 'resolved'"), 1);
  // The conflict is no longer open: the row stays as the first resolution
  // left it, and this one still removes its loser, as on the peer that
  // resolved it.
  apply_batch(*b, {resolve("o6", "y", 6)});
  EXPECT_FALSE(b->scoring_cache().get("y"));
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'tombstoned'"),
            1);
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM conflicts WHERE winner_rid IS NULL"), 1);
  // A resolution of a conflict this store does not know removes nothing.
  apply_batch(*b, {peer_op("o7", "conflict_resolve",
                           json{{"conflict_id", "c9"}, {"strategy", "keep_b"},
                                {"loser_rid", "x"}, {"resolved_at", 8.0}},
                           stamp(t, 7))});
  // c9 was never detected here, so there are no members to check the loser against, and x stays.
  EXPECT_TRUE(b->scoring_cache().get("x"));
}

TEST(ReplicationConflicts, KeepResolutionTombstonesAndRemovesTheLoser) {
  auto b = open_store();
  const std::uint64_t t = now_ms();
  apply_batch(*b, {peer_op("o1", "record", json{{"rid", "x"}, {"text", "x"}}, stamp(t, 1)),
                   peer_op("o2", "record", json{{"rid", "y"}, {"text", "y"}}, stamp(t, 2)),
                   peer_op("o3", "conflict_detect",
                           json{{"conflict_id", "c1"}, {"memory_a", "x"}, {"memory_b", "y"}},
                           stamp(t, 3)),
                   peer_op("o4", "conflict_resolve",
                           json{{"conflict_id", "c1"}, {"strategy", "keep_a"},
                                {"loser_rid", "y"}, {"resolved_at", 7.0}},
                           stamp(t, 4))});
  EXPECT_FALSE(b->scoring_cache().get("y"));
  // The tombstone is dated with the resolution's `resolved_at` of 7.0, not with the op's timestamp
  // of 1.0.
  EXPECT_EQ(count(*b, "SELECT COUNT(*) FROM memories WHERE rid = 'y' AND consolidation_status = "
                      "'tombstoned' AND updated_at = 7.0"),
            1);
  EXPECT_TRUE(b->scoring_cache().get("x"));
}

// ------------------------------------------------------------ watermarks

TEST(ReplicationWatermark, RoundTripsAndOverwritesAsGiven) {
  auto db = open_store();
  // Watermark calls need the connection held by the caller. The guard lasts for the whole test, so
  // the final query goes through `g` and not through `count`, which takes the connection itself.
  ConnGuard g = db->conn();
  auto none = get_peer_watermark(*g, "peer");
  ASSERT_TRUE(none.ok());
  // A peer never seen before is an empty result, not an error, so a first sync can start without a
  // cursor.
  EXPECT_FALSE(*none);
  ASSERT_TRUE(set_peer_watermark(*g, "peer", stamp(500), "op-9").ok());
  // A watermark is an opaque value from the host: three bytes are stored and returned unchanged,
  // without the 16-byte check made on clocks that are merged.
  ASSERT_TRUE(set_peer_watermark(*g, "peer", Bytes{1, 2, 3}, "older").ok());
  auto w = get_peer_watermark(*g, "peer");
  ASSERT_TRUE(w.ok() && *w);
  EXPECT_EQ((*w)->hlc, (Bytes{1, 2, 3}));
  EXPECT_EQ((*w)->op_id, "older");
  // There is one row per peer, so the second call replaced the first and did not add to it.
  EXPECT_EQ(*g->query_int64("SELECT COUNT(*) FROM sync_peers"), 1);
}

}  // namespace
}  // namespace korvane::replication
