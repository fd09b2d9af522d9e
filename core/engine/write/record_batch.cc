// The batch write: many memories, each with its own vector, in one savepoint
// of the write connection, all or nothing.
//
// Each item passes the checks of a single write (vector, scalars, provenance
// gate, key form), with details prefixed "inputs[i]: " where the message has
// a free-text reason. Items sharing a (namespace, key) pair fold onto the
// first of them when their payloads are equal and fail the batch when they
// differ; keyed items whose claim is already committed are answered with the
// earlier rid. A batch that is entirely such retries is answered without
// entering the write router, so a retry is served even during a cutover.
//
// The batch leaves no pending "materialize_record_post" rows: it extracts
// entities and relations itself, in four stages placed around the write so
// that only the entity rows, which must commit with the batch, are written
// while it holds the write connection:
//
//   extract     before the savepoint, one item at a time (the extractor takes
//               the write connection briefly for the store's lexicon)
//   entities    inside the savepoint, so entity rows and memory links commit
//               or roll back with the batch
//   graph       right after the commit, under the graph index's write lock
//   relations   at the very end, heuristic claims unless an active heuristic
//               edge of the triple already exists; failures are only logged
//
// Unlike the single write, the batch releases the write connection right
// after its commit and only then publishes its vectors, raises the visible
// sequences and fills the scoring cache; the visible sequence is an atomic
// maximum, so a writer that publishes in between is never undone.
//
// Lock order: router guard (whole call) -> write connection (re-probe to
// commit) -> delta index (inside each reservation); after the commit the
// graph index, the delta index, the scoring cache and (per relation) the
// write connection are each taken alone.

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/dates.h"
#include "base/log.h"
#include "base/text_case.h"
#include "base/validate.h"
#include "engine/graph/entity_rows.h"
#include "engine/graph/graph_ops.h"
#include "engine/write/idempotency.h"
#include "engine/write/delta_admission.h"
#include "engine/write/importance.h"
#include "engine/write/memory_row.h"
#include "engine/oplog/oplog.h"
#include "engine/write/write_variants.h"
#include "engine/write/reservation.h"
#include "engine/store/savepoint.h"
#include "engine/index/scoring_cache.h"
#include "engine/index/search_state.h"
#include "engine/sessions/source_turns.h"
#include "engine/write/write_path.h"
#include "engine/write/write_router.h"
#include "base/id.h"
#include "knowledge/entity_text.h"
#include "knowledge/extraction.h"
#include "knowledge/relations.h"
#include "base/unix_time.h"
#include "base/log_targets.h"

namespace korvane {
namespace {

constexpr std::string_view kBatchOp = kOpRecordBatch;
constexpr std::string_view kBatchSavepoint = "batch_record";
constexpr std::string_view kBatchRoute = "batch";
constexpr std::string_view kExtractionTarget = kLogAuditExtraction;
constexpr std::string_view kHeuristicExtractorVersion = "1.0";

constexpr std::string_view kCountHeuristicEdges =
    "SELECT COUNT(*) FROM edges WHERE src = ?1 AND rel_type = ?2 AND dst = ?3 AND "
    "namespace = ?4 AND extractor = 'heuristic_v1' AND tombstoned = 0";

// The entities one written item names: what the extractor found, and that
// plus every already known entity whose name occurs in the text.
struct Extraction {
  std::vector<std::string> names;
  std::set<std::string> entity_set;
};

struct BatchItem {
  PreparedWrite w;  // importance: the caller's until calibrated in the savepoint
  std::optional<std::size_t> replay_of;  // an earlier item with the same key and payload
  std::optional<std::string> hit;        // the rid of a committed claim answering it
  Extraction extraction;
  std::string rid;
  std::string op_id;
  std::uint64_t seq = 0;
  double created_at = 0.0;

  // Meaningful once the last probe has run.
  bool written() const { return !replay_of && !hit; }
};

std::string at(std::size_t i, std::string_view reason) {
  return "inputs[" + std::to_string(i) + "]: " + std::string(reason);
}

// The free-text reason of an engine message made from "<head><reason>".
std::string_view reason_after(std::string_view message, std::string_view head) {
  if (message.substr(0, head.size()) == head) return message.substr(head.size());
  return message;
}

// The vector check with the item's position in the detail.
Status check_vector(std::size_t i, std::span<const float> v, std::size_t dim) {
  Status st = validate_embedding(kBatchOp, v, dim);
  if (st.ok()) return st;
  const std::string head = "invalid embedding at " + std::string(kBatchOp) + "(): ";
  return Error::invalid_embedding(kBatchOp, at(i, reason_after(st.error().message(), head)),
                                  st.error().element_index());
}

// A refused gate keeps its rule and gets the item's position in its reason;
// other errors of the gate pass unchanged.
Error gate_error_at(std::size_t i, Error err) {
  if (err.kind() != ErrorKind::kProvenanceInconsistent) return err;
  constexpr std::string_view kHead = "provenance rejected at ";
  const std::string_view rest = reason_after(err.message(), kHead);
  // Rule names ("source", "source/kind", ...) never hold ": ".
  const std::size_t split = rest.find(": ");
  if (split == std::string_view::npos) return err;
  return Error::provenance_inconsistent(rest.substr(0, split), at(i, rest.substr(split + 2)));
}

Status check_key(std::size_t i, std::string_view key) {
  Status st = validate_idempotency_key(key);
  if (st.ok()) return st;
  return Error::invalid_idempotency_key(
      at(i, reason_after(st.error().message(), "invalid idempotency key: ")));
}

// Folds items that reuse an earlier item's (namespace, key) with the same
// payload; the same pair with another payload fails the batch.
Status fold_keys(std::vector<BatchItem>& items) {
  std::map<std::pair<std::string, std::string>, std::size_t> first;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PreparedWrite& w = items[i].w;
    if (!w.idempotency) continue;
    auto [it, fresh] = first.try_emplace({w.namespace_, w.idempotency->key}, i);
    if (fresh) continue;
    const std::size_t j = it->second;
    if (items[j].w.idempotency->digest != w.idempotency->digest) {
      return Error::idempotency_conflict(
          w.namespace_, "",
          "inputs[" + std::to_string(i) + "] reuses inputs[" + std::to_string(j) +
              "]'s idempotency key with a DIFFERENT payload — change the key or make the "
              "payloads identical");
    }
    items[i].replay_of = j;
  }
  return ok_status();
}

// Answers keyed items from committed claims. REQUIRES: the write connection.
Status probe_keyed(db::Connection& conn, const std::string& actor_id,
                   std::vector<BatchItem>& items) {
  for (BatchItem& item : items) {
    if (!item.w.idempotency || item.replay_of || item.hit) continue;
    KV_ASSIGN_OR_RETURN(item.hit,
                        probe_committed_claim(conn, actor_id, item.w.namespace_,
                                              item.w.idempotency->key, item.w.idempotency->digest));
  }
  return ok_status();
}

bool all_answered(const std::vector<BatchItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[items[i].replay_of.value_or(i)].hit) return false;
  }
  return true;
}

std::vector<std::string> assemble_rids(const std::vector<BatchItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const BatchItem& source = items[items[i].replay_of.value_or(i)];
    out.push_back(source.hit ? *source.hit : source.rid);
  }
  return out;
}

// ------------------------------------------------------------ extraction stages

void extract_all(KorvaneDB& db, std::vector<BatchItem>& items) {
  std::vector<std::string> known;
  GraphOps::read(db, [&](const GraphIndex& g) { known = g.names(); });
  for (BatchItem& item : items) {
    if (!item.written()) continue;
    const std::vector<std::string> tokens = graph::tokenize(item.w.text);
    item.extraction.names = extract_entities_for(db, item.w.text);
    item.extraction.entity_set.insert(item.extraction.names.begin(),
                                      item.extraction.names.end());
    for (const std::string& name : known) {
      if (graph::entity_matches_text(name, tokens)) item.extraction.entity_set.insert(name);
    }
  }
}

// REQUIRES: the write connection inside the batch's savepoint.
Status write_entity_rows(db::Connection& conn, const std::vector<BatchItem>& items) {
  const double now = now_secs();
  for (const BatchItem& item : items) {
    if (!item.written()) continue;
    for (const std::string& name : item.extraction.names) {
      KV_TRY(upsert_entity_mentions(conn, name, now, 1));
    }
    for (const std::string& name : item.extraction.entity_set) {
      KV_TRY(link_memory_entity(conn, item.rid, name));
    }
  }
  return ok_status();
}

void index_and_audit(KorvaneDB& db, const std::vector<BatchItem>& items) {
  GraphOps::write(db, [&](GraphIndex& g) {
    for (const BatchItem& item : items) {
      if (!item.written()) continue;
      for (const std::string& name : item.extraction.entity_set) {
        g.add_entity(name, graph::classify_entity_type(name));
        g.link_memory(item.rid, name);
      }
    }
  });
  for (const BatchItem& item : items) {
    if (!item.written()) continue;
    const graph::TextFeatures f = graph::analyze_text_features(item.w.text, item.extraction.names);
    const std::size_t set_size = item.extraction.entity_set.size();
    const std::size_t extracted = item.extraction.names.size();
    const std::size_t from_graph = set_size > extracted ? set_size - extracted : 0;
    KV_LOG(kInfo, kExtractionTarget, "extraction audit", {"namespace", item.w.namespace_},
           {"memory_rid", item.rid}, {"domain", item.w.domain}, {"source", item.w.source},
           {"extractor_version", kExtractorHeuristic}, {"batch", true},
           {"char_length", f.char_length}, {"sentence_count", f.sentence_count},
           {"entity_count", f.entity_count}, {"entities_matched_in_graph", from_graph},
           {"negation_cue_count", f.negation_cue_count},
           {"temporal_cue_count", f.temporal_cue_count},
           {"modality_cue_count", f.modality_cue_count},
           {"has_compound_markers", f.has_compound_markers},
           {"likely_assertion", f.likely_assertion});
  }
}

// True when an active heuristic edge of the triple exists in the namespace;
// a failed count counts as none.
bool heuristic_edge_exists(KorvaneDB& db, const graph::RelationCandidate& c,
                           std::string_view ns) {
  ConnGuard guard = db.conn();
  Result<db::Statement> st = guard->prepare_cached(kCountHeuristicEdges);
  if (!st.ok()) return false;
  if (!st->bind_text(1, c.src).ok() || !st->bind_text(2, c.rel_type).ok() ||
      !st->bind_text(3, c.dst).ok() || !st->bind_text(4, ns).ok()) {
    return false;
  }
  Result<bool> row = st->step();
  return row.ok() && *row && st->column_int64(0) > 0;
}

void ingest_relations(KorvaneDB& db, const std::vector<BatchItem>& items) {
  for (const BatchItem& item : items) {
    if (!item.written()) continue;
    for (const graph::RelationCandidate& c :
         graph::extract_heuristic_relations(item.w.text, item.extraction.names)) {
      if (heuristic_edge_exists(db, c, item.w.namespace_)) continue;
      ClaimInput claim;
      claim.src = c.src;
      claim.rel_type = c.rel_type;
      claim.dst = c.dst;
      claim.ns = item.w.namespace_;
      claim.weight = 1.0;
      claim.polarity = c.polarity;
      claim.modality = c.modality;
      claim.confidence_band = c.confidence_band;
      claim.extractor = std::string(kExtractorHeuristic);
      claim.extractor_version = std::string(kHeuristicExtractorVersion);
      claim.source_memory_rid = item.rid;
      Result<std::string> written = ingest_claim(db, claim);
      if (!written.ok()) {
        KV_LOG(kWarn, kRecordTarget,
               "batch claims ingestion failed — claims lane will miss this relation",
               {"rid", item.rid}, {"error", written.error().message()});
      }
    }
  }
}

// ------------------------------------------------------------ the savepoint

// Holds the write connection's pages in memory for a batch's transaction.
//
// A batch dirties far more pages than the connection's cache keeps (every
// row with its indexes, full-text rows, op-log rows: tens of megabytes for
// ten thousand items), and a full cache spills dirty pages into the log in
// the middle of the transaction, to read them back and write them again as
// later items change them. Raising the spill threshold for the batch keeps
// them until the commit, up to a bound; the connection's own threshold is
// restored when the batch ends, whatever its outcome.
class CacheSpillBound {
 public:
  static constexpr std::int64_t kBatchCacheBytes = std::int64_t{64} << 20;

  static Result<CacheSpillBound> raise(db::Connection& c) {
    KV_ASSIGN_OR_RETURN(std::int64_t page_size, c.query_int64("PRAGMA page_size"));
    KV_ASSIGN_OR_RETURN(std::int64_t previous, c.query_int64("PRAGMA cache_spill"));
    const std::int64_t pages = kBatchCacheBytes / std::max<std::int64_t>(page_size, 512);
    // A connection that does not spill at all, or only later, keeps its own.
    if (previous == 0 || previous >= pages) return CacheSpillBound(nullptr, previous);
    KV_TRY(c.exec("PRAGMA cache_spill=" + std::to_string(pages)));
    return CacheSpillBound(&c, previous);
  }

  CacheSpillBound(CacheSpillBound&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), previous_(other.previous_) {}
  CacheSpillBound& operator=(CacheSpillBound&&) = delete;
  CacheSpillBound(const CacheSpillBound&) = delete;
  CacheSpillBound& operator=(const CacheSpillBound&) = delete;
  ~CacheSpillBound() {
    // Only a performance setting: a failure to restore it changes no data.
    if (conn_ != nullptr) (void)conn_->exec("PRAGMA cache_spill=" + std::to_string(previous_));
  }

 private:
  CacheSpillBound(db::Connection* conn, std::int64_t previous) : conn_(conn), previous_(previous) {}

  db::Connection* conn_;
  std::int64_t previous_;
};

// Everything the savepoint needs besides the items.
struct BatchContext {
  KorvaneDB* db = nullptr;
  std::uint64_t generation = 0;
  std::unordered_map<std::string, std::string> sessions;
};

// What one item stores, computed before its row is written; `row` views the
// strings held here.
struct StoredItem {
  std::string metadata_json;
  std::string text;
  std::string metadata;
  Bytes vector;
  std::string payload;
  MemoryRow row;
};

// REQUIRES: the write connection inside the batch's savepoint (importance is
// calibrated against the namespace statistics the batch then advances).
Status store_item(const BatchContext& b, db::Connection& conn, BatchImportance& importance,
                  BatchItem& item, StoredItem& out) {
  KorvaneDB& db = *b.db;
  PreparedWrite& w = item.w;
  item.created_at = w.created_at.value_or(now_secs());
  KV_ASSIGN_OR_RETURN(out.metadata_json, WritePath::metadata_text(w.metadata));
  KV_ASSIGN_OR_RETURN(w.importance, importance.calibrated(conn, w.namespace_, w.raw_importance));
  KV_ASSIGN_OR_RETURN(out.text, WritePath::stored_text(db, w.text));
  KV_ASSIGN_OR_RETURN(out.metadata, WritePath::stored_text(db, out.metadata_json));
  KV_ASSIGN_OR_RETURN(out.vector, WritePath::stored_vector(db, w.embedding));
  const auto [event_min, event_max] = event_time_bounds(w.metadata);
  const std::optional<std::int64_t> source_turn = extract_source_turn(w.metadata);

  MemoryRow& row = out.row;
  row = WritePath::memory_row(w, item.rid, item.created_at, b.generation, db.actor_id());
  row.text = out.text;
  row.metadata = out.metadata;
  row.embedding = out.vector;
  row.event_time_min = event_min;
  row.event_time_max = event_max;
  row.source_turn = source_turn;
  if (auto session = b.sessions.find(w.namespace_); session != b.sessions.end()) {
    row.session_id = session->second;
  }
  KV_ASSIGN_OR_RETURN(out.payload,
                      WritePath::record_payload(w, item.rid, item.created_at, db.actor_id(),
                                                source_turn, out.metadata_json));
  return ok_status();
}

// The rows of the written items, many to a statement, then their "record"
// op-log rows in item order.
Status insert_items(const BatchContext& b, db::Connection& conn, BatchImportance& importance,
                    std::vector<BatchItem>& items) {
  KorvaneDB& db = *b.db;
  std::vector<BatchItem*> written;
  written.reserve(items.size());
  for (BatchItem& item : items) {
    if (item.written()) written.push_back(&item);
  }
  std::vector<StoredItem> stored(written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    KV_TRY(store_item(b, conn, importance, *written[i], stored[i]));
  }
  std::vector<MemoryRow> rows;
  rows.reserve(stored.size());
  for (const StoredItem& s : stored) rows.push_back(s.row);
  KV_TRY(insert_memory_rows(conn, rows));
  std::vector<OplogAppend> ops(written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    const BatchItem& item = *written[i];
    OplogAppend& op = ops[i];
    op.op_type = kOpRecord;
    op.target_rid = item.rid;
    op.payload_text = &stored[i].payload;
    op.embedding_hash = embedding_hash(item.w.embedding);
    op.op_id = item.op_id;
    op.applied_generation = b.generation;
  }
  return db.log_ops_in_tx(conn, ops);
}

// The savepoint's body: claims, rows, sessions, entity rows, statistics and
// the maintenance debt. Any error leaves the savepoint to be rolled back.
// False, with nothing written yet, when another process committed one of the
// items' claims after the last probe: the caller rolls back and probes again,
// which then answers that item from its claim.
Result<bool> write_items(const BatchContext& b, db::Connection& conn,
                         std::vector<BatchItem>& items) {
  KorvaneDB& db = *b.db;
  for (std::size_t i = 0; i < items.size(); ++i) {
    BatchItem& item = items[i];
    if (!item.written() || !item.w.idempotency) continue;
    const Claim claim{db.actor_id(),       item.w.namespace_, item.w.idempotency->key, item.rid,
                      item.w.idempotency->digest, item.op_id, kBatchRoute,      b.generation};
    KV_ASSIGN_OR_RETURN(std::optional<std::string> replay, claim_in_tx(conn, claim));
    if (replay) return false;
  }
  std::int64_t written = 0;
  std::map<std::string_view, std::int64_t> per_session;
  for (const BatchItem& item : items) {
    if (!item.written()) continue;
    ++written;
    auto session = b.sessions.find(item.w.namespace_);
    if (session != b.sessions.end()) ++per_session[session->second];
  }
  // The source-turn markers are kept across the whole run of inserts: the
  // triggers mark them on every row, and the one restore puts back what was
  // there before, as a restore after each row would.
  KV_ASSIGN_OR_RETURN(MarkerSnapshot markers, marker_snapshot(conn));
  BatchImportance importance;
  KV_TRY(insert_items(b, conn, importance, items));
  KV_TRY(marker_restore(conn, markers));
  for (const auto& [session_id, count] : per_session) {
    KV_ASSIGN_OR_RETURN(const bool counted, WritePath::count_in_session(conn, session_id, count));
    if (counted) continue;
    for (const BatchItem& item : items) {
      auto session = b.sessions.find(item.w.namespace_);
      if (item.written() && session != b.sessions.end() && session->second == session_id) {
        KV_TRY(WritePath::leave_session(conn, item.rid));
      }
    }
  }
  KV_TRY(write_entity_rows(conn, items));
  for (const BatchItem& item : items) {
    if (!item.written()) continue;
    KV_TRY(importance.advance(conn, item.w.namespace_, item.w.raw_importance));
  }
  KV_TRY(importance.write(conn));
  if (written > 0) KV_TRY(WritePath::bump_writes_since_think_on(conn, written));
  return true;
}

// After the commit, with the write connection released: the graph index and
// audit, then publishing, visible sequences, the flagged count and the
// scoring cache, in that order. Nothing here fails the call.
void publish_after_commit(KorvaneDB& db, const std::vector<BatchItem>& items,
                          BatchReservationGuard& reservation) {
  index_and_audit(db, items);
  std::size_t written = 0;
  for (const BatchItem& item : items) written += item.written() ? 1 : 0;
  if (!reservation.complete()) {
    KV_LOG(kError, kRecordTarget,
           "reserved batch vector entries missing at publish — rows are durable but unsearchable "
           "until the index is rebuilt from SQL",
           {"batch_size", written});
  }
  for (const BatchItem& item : items) {
    if (item.written()) db.bump_visible_seq(item.w.namespace_, item.seq);
  }
  for (const BatchItem& item : items) {
    if (item.written() && item.w.verdict == GateVerdict::kFlagged) {
      db.counters().provenance_flagged_since_boot.fetch_add(1);
    }
  }
  db.scoring_cache().write([&](ScoringMap& map) {
    for (const BatchItem& item : items) {
      if (!item.written()) continue;
      map.insert_or_assign(item.rid, WritePath::scoring_row(item.w, item.created_at, std::nullopt));
    }
  });
}

}  // namespace

std::unordered_map<std::string, std::string> WritePath::active_sessions_copy(KorvaneDB& db) {
  std::shared_lock lock(db.active_sessions_mu_);
  return db.active_sessions_;
}

Result<std::vector<std::string>> KorvaneDB::record_batch(const std::vector<RecordInput>& inputs) {
  if (inputs.empty()) return std::vector<std::string>();

  // Validation, item by item: the first failing item ends the call.
  std::vector<GateVerdict> verdicts(inputs.size(), GateVerdict::kClean);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const RecordInput& in = inputs[i];
    KV_TRY(check_vector(i, in.embedding, embedding_dim_));
    KV_TRY(WritePath::check_scalars(kBatchOp, in));
    Result<GateVerdict> verdict = gate_provenance(in.source, in.metadata);
    if (!verdict.ok()) return gate_error_at(i, std::move(verdict).error());
    verdicts[i] = *verdict;
  }
  std::vector<BatchItem> items(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    items[i].w = WritePath::prepare(inputs[i], verdicts[i], inputs[i].embedding);
  }
  bool any_key = false;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i].idempotency_key) continue;
    const std::string& key = *inputs[i].idempotency_key;
    KV_TRY(check_key(i, key));
    items[i].w.idempotency =
        IdempotencyIntent{key, WritePath::digest_of(items[i].w, PayloadKind::kCallerVector)};
    any_key = true;
  }
  KV_TRY(fold_keys(items));

  if (any_key) {
    ConnGuard guard = conn();
    KV_TRY(probe_keyed(*guard, actor_id_, items));
  }
  if (all_answered(items)) return assemble_rids(items);

  std::optional<SyncWriteGuard> router = write_router().try_enter_sync_writer();
  if (!router) return Error::batch_deferred_during_reembed(inputs.size());
  std::shared_ptr<const SearchState> state = search_state();
  BatchContext b;
  b.db = this;
  b.generation = state->generation;
  b.sessions = WritePath::active_sessions_copy(*this);
  extract_all(*this, items);
  // Each pass that finds a claim committed by another process since its probe
  // answers that item from the claim in the next one, so the loop ends.
  while (true) {
    BatchReservationGuard reservation(state, inputs.size());
    // As for a single record: a full delta is waited out before the write
    // connection is taken, so the materializers drain on it meanwhile instead
    // of queueing behind the wait.
    const std::chrono::milliseconds room_wait = wait_for_room(*state->delta);
    {
      ConnGuard guard = conn();
      db::Connection& c = *guard;
      // The batch's savepoint would nest in a transaction the host holds,
      // whose rollback leaves the index and the ranking cache with memories
      // the file no longer has; refused as a single record's BEGIN is.
      KV_TRY(refuse_inside_host_transaction(c.raw()));
      if (any_key) KV_TRY(probe_keyed(c, actor_id_, items));
      if (all_answered(items)) return assemble_rids(items);
      std::vector<DeltaIndex::Append> appends;
      appends.reserve(items.size());
      for (BatchItem& item : items) {
        if (!item.written()) continue;
        item.rid = new_id();
        item.seq = counters_.delta_seq.fetch_add(1) + 1;
        item.op_id = new_id();
        appends.push_back(DeltaIndex::Append{item.rid, item.w.embedding, item.seq});
      }
      // The batch's vectors are admitted as one unit, whatever its size.
      KV_TRY(reservation.reserve_unit(appends, room_wait));
      KV_ASSIGN_OR_RETURN(CacheSpillBound spill, CacheSpillBound::raise(c));
      KV_ASSIGN_OR_RETURN(SavepointGuard savepoint,
                          SavepointGuard::open(c.raw(), kBatchSavepoint));
      KV_ASSIGN_OR_RETURN(const bool written, write_items(b, c, items));
      if (!written) continue;  // the savepoint and the reservation are undone
      KV_TRY(savepoint.release());
      reservation.mark_committed();
    }
    publish_after_commit(*this, items, reservation);
    ingest_relations(*this, items);
    return assemble_rids(items);
  }
}

}  // namespace korvane
