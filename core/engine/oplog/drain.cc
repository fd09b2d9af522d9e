// The pending-operation drain: the deferred half of memory writes.
//
// A synchronous write commits its memory together with a pending op-log row
// (applied = 0) naming the follow-up work: the knowledge-graph side of the
// new memory (entities, their links, the graph index, claims and an audit
// event), or, for a "record" row queued during a re-embedding cutover, the
// whole memory write. `apply_pending_ops_once` takes a batch of pending rows,
// does their work and marks each applied. The materializer threads call it in
// a loop; the cognition pass calls it to clear the backlog first.
//
// Two rules shape the pass:
//
// - It never stalls behind rows that keep failing. Rows that cannot be
//   applied (a damaged payload, a failing handler, a type this engine does
//   not know, work whose subsystem is not available) stay pending and are
//   retried, but each pass resumes after the rows the previous pass read, in
//   (hlc, op_id) order, and wraps to the oldest row once it reaches the end.
//   So every pending row is reached, however many rows before it fail.
// - Two passes never apply the same row at once. A pass claims the rows it
//   read in the engine's in-flight set (rows another pass holds are skipped),
//   then re-reads which of them are still pending: a row a concurrent pass
//   applied between the read and the claim is dropped, not applied again.
//
// A crash or a failed mark after a row's work leaves the row pending, and
// the next pass applies it again; row handlers are written so that such a
// replay converges:
// `memory_entities` inserts are ignored when present, the entity-norm repair
// only changes differing rows, and the record-post `entities` upsert counts
// a mention only when its link row is new.
//
// Lock order inside a pass: a read connection for the queries; then per row
// the write connection and the graph index lock one at a time, never nested.
// A row's own store writes commit together, in one transaction; the rows a
// pass finished are marked applied together at its end, in one more.

#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/calibration.h"
#include "base/dates.h"
#include "base/encryption.h"
#include "base/log.h"
#include "base/text_case.h"
#include "base/validate.h"
#include "base/vector_bytes.h"
#include "embedder/embedder.h"
#include "engine/engine.h"
#include "engine/graph/entity_rows.h"
#include "engine/graph/graph_ops.h"
#include "engine/oplog/oplog.h"
#include "engine/write/memory_row.h"
#include "engine/write/record.h"
#include "engine/index/fresh_scoring_row.h"
#include "engine/index/scoring_cache.h"
#include "engine/index/search_state.h"
#include "engine/sessions/source_turns.h"
#include "engine/store/savepoint.h"
#include "knowledge/entity_text.h"
#include "knowledge/extraction.h"
#include "knowledge/graph_index.h"
#include "knowledge/token_case.h"
#include "base/unix_time.h"
#include "base/log_targets.h"
#include "base/op_types.h"
#include "vector/chunk.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

constexpr std::string_view kExtractorVersion = "heuristic_v1";
constexpr std::string_view kRecordPostSavepoint = "record_post";
constexpr std::string_view kMarkSavepoint = "mark_applied";
// The most rids one pending-check statement names.
constexpr std::size_t kRidsPerStatement = 500;

struct PendingRow {
  std::string op_id;
  std::string op_type;
  std::string payload;
  std::optional<std::string> embedding_model;
  std::vector<std::uint8_t> hlc;
};

// Parses a payload; `what` prefixes the parser's message.
Result<nlohmann::json> parse_payload(std::string_view text, std::string_view what) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error::invalid_input(std::string(what) + ": payload parse failed: " + e.what());
  }
}

std::optional<std::string> string_key(const nlohmann::json& p, std::string_view key) {
  if (!p.is_object()) return std::nullopt;
  auto it = p.find(key);
  if (it == p.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string string_or(const nlohmann::json& p, std::string_view key, std::string_view fallback) {
  return string_key(p, key).value_or(std::string(fallback));
}

double number_or(const nlohmann::json& p, std::string_view key, double fallback) {
  if (!p.is_object()) return fallback;
  auto it = p.find(key);
  if (it == p.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

}  // namespace

class PendingDrain {
 public:
  // Releases the in-flight claims of one pass on every exit path.
  class InFlightClaims {
   public:
    explicit InFlightClaims(KorvaneDB& db) : book_(db.drain_book_) {}
    InFlightClaims(const InFlightClaims&) = delete;
    InFlightClaims& operator=(const InFlightClaims&) = delete;
    ~InFlightClaims() {
      std::lock_guard lock(book_.mu);
      for (const std::string& id : ids_) book_.in_flight.erase(id);
    }
    void add(std::string id) { ids_.push_back(std::move(id)); }

   private:
    KorvaneDB::DrainBook& book_;
    std::vector<std::string> ids_;
  };

  static Result<std::vector<PendingRow>> read_batch(KorvaneDB& db, std::size_t limit);
  static std::vector<PendingRow> claim(KorvaneDB& db, std::vector<PendingRow> rows,
                                       std::size_t limit, InFlightClaims& claims);
  static Result<std::unordered_set<std::string>> still_pending(KorvaneDB& db,
                                                               const std::vector<PendingRow>& rows);
  static bool apply_row(KorvaneDB& db, const PendingRow& row, std::string_view payload);
  static Result<std::uint64_t> mark_applied(KorvaneDB& db, const std::vector<std::string>& op_ids);
  static Status apply_record_post(KorvaneDB& db, std::string_view payload);
  static Status apply_record_with_rid_post(KorvaneDB& db, std::string_view payload);
  static void link_in_graph(KorvaneDB& db, std::string_view rid,
                            const std::vector<std::string>& names);
  static std::set<std::string> graph_names_in(KorvaneDB& db, const std::vector<std::string>& tokens);
};

Result<std::vector<PendingRow>> PendingDrain::read_batch(KorvaneDB& db, std::size_t limit) {
  std::vector<std::uint8_t> after_hlc;
  std::string after_op_id;
  {
    std::lock_guard lock(db.drain_book_.mu);
    after_hlc = db.drain_book_.after_hlc;
    after_op_id = db.drain_book_.after_op_id;
  }
  const bool from_start = after_hlc.empty() && after_op_id.empty();
  ConnGuard guard = db.read_conn();
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      guard->prepare_cached(
          from_start
              ? "SELECT op_id, op_type, payload, embedding_model, hlc FROM oplog WHERE applied = 0 "
                "ORDER BY hlc, op_id LIMIT ?1"
              : "SELECT op_id, op_type, payload, embedding_model, hlc FROM oplog WHERE applied = 0 "
                "AND (hlc, op_id) > (?2, ?3) ORDER BY hlc, op_id LIMIT ?1"));
  KV_TRY(st.bind_int64(1, static_cast<std::int64_t>(limit)));
  if (!from_start) {
    KV_TRY(st.bind_blob(2, after_hlc.data(), after_hlc.size()));
    KV_TRY(st.bind_text(3, after_op_id));
  }
  std::vector<PendingRow> rows;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    rows.push_back(PendingRow{st.column_text(0), st.column_text(1), st.column_text(2),
                              st.column_opt_text(3), st.column_blob(4)});
  }
  return rows;
}

std::vector<PendingRow> PendingDrain::claim(KorvaneDB& db, std::vector<PendingRow> rows,
                                            std::size_t limit, InFlightClaims& claims) {
  std::vector<PendingRow> claimed;
  std::lock_guard lock(db.drain_book_.mu);
  KorvaneDB::DrainBook& book = db.drain_book_;
  // A short batch reached the end of the queue: the next pass starts over.
  if (rows.size() < limit) {
    book.after_hlc.clear();
    book.after_op_id.clear();
  } else {
    book.after_hlc = rows.back().hlc;
    book.after_op_id = rows.back().op_id;
  }
  for (PendingRow& row : rows) {
    if (!book.in_flight.insert(row.op_id).second) continue;  // another pass has it
    claims.add(row.op_id);
    claimed.push_back(std::move(row));
  }
  return claimed;
}

Result<std::unordered_set<std::string>> PendingDrain::still_pending(
    KorvaneDB& db, const std::vector<PendingRow>& rows) {
  std::unordered_set<std::string> pending;
  ConnGuard guard = db.read_conn();
  for (std::size_t start = 0; start < rows.size(); start += kRidsPerStatement) {
    const std::size_t n = std::min(kRidsPerStatement, rows.size() - start);
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        guard->prepare("SELECT op_id FROM oplog WHERE applied = 0 AND op_id IN (" +
                                       db::numbered_placeholders(n) + ")"));
    for (std::size_t i = 0; i < n; ++i) {
      KV_TRY(st.bind_text(static_cast<int>(i + 1), rows[start + i].op_id));
    }
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      pending.insert(st.column_text(0));
    }
  }
  return pending;
}

std::set<std::string> PendingDrain::graph_names_in(KorvaneDB& db,
                                                   const std::vector<std::string>& tokens) {
  std::set<std::string> names;
  std::shared_lock lock(db.graph_index_mu_);
  if (!db.graph_index_) return names;
  for (const std::string& name : db.graph_index_->names()) {
    if (graph::entity_matches_text(name, tokens)) names.insert(name);
  }
  return names;
}

void PendingDrain::link_in_graph(KorvaneDB& db, std::string_view rid,
                                 const std::vector<std::string>& names) {
  std::unique_lock lock(db.graph_index_mu_);
  if (!db.graph_index_) return;
  for (const std::string& name : names) {
    db.graph_index_->add_entity(name, graph::classify_entity_type(name));
    db.graph_index_->link_memory(rid, name);
  }
}

Status PendingDrain::apply_record_post(KorvaneDB& db, std::string_view payload_text) {
  constexpr std::string_view kWhat = "materialize_record_post";
  KV_ASSIGN_OR_RETURN(nlohmann::json p, parse_payload(payload_text, kWhat));
  const std::optional<std::string> rid = string_key(p, "rid");
  if (!rid) return Error::invalid_input("materialize_record_post: missing rid");
  const std::optional<std::string> stored = string_key(p, "text");
  if (!stored) return Error::invalid_input("materialize_record_post: missing text");
  const std::string ns = string_or(p, "namespace", kDefaultNamespace);
  const double ts = number_or(p, "ts_secs", now_secs());
  std::string plain = *stored;
  if (db.encryption_ != nullptr) {
    KV_ASSIGN_OR_RETURN(plain, db.encryption_->decrypt_string(*stored));
  }

  const std::vector<std::string> tokens = graph::tokenize(plain);
  // Names the graph already knows, read before the write connection is
  // taken (the two locks are never nested); nothing below changes the graph
  // index before the links are made.
  std::set<std::string> linked = graph_names_in(db, tokens);
  std::vector<std::string> extracted;
  {
    // The row's store writes (case observations, entity rows and links) in
    // one transaction: a failure leaves none of them, and the retry of the
    // still pending row counts nothing twice.
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(SavepointGuard tx, SavepointGuard::open(guard->raw(), kRecordPostSavepoint));
    KV_TRY(graph::record_token_case_observations(db.is_encrypted(), *guard, plain));
    extracted = extract_entities_on(*guard, plain);
    for (const std::string& name : extracted) {
      KV_ASSIGN_OR_RETURN(bool inserted, link_memory_entity(*guard, *rid, name));
      KV_TRY(upsert_entity_mentions(*guard, name, ts, inserted ? 1 : 0));
    }
    const std::set<std::string> from_extraction(extracted.begin(), extracted.end());
    for (const std::string& name : linked) {
      if (!from_extraction.contains(name)) KV_TRY(link_memory_entity(*guard, *rid, name));
    }
    KV_TRY(tx.release());
  }
  linked.insert(extracted.begin(), extracted.end());
  const std::vector<std::string> names(linked.begin(), linked.end());
  if (!names.empty()) link_in_graph(db, *rid, names);
  ingest_extracted_claims(db, *rid, plain, ns, extracted);

  const graph::TextFeatures f = graph::analyze_text_features(plain, extracted);
  const std::size_t from_graph =
      names.size() > extracted.size() ? names.size() - extracted.size() : 0;
  KV_LOG(kInfo, kLogAuditExtraction, "extraction audit (materialized post-record)",
         {"namespace", ns}, {"memory_rid", *rid}, {"domain", string_or(p, "domain", kDefaultDomain)},
         {"source", string_or(p, "source", kDefaultSource)},
         {"extractor_version", kExtractorVersion}, {"char_length", f.char_length},
         {"sentence_count", f.sentence_count}, {"entity_count", f.entity_count},
         {"negation_cue_count", f.negation_cue_count},
         {"temporal_cue_count", f.temporal_cue_count},
         {"modality_cue_count", f.modality_cue_count},
         {"has_compound_markers", f.has_compound_markers},
         {"likely_assertion", f.likely_assertion}, {"entities_matched_in_graph", from_graph});
  return ok_status();
}

Status PendingDrain::apply_record_with_rid_post(KorvaneDB& db, std::string_view payload_text) {
  KV_ASSIGN_OR_RETURN(nlohmann::json p, parse_payload(payload_text, kOpMaterializeRecordWithRidPost));
  const std::optional<std::string> rid = string_key(p, "rid");
  if (!rid) return Error::invalid_input("materialize_record_with_rid_post: missing rid");
  const double ts = number_or(p, "ts_secs", now_secs());
  auto new_row = p.find("was_new_row");
  const bool was_new_row = new_row != p.end() && new_row->is_boolean() && new_row->get<bool>();
  std::vector<std::string> names;
  if (auto list = p.find("extracted_entities"); list != p.end() && list->is_array()) {
    for (const nlohmann::json& v : *list) {
      if (v.is_string()) names.push_back(v.get<std::string>());
    }
  }
  if (names.empty()) return ok_status();
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(SavepointGuard tx, SavepointGuard::open(guard->raw(), kRecordPostSavepoint));
    for (const std::string& name : names) {
      // The writer knew whether its row was new; a replay counts again, as
      // the payload cannot tell a replay from the first run.
      KV_TRY(upsert_entity_seen(*guard, name, ts, was_new_row));
      KV_TRY(link_memory_entity(*guard, *rid, name));
    }
    KV_TRY(tx.release());
  }
  link_in_graph(db, *rid, names);
  return ok_status();
}

// True when the row's work is done and it is to be marked applied.
bool PendingDrain::apply_row(KorvaneDB& db, const PendingRow& row,
                                     std::string_view payload) {
  auto warn_failed = [&](std::string_view message, const Error& e) {
    KV_LOG(kWarn, kLogMaterialize, message, {"op_id", row.op_id}, {"op_type", row.op_type},
           {"error", e.message()});
  };
  const std::string& type = row.op_type;
  if (type == kOpRecord && row.embedding_model) {
    if (db.reembed_status()) {
      KV_LOG(kTrace, kLogMaterialize, "Layer 5: reembed in flight; deferring queued record",
             {"op_id", row.op_id});
      return false;
    }
    Status applied = db.apply_queued_reembed_record(payload);
    if (!applied.ok()) {
      warn_failed("Layer 5 queued reembed record apply failed; leaving pending for retry",
                  applied.error());
      return false;
    }
    return true;
  }
  if (type == kOpRecord || type == kOpCorrect || type == kOpConsolidate || type == kOpForget ||
      type == kOpRelate) {
    KV_LOG(kTrace, kLogMaterialize,
           "phase 3 stub: marking pending op as applied without inline materialization",
           {"op_id", row.op_id}, {"op_type", type});
    return true;
  }
  if (type == kOpMaterializeRecordPost) {
    Status applied = apply_record_post(db, payload);
    if (!applied.ok()) {
      warn_failed("post-record materialization failed; leaving pending for retry",
                  applied.error());
      return false;
    }
    return true;
  }
  if (type == kOpMaterializeRecordWithRidPost) {
    Status applied = apply_record_with_rid_post(db, payload);
    if (!applied.ok()) {
      warn_failed("post-record-with-rid materialization failed; leaving pending for retry",
                  applied.error());
      return false;
    }
    return true;
  }
  KV_LOG(kWarn, kLogMaterialize, "unknown op_type in pending oplog — skipping",
         {"op_id", row.op_id}, {"op_type", type});
  return false;
}

Result<std::uint64_t> KorvaneDB::apply_pending_ops_once(std::size_t limit) {
  // An idle store costs no query: the counter follows every pending row the
  // engine writes or finds at open. (Rows inserted behind the engine's back
  // are taken up after the next open.) It also keeps the pass, and with it
  // the workers' temporary hold on the engine, short.
  if (limit == 0 || counters_.pending_ops.load() <= 0) return std::uint64_t{0};
  KV_ASSIGN_OR_RETURN(std::vector<PendingRow> rows, PendingDrain::read_batch(*this, limit));
  if (rows.size() < limit) {
    // The counter only follows this handle's own rows, but every handle on
    // the file drains every pending row: rows this handle queued may have
    // been applied by another handle or process, and its counter would then
    // stay up and refuse writes as "ingest queue full" for good. A pass
    // that did not fill its batch re-reads the true figure.
    ConnGuard guard = conn();
    KV_ASSIGN_OR_RETURN(std::int64_t pending,
                        guard->query_int64("SELECT COUNT(*) FROM oplog WHERE applied = 0"));
    counters_.pending_ops.store(pending);
  }
  PendingDrain::InFlightClaims claims(*this);
  std::vector<PendingRow> mine = PendingDrain::claim(*this, std::move(rows), limit, claims);
  if (mine.empty()) return std::uint64_t{0};
  KV_ASSIGN_OR_RETURN(std::unordered_set<std::string> pending,
                      PendingDrain::still_pending(*this, mine));
  std::vector<std::string> done;
  for (const PendingRow& row : mine) {
    if (!pending.contains(row.op_id)) continue;  // applied by a concurrent pass
    Result<std::string> payload = decode_oplog_payload(row.payload);
    if (!payload.ok()) {
      KV_LOG(kWarn, kLogMaterialize, "pending op payload cannot be opened; leaving pending",
             {"op_id", row.op_id}, {"op_type", row.op_type}, {"error", payload.error().message()});
      continue;
    }
    if (PendingDrain::apply_row(*this, row, *payload)) done.push_back(row.op_id);
  }
  // Marked while the pass still holds its in-flight claims, so no other pass
  // of this engine applies these rows again in between.
  return PendingDrain::mark_applied(*this, done);
}

// One transaction marks every row the pass finished. The rows' work is
// already durable and written to converge when applied again, so a failure
// here (or a crash before it) leaves the rows pending to be applied again
// from the queue, as a failure between a row's work and its own mark did.
Result<std::uint64_t> PendingDrain::mark_applied(KorvaneDB& db,
                                                  const std::vector<std::string>& op_ids) {
  if (op_ids.empty()) return std::uint64_t{0};
  std::uint64_t marked = 0;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(SavepointGuard tx, SavepointGuard::open(guard->raw(), kMarkSavepoint));
    for (const std::string& op_id : op_ids) {
      KV_ASSIGN_OR_RETURN(db::Statement st,
                          guard->prepare_cached(
                              "UPDATE oplog SET applied = 1 WHERE op_id = ?1 AND applied = 0"));
      KV_TRY(st.bind_text(1, op_id));
      KV_TRY(st.run());
      marked += static_cast<std::uint64_t>(guard->changes());
    }
    KV_TRY(tx.release());
  }
  db.counters_.pending_ops.fetch_sub(static_cast<std::int64_t>(marked));
  return marked;
}

// ------------------------------------------------------------ queued record

namespace {

constexpr std::string_view kQueuedWhat = "Layer 5 record drain";
// The record a queued "record" payload stands for, with its defaults.
struct QueuedRecord {
  std::string rid;
  std::string type;
  std::string text;
  double importance = 0.0;
  double valence = 0.0;
  double half_life = 0.0;
  nlohmann::json metadata;
  double created_at = 0.0;
  std::string ns;
  double certainty = 0.0;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> origin_actor;
};

Result<QueuedRecord> read_queued(std::string_view payload) {
  KV_ASSIGN_OR_RETURN(nlohmann::json p, parse_payload(payload, kQueuedWhat));
  QueuedRecord r;
  std::optional<std::string> rid = string_key(p, "rid");
  if (!rid) return Error::invalid_input("Layer 5 record drain: missing rid");
  r.rid = std::move(*rid);
  r.type = string_or(p, "type", kDefaultMemoryType);
  std::optional<std::string> text = string_key(p, "text");
  if (!text) return Error::invalid_input("Layer 5 record drain: missing text");
  r.text = std::move(*text);
  r.importance = number_or(p, "importance", kDefaultImportance);
  r.valence = number_or(p, "valence", kDefaultValence);
  r.half_life = number_or(p, "half_life", kDefaultHalfLifeSecs);
  auto meta = p.find("metadata");
  r.metadata = meta != p.end() ? *meta : nlohmann::json::object();
  r.created_at = number_or(p, "created_at", now_secs());
  r.ns = string_or(p, "namespace", kDefaultNamespace);
  r.certainty = number_or(p, "certainty", kDefaultCertainty);
  r.domain = string_or(p, "domain", kDefaultDomain);
  r.source = string_or(p, "source", kDefaultSource);
  r.emotional_state = string_key(p, "emotional_state");
  r.idempotency_key = string_key(p, "idempotency_key");
  r.origin_actor = string_key(p, "origin_actor");
  return r;
}

Error queued_embed_failure(const QueuedRecord& r, std::optional<std::uint32_t> chunk,
                           const Error& e) {
  std::string where = "Layer 5 record drain: embedder failed on rid \"" + r.rid + "\"";
  if (chunk) where += " chunk " + std::to_string(*chunk);
  return Error::inference(where + ": " + e.message());
}

}  // namespace

Status KorvaneDB::apply_queued_reembed_record(std::string_view payload) {
  KV_ASSIGN_OR_RETURN(QueuedRecord r, read_queued(payload));
  std::shared_ptr<const SearchState> state = search_state();
  if (!state || !state->embedder) {
    return Error::inference(
        "Layer 5 record drain: active SearchState has no embedder (cannot re-encode)");
  }
  const std::uint64_t dim = state->provenance.dim;
  Result<Vector> embedded = state->embedder->embed(r.text);
  if (!embedded.ok()) return queued_embed_failure(r, std::nullopt, embedded.error());
  const Vector vector = std::move(embedded).value();
  if (vector.size() != dim) {
    return Error::inference("Layer 5 record drain: embedder returned len " +
                            std::to_string(vector.size()) + " but SearchState dim " +
                            std::to_string(dim));
  }
  // Nothing non-finite ever enters the index or a stored vector.
  KV_TRY(validate_embedding("record_drain", vector, dim));
  Bytes blob = serialize_f32(vector);
  if (encryption_ != nullptr) {
    KV_ASSIGN_OR_RETURN(blob, encryption_->encrypt_bytes(blob));
  }
  std::string stored_text = r.text;
  if (encryption_ != nullptr) {
    KV_ASSIGN_OR_RETURN(stored_text, encryption_->encrypt_string(r.text));
  }
  const std::string metadata_text = r.metadata.dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace);
  const auto [event_min, event_max] = event_time_bounds(r.metadata);
  const std::optional<std::int64_t> source_turn = extract_source_turn(r.metadata);
  {
    ConnGuard guard = conn();
    std::optional<MarkerSnapshot> markers;
    if (r.metadata.is_object()) {
      KV_ASSIGN_OR_RETURN(markers, marker_snapshot(*guard));
    }
    MemoryRow row;
    row.if_absent = true;
    row.rid = r.rid;
    row.type = r.type;
    row.text = stored_text;
    row.metadata = metadata_text;
    row.embedding = blob;
    row.created_at = r.created_at;
    row.importance = r.importance;
    row.half_life = r.half_life;
    row.valence = r.valence;
    row.namespace_ = r.ns;
    row.certainty = r.certainty;
    row.domain = r.domain;
    row.source = r.source;
    if (r.emotional_state) row.emotional_state = *r.emotional_state;
    row.embedding_generation = state->generation;
    if (r.idempotency_key) row.idempotency_key = *r.idempotency_key;
    if (r.origin_actor) row.origin_actor = *r.origin_actor;
    row.event_time_min = event_min;
    row.event_time_max = event_max;
    row.source_turn = source_turn;
    KV_TRY(insert_memory_row(*guard, row));
    if (markers) KV_TRY(marker_restore(*guard, *markers));
  }

  std::vector<std::pair<std::uint32_t, Vector>> chunks;
  if (auto plan = chunk_plan(r.text)) {
    std::uint32_t k = 0;
    for (const chunk::ChunkRange& range : *plan) {
      ++k;
      Result<Vector> v = state->embedder->embed(
          std::string_view(r.text).substr(range.start, range.end - range.start));
      if (!v.ok()) return queued_embed_failure(r, k, v.error());
      KV_TRY(validate_embedding("record_drain#chunk", *v, dim));
      chunks.emplace_back(k, std::move(v).value());
    }
  }
  if (!chunks.empty()) {
    ConnGuard guard = conn();
    for (const auto& [k, v] : chunks) {
      Bytes bytes = serialize_f32(v);
      if (encryption_ != nullptr) {
        KV_ASSIGN_OR_RETURN(bytes, encryption_->encrypt_bytes(bytes));
      }
      KV_ASSIGN_OR_RETURN(db::Statement st,
                          guard->prepare_cached("INSERT OR REPLACE INTO memory_chunks (rid, "
                                                "chunk_idx, embedding) VALUES (?1, ?2, ?3)"));
      KV_TRY(st.bind_text(1, r.rid));
      KV_TRY(st.bind_int64(2, k));
      KV_TRY(st.bind_blob(3, bytes.data(), bytes.size()));
      KV_TRY(st.run());
    }
  }

  const std::uint64_t seq = counters_.delta_seq.fetch_add(1) + 1;
  KV_TRY(state->delta->append_inner(r.rid, vector, seq, /*published=*/true));
  for (const auto& [k, v] : chunks) {
    KV_TRY(state->delta->append_inner(chunk::chunk_key(r.rid, k), v, seq, /*published=*/true));
  }
  if (!chunks.empty()) counters_.embedder_chunked_writes.fetch_add(1);
  bump_visible_seq(r.ns, seq);

  scoring_cache_->insert(r.rid, fresh_scoring_row(r));

  const nlohmann::json post = {{"rid", r.rid},          {"text", stored_text},
                               {"namespace", r.ns},     {"ts_secs", r.created_at},
                               {"domain", r.domain},    {"source", r.source}};
  KV_TRY(log_op_pending(kOpMaterializeRecordPost, r.rid, post, std::nullopt, std::nullopt));
  return ok_status();
}

}  // namespace korvane
