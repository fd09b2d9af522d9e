// The pending-operation drain: the deferred half of memory writes.
//
// A synchronous write commits its memory together with a pending op-log row
// (applied = 0) naming the follow-up work: the knowledge-graph side of the
// new memory (entities, their links, the graph index, claims and an audit
// event), or, for a "record" row queued during a re-embedding cutover, the
// whole memory write. `apply_pending_ops_once` takes a batch of pending rows,
// does their work and marks each applied. The materializer threads call it in
// a loop; the cognition pass and the host's consolidation calls call it to
// clear the backlog first, and wait for the rows that the materializers hold
// meanwhile (`wait_for_drain_passes`).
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
//   Other handles and processes on the same file drain the same rows, and no
//   in-flight set covers them, so the write transaction decides: a row's
//   mark is the first statement of its work and changes it only while it is
//   still pending; a row someone applied first is left alone. Its work adds
//   case observations whenever it runs, so it must run once.
//
// The pass shares the write connection with the writers, who wait for it, so
// it holds that connection as few times and as briefly as it can. Payloads are
// opened and parsed, and the graph names each text mentions are looked up,
// before the connection is taken. Then one transaction runs the rows in
// order, each together with its mark in a savepoint of its own (the first
// row of a hold in the bare transaction): a row whose work fails leaves
// nothing behind and stays pending, a row that succeeds is applied and marked
// at once. The hold is declared brief, so a writer that finds it taken spins
// rather than sleeps. Between rows the pass looks whether anyone waits for
// the connection; if so it commits what it has done, lets go, waits until a
// waiter has taken it, and queues again for the rest. A queued record takes
// the write connection by itself, so it runs between two such holds and its
// row is marked at the end of the pass. So do the claims a text yields: the
// hold that marks the record post queues them as a row of their own
// ("materialize_record_claims"), which the pass writes right after the hold
// and marks at its end. That row is its pass's alone for a lease; one found
// older than that was left by a pass that died, and any pass writes its
// claims then. The graph index is updated after each commit, in row order; a
// row reads the names the graph had when the pass looked them up, plus those
// the earlier rows of the same hold added, which is what the graph holds when
// the rows run one at a time.
//
// Work done outside a hold is marked after it: a crash or a failed mark in
// between leaves its row pending, and a later pass does the work again. That
// work converges: a queued record's memory is inserted only when absent, and
// claims already in the store are not written again. The hold's work is
// written to converge as well, should a row be found pending again:
// `memory_entities` inserts are ignored when present, the entity-norm repair
// only changes differing rows, and the record-post `entities` upsert counts
// a mention only when its link row is new; the case observations are the
// exception, which the mark committing with them keeps to one run.
//
// Lock order inside a pass: a read connection for the queries; the graph
// index lock (shared) to look up names; then the write connection; then the
// graph index lock (exclusive) after letting go of it. The two are never
// nested. The pending counter is lowered under the hold that marked the rows,
// so a recount (also under the write connection) never sees a mark the
// counter has not yet followed.

#include <algorithm>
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
#include "engine/write/write_path.h"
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
constexpr std::string_view kMarkSql = "UPDATE oplog SET applied = 1 WHERE op_id = ?1 AND applied = 0";
constexpr std::string_view kRecordPostFailed =
    "post-record materialization failed; leaving pending for retry";
constexpr std::string_view kRecordWithRidPostFailed =
    "post-record-with-rid materialization failed; leaving pending for retry";
constexpr std::string_view kRecordClaimsFailed =
    "post-record claims cannot be opened; leaving pending for retry";
// How long a claims row belongs to the pass that queued it. That pass writes
// the claims right after queueing them and marks the row at its end, well
// within this; a row older than this was left by a pass that died.
constexpr double kRecordClaimsLeaseSecs = 300.0;
// The most rids one pending-check statement names.
constexpr std::size_t kRidsPerStatement = 500;

struct PendingRow {
  std::string op_id;
  std::string op_type;
  std::string payload;
  std::optional<std::string> embedding_model;
  std::vector<std::uint8_t> hlc;
  double timestamp = 0.0;  // when the row was appended (Unix seconds)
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

// A post payload and its rid, which every post needs; `what` names the op
// in the messages.
struct PostPayload {
  nlohmann::json json;
  std::string rid;
};
Result<PostPayload> parse_post_payload(std::string_view text, std::string_view what) {
  KV_ASSIGN_OR_RETURN(nlohmann::json p, parse_payload(text, what));
  std::optional<std::string> rid = string_key(p, "rid");
  if (!rid) return Error::invalid_input(std::string(what) + ": missing rid");
  return PostPayload{std::move(p), std::move(*rid)};
}

// The strings of an array under `key`; nothing when there is none.
std::vector<std::string> string_list(const nlohmann::json& p, std::string_view key) {
  std::vector<std::string> out;
  if (!p.is_object()) return out;
  auto it = p.find(key);
  if (it == p.end() || !it->is_array()) return out;
  for (const nlohmann::json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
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

// The memory as it is now, for a row the pass reaches after its write.
struct MemoryNow {
  bool forgotten = false;
  std::optional<std::string> stored_text;  // none when there is no row
};

Result<MemoryNow> memory_now(db::Connection& conn, std::string_view rid) {
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      conn.prepare_cached("SELECT consolidation_status = 'tombstoned', text FROM "
                                          "memories WHERE rid = ?1"));
  KV_TRY(s.bind_text(1, rid));
  KV_ASSIGN_OR_RETURN(bool row, s.step());
  MemoryNow now;
  if (row) {
    now.forgotten = s.column_int64(0) != 0;
    now.stored_text = s.column_text(1);
  }
  return now;
}

// One row of a pass, opened before the write connection is taken.
struct PassRow {
  enum class Kind {
    kSkip,               // stays pending (reported when it was opened)
    kMarkOnly,           // nothing to do but mark it
    kRecordPost,         // the graph side of a new memory
    kRecordWithRidPost,  // entity rows of a memory written under its own rid
    kQueuedRecord,       // a whole memory write, which takes the connection itself
    kRecordClaims,       // claims a dead pass queued and did not write
  };
  const PendingRow* row = nullptr;
  Kind kind = Kind::kSkip;
  std::string payload;
  std::string rid;
  double ts = 0.0;
  // kRecordPost: the text (as stored, and opened), its tokens, and the
  // graph names it mentions.
  std::string stored;
  std::string plain;
  std::string ns;
  std::string domain;
  std::string source;
  std::vector<std::string> tokens;
  std::set<std::string> known;
  std::vector<std::string> extracted;  // filled by the row's work
  bool claims = false;                 // the text may yield claims
  std::string claims_op_id;            // the claims row its hold queued
  // kRecordWithRidPost: the payload's names; kRecordPost: every name the
  // row links, once its work is done.
  std::vector<std::string> names;
  // The names the row would have linked to a memory forgotten or corrected
  // before it ran: entities of the graph, without this memory's link.
  std::vector<std::string> unlinked;
  bool was_new_row = false;
};

// Rows whose work takes the write connection by itself, between holds.
bool outside_hold(PassRow::Kind kind) {
  return kind == PassRow::Kind::kQueuedRecord || kind == PassRow::Kind::kRecordClaims;
}

// Which graph the pass looked its names up in, and how far: names are only
// ever appended to a graph index, so the names past `seen` are the new ones.
// The view keeps its graph alive, so a replaced graph is never mistaken
// for the one it replaced.
struct GraphView {
  std::shared_ptr<const GraphIndex> index;
  std::size_t seen = 0;
};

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
      {
        std::lock_guard lock(book_.mu);
        for (const std::string& id : ids_) book_.in_flight.erase(id);
      }
      if (!ids_.empty()) book_.released.notify_all();
    }
    void add(std::string id) { ids_.push_back(std::move(id)); }

   private:
    KorvaneDB::DrainBook& book_;
    std::vector<std::string> ids_;
  };

  // The rows a pass applies, in order, and what it owes at its end.
  class Pass {
   public:
    Pass(KorvaneDB& db, std::vector<PassRow> rows, bool recount)
        : db_(db), rows_(std::move(rows)), recount_(recount) {}
    Result<std::uint64_t> run();

   private:
    // Rows from `next_` in one hold of the write connection, until the rows
    // run out, a row needs work outside the hold, or someone waits for it.
    Status run_hold();
    // The graph side of the rows a hold committed, in order.
    void after_hold(std::size_t from, std::size_t to);
    void resync_links(std::size_t from, std::size_t to);
    Status work_in_hold(db::Connection& conn, PassRow& r, const std::set<std::string>& added);
    static Status begin_hold(db::Connection& conn, std::optional<WriteTx>& tx);
    Status run_queued_record(PassRow& r);
    Status queue_claims(db::Connection& conn, PassRow& r);
    Status mark_deferred_and_recount();
    void look_up_graph_names();
    void let_waiters_in();
    bool at_end() const;

    KorvaneDB& db_;
    std::vector<PassRow> rows_;
    bool recount_;              // a short batch: re-read the counter at the end
    std::size_t next_ = 0;      // the first row not yet run
    GraphView graph_;
    std::vector<std::string> deferred_;  // done outside a hold, marked at the end
    // Claims rows this pass queued and wrote, marked at the end; they are
    // the pass's own bookkeeping, not rows it found, so they are not counted.
    std::vector<std::string> own_claims_;
    std::uint64_t marked_ = 0;
    bool yielded_ = false;  // the last hold ended for a waiting thread
    std::uint32_t handovers_seen_ = 0;  // the handover count as that hold ended
    std::uint64_t withdrawals_seen_ = 0;  // entity-link withdrawals as the last hold ended
  };

  static Result<std::vector<PendingRow>> read_batch(KorvaneDB& db, std::size_t limit);
  static std::vector<PendingRow> claim(KorvaneDB& db, std::vector<PendingRow> rows,
                                       std::size_t limit, InFlightClaims& claims);
  static Result<std::unordered_set<std::string>> still_pending(KorvaneDB& db,
                                                               const std::vector<PendingRow>& rows);
  static PassRow open_row(KorvaneDB& db, const PendingRow& row);
  static Status open_record_claims(KorvaneDB& db, PassRow& r);
  static Status recount(KorvaneDB& db, db::Connection& conn);
  static Result<std::uint64_t> mark(db::Connection& conn, const std::string& op_id);
  static void log_record_post(const PassRow& r);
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
              ? "SELECT op_id, op_type, payload, embedding_model, hlc, timestamp FROM oplog WHERE "
                "applied = 0 ORDER BY hlc, op_id LIMIT ?1"
              : "SELECT op_id, op_type, payload, embedding_model, hlc, timestamp FROM oplog WHERE "
                "applied = 0 AND (hlc, op_id) > (?2, ?3) ORDER BY hlc, op_id LIMIT ?1"));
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
                              st.column_opt_text(3), st.column_blob(4), st.column_double(5)});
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

// Opens the row's payload and sorts it by the work it needs; a row that
// cannot be applied is reported here and stays pending.
PassRow PendingDrain::open_row(KorvaneDB& db, const PendingRow& row) {
  PassRow r;
  r.row = &row;
  auto warn_failed = [&](std::string_view message, const Error& e) {
    KV_LOG(kWarn, kLogMaterialize, message, {"op_id", row.op_id}, {"op_type", row.op_type},
           {"error", e.message()});
  };
  Result<std::string> payload = db.decode_oplog_payload(row.payload);
  if (!payload.ok()) {
    KV_LOG(kWarn, kLogMaterialize, "pending op payload cannot be opened; leaving pending",
           {"op_id", row.op_id}, {"op_type", row.op_type}, {"error", payload.error().message()});
    return r;
  }
  r.payload = std::move(payload).value();
  const std::string& type = row.op_type;
  if (type == kOpRecord && row.embedding_model) {
    r.kind = PassRow::Kind::kQueuedRecord;
    return r;
  }
  if (type == kOpRecord || type == kOpCorrect || type == kOpConsolidate || type == kOpForget ||
      type == kOpRelate) {
    KV_LOG(kTrace, kLogMaterialize,
           "phase 3 stub: marking pending op as applied without inline materialization",
           {"op_id", row.op_id}, {"op_type", type});
    r.kind = PassRow::Kind::kMarkOnly;
    return r;
  }
  if (type == kOpMaterializeRecordPost) {
    Result<PostPayload> parsed = parse_post_payload(r.payload, kOpMaterializeRecordPost);
    if (!parsed.ok()) {
      warn_failed(kRecordPostFailed, parsed.error());
      return r;
    }
    const nlohmann::json& p = parsed->json;
    std::optional<std::string> stored = string_key(p, "text");
    if (!stored) {
      warn_failed(kRecordPostFailed, Error::invalid_input("materialize_record_post: missing text"));
      return r;
    }
    r.rid = std::move(parsed->rid);
    r.ns = string_or(p, "namespace", kDefaultNamespace);
    r.ts = number_or(p, "ts_secs", now_secs());
    r.domain = string_or(p, "domain", kDefaultDomain);
    r.source = string_or(p, "source", kDefaultSource);
    r.stored = *stored;
    r.plain = std::move(*stored);
    if (db.encryption_ != nullptr) {
      Result<std::string> plain = db.encryption_->decrypt_string(r.plain);
      if (!plain.ok()) {
        warn_failed(kRecordPostFailed, plain.error());
        return r;
      }
      r.plain = std::move(plain).value();
    }
    r.tokens = graph::tokenize(r.plain);
    r.kind = PassRow::Kind::kRecordPost;
    return r;
  }
  if (type == kOpMaterializeRecordWithRidPost) {
    Result<PostPayload> parsed = parse_post_payload(r.payload, kOpMaterializeRecordWithRidPost);
    if (!parsed.ok()) {
      warn_failed(kRecordWithRidPostFailed, parsed.error());
      return r;
    }
    const nlohmann::json& p = parsed->json;
    r.rid = std::move(parsed->rid);
    r.ts = number_or(p, "ts_secs", now_secs());
    auto new_row = p.find("was_new_row");
    r.was_new_row = new_row != p.end() && new_row->is_boolean() && new_row->get<bool>();
    r.names = string_list(p, "extracted_entities");
    r.kind = PassRow::Kind::kRecordWithRidPost;
    return r;
  }
  if (type == kOpMaterializeRecordClaims) {
    if (now_secs() - row.timestamp < kRecordClaimsLeaseSecs) {
      KV_LOG(kTrace, kLogMaterialize,
             "claims still owed by the pass that queued them; leaving pending",
             {"op_id", row.op_id});
      return r;
    }
    Status opened = open_record_claims(db, r);
    if (!opened.ok()) warn_failed(kRecordClaimsFailed, opened.error());
    return r;
  }
  KV_LOG(kWarn, kLogMaterialize, "unknown op_type in pending oplog — skipping",
         {"op_id", row.op_id}, {"op_type", type});
  return r;
}

// A claims row names the record post whose hold queued it and the entity
// names that hold extracted; the text and namespace are the post's.
Status PendingDrain::open_record_claims(KorvaneDB& db, PassRow& r) {
  KV_ASSIGN_OR_RETURN(nlohmann::json p, parse_payload(r.payload, kOpMaterializeRecordClaims));
  std::optional<std::string> post_op_id = string_key(p, "post_op_id");
  if (!post_op_id) return Error::invalid_input("materialize_record_claims: missing post_op_id");
  std::string sealed;
  {
    ConnGuard guard = db.read_conn();
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        guard->prepare_cached("SELECT payload FROM oplog WHERE op_id = ?1"));
    KV_TRY(st.bind_text(1, *post_op_id));
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) {
      return Error::invalid_input("materialize_record_claims: no post row " + *post_op_id);
    }
    sealed = st.column_text(0);
  }
  KV_ASSIGN_OR_RETURN(std::string opened, db.decode_oplog_payload(sealed));
  KV_ASSIGN_OR_RETURN(PostPayload post, parse_post_payload(opened, kOpMaterializeRecordPost));
  std::optional<std::string> stored = string_key(post.json, "text");
  if (!stored) return Error::invalid_input("materialize_record_post: missing text");
  r.rid = std::move(post.rid);
  r.ns = string_or(post.json, "namespace", kDefaultNamespace);
  r.plain = std::move(*stored);
  if (db.encryption_ != nullptr) {
    KV_ASSIGN_OR_RETURN(r.plain, db.encryption_->decrypt_string(r.plain));
  }
  r.extracted = string_list(p, "extracted_entities");
  r.kind = PassRow::Kind::kRecordClaims;
  return ok_status();
}

// The true number of pending rows, read under the hold that changes it.
// REQUIRES: `conn` is the write connection, held by the caller.
Status PendingDrain::recount(KorvaneDB& db, db::Connection& conn) {
  KV_ASSIGN_OR_RETURN(std::int64_t pending,
                      conn.query_int64("SELECT COUNT(*) FROM oplog WHERE applied = 0"));
  db.counters_.pending_ops.store(pending);
  return ok_status();
}

// REQUIRES: `conn` is the write connection, held by the caller.
Result<std::uint64_t> PendingDrain::mark(db::Connection& conn, const std::string& op_id) {
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(kMarkSql));
  KV_TRY(st.bind_text(1, op_id));
  KV_TRY(st.run());
  return static_cast<std::uint64_t>(conn.changes());
}

void PendingDrain::log_record_post(const PassRow& r) {
  const graph::TextFeatures f = graph::analyze_text_features(r.plain, r.extracted);
  const std::size_t named = r.names.size() + r.unlinked.size();
  const std::size_t from_graph = named > r.extracted.size() ? named - r.extracted.size() : 0;
  KV_LOG(kInfo, kLogAuditExtraction, "extraction audit (materialized post-record)",
         {"namespace", r.ns}, {"memory_rid", r.rid}, {"domain", r.domain}, {"source", r.source},
         {"extractor_version", kExtractorVersion}, {"char_length", f.char_length},
         {"sentence_count", f.sentence_count}, {"entity_count", f.entity_count},
         {"negation_cue_count", f.negation_cue_count},
         {"temporal_cue_count", f.temporal_cue_count},
         {"modality_cue_count", f.modality_cue_count},
         {"has_compound_markers", f.has_compound_markers},
         {"likely_assertion", f.likely_assertion}, {"entities_matched_in_graph", from_graph});
}

// ------------------------------------------------------------ the pass

// After a hold that ended for a waiting thread: the mutex is not fair, so
// the pass sleeps until a waiter has taken the connection before it queues
// for it again. A waiter always gets it in the end, so the wait ends.
void PendingDrain::Pass::let_waiters_in() {
  if (!yielded_) return;
  yielded_ = false;
  db_.write_conn_handovers().wait(handovers_seen_);
}

bool PendingDrain::Pass::at_end() const {
  for (std::size_t i = next_; i < rows_.size(); ++i) {
    if (rows_[i].kind != PassRow::Kind::kSkip) return false;
  }
  return true;
}

// The graph names each remaining text mentions. The first look reads every
// name; later ones (after the pass let go of the write connection) read only
// the names added since, unless the graph was replaced meanwhile.
void PendingDrain::Pass::look_up_graph_names() {
  std::shared_lock lock(db_.graph_index_mu_);
  const std::shared_ptr<const GraphIndex> index = db_.graph_index_;
  std::size_t from = graph_.seen;
  if (index != graph_.index) {
    from = 0;
    for (std::size_t i = next_; i < rows_.size(); ++i) rows_[i].known.clear();
  }
  graph_.index = index;
  if (index == nullptr) {
    graph_.seen = 0;
    return;
  }
  const std::vector<std::string>& names = index->names();
  for (std::size_t n = from; n < names.size(); ++n) {
    const std::vector<std::string> name_tokens = graph::tokenize(names[n]);
    for (std::size_t i = next_; i < rows_.size(); ++i) {
      PassRow& r = rows_[i];
      if (r.kind == PassRow::Kind::kRecordPost && graph::tokens_match(name_tokens, r.tokens)) {
        r.known.insert(names[n]);
      }
    }
  }
  graph_.seen = names.size();
}

// The row's store writes, inside the hold. `added` are the names the
// earlier rows of the hold put in the graph, which it does not show yet.
Status PendingDrain::Pass::work_in_hold(db::Connection& conn, PassRow& r,
                                        const std::set<std::string>& added) {
  // The row does its usual work whenever it runs, so a forget or a text
  // correction that came first leaves what it would have left had the row
  // run before it: the entity links are all that the memory no longer has
  // (a forgotten one none, a corrected one those its new text matches).
  std::optional<std::vector<std::string>> tokens_now;  // when the text is not the row's
  if (r.kind == PassRow::Kind::kRecordWithRidPost || r.kind == PassRow::Kind::kRecordPost) {
    KV_ASSIGN_OR_RETURN(MemoryNow now, memory_now(conn, r.rid));
    if (now.forgotten) {
      tokens_now.emplace();
    } else if (r.kind == PassRow::Kind::kRecordPost && now.stored_text &&
               *now.stored_text != r.stored) {
      std::string current = std::move(*now.stored_text);
      if (db_.encryption_ != nullptr) {
        KV_ASSIGN_OR_RETURN(current, db_.encryption_->decrypt_string(current));
      }
      tokens_now = graph::tokenize(current);
    }
  }
  auto keeps_link = [&](const std::string& name) {
    return !tokens_now || graph::entity_matches_text(name, *tokens_now);
  };
  // The names whose links go to `unlinked` instead of `names`.
  auto sort_names = [&](const std::vector<std::string>& all) {
    r.names.clear();
    for (const std::string& name : all) (keeps_link(name) ? r.names : r.unlinked).push_back(name);
  };
  if (r.kind == PassRow::Kind::kRecordWithRidPost) {
    for (const std::string& name : r.names) {
      // The writer knew whether its row was new; a replay counts again, as
      // the payload cannot tell a replay from the first run.
      KV_TRY(upsert_entity_seen(conn, name, r.ts, r.was_new_row));
      if (keeps_link(name)) KV_TRY(link_memory_entity(conn, r.rid, name));
    }
    sort_names(std::vector<std::string>(r.names));
    return ok_status();
  }
  if (r.kind != PassRow::Kind::kRecordPost) return ok_status();
  std::set<std::string> linked = r.known;
  for (const std::string& name : added) {
    if (graph::entity_matches_text(name, r.tokens)) linked.insert(name);
  }
  KV_TRY(graph::record_token_case_observations(db_.is_encrypted(), conn, r.plain));
  r.extracted = extract_entities_on(conn, r.plain);
  for (const std::string& name : r.extracted) {
    // A link withheld would have been new: this memory had none before.
    bool inserted = true;
    if (keeps_link(name)) {
      KV_ASSIGN_OR_RETURN(inserted, link_memory_entity(conn, r.rid, name));
    }
    KV_TRY(upsert_entity_mentions(conn, name, r.ts, inserted ? 1 : 0));
  }
  const std::set<std::string> from_extraction(r.extracted.begin(), r.extracted.end());
  for (const std::string& name : linked) {
    if (!from_extraction.contains(name) && keeps_link(name)) {
      KV_TRY(link_memory_entity(conn, r.rid, name));
    }
  }
  linked.insert(r.extracted.begin(), r.extracted.end());
  sort_names(std::vector<std::string>(linked.begin(), linked.end()));
  // Most texts yield no claim; those are done here. The others write their
  // claims after the hold, as that work takes the connection by itself.
  r.claims = extraction_may_claim(conn, r.plain, r.ns, r.extracted);
  return ok_status();
}

// Rolls back the transaction in `tx`, if any, and begins a new one.
Status PendingDrain::Pass::begin_hold(db::Connection& conn, std::optional<WriteTx>& tx) {
  tx.reset();
  KV_ASSIGN_OR_RETURN(WriteTx began, WriteTx::begin(conn));
  tx.emplace(std::move(began));
  return ok_status();
}

Status PendingDrain::Pass::run_hold() {
  const std::size_t from = next_;
  std::uint64_t marked = 0;
  Status failed;
  bool claims = false;  // the hold ends with a row whose claims it queued
  bool recounted = false;
  {
    ConnGuard guard = db_.conn();
    const KorvaneDB::BriefWriteHold brief(db_);
    db::Connection& conn = *guard;
    // The first row of a hold runs in the bare transaction (a hold that a
    // writer cuts short has just that row): undoing it is undoing the
    // transaction. Later rows each get a savepoint.
    std::optional<WriteTx> tx;
    Status began = begin_hold(conn, tx);
    if (!began.ok()) {
      // As a row whose own work cannot start: it stays pending, and so do
      // the rows after it, for the next pass.
      KV_LOG(kWarn, kLogMaterialize, kRecordPostFailed, {"op_id", rows_[next_].row->op_id},
             {"op_type", rows_[next_].row->op_type}, {"error", began.error().message()});
      next_ = rows_.size();
      return ok_status();
    }
    const bool graph_known = graph_.index != nullptr;
    std::set<std::string> added;
    std::size_t run = 0;
    for (; next_ < rows_.size(); ++next_) {
      PassRow& r = rows_[next_];
      if (r.kind == PassRow::Kind::kSkip) continue;
      if (outside_hold(r.kind)) break;
      if (run > 0 && db_.write_conn_wanted()) {
        yielded_ = true;
        break;
      }
      std::optional<SavepointGuard> sp;
      if (run++ > 0) {
        Result<SavepointGuard> opened = SavepointGuard::open(conn.raw(), kRecordPostSavepoint);
        if (!opened.ok()) {
          failed = std::move(opened).error();
          break;
        }
        sp.emplace(std::move(opened).value());
      }
      // The mark comes first and tells whether the row is still pending: one
      // another handle or process applied since this pass read it is left
      // alone, as its work adds case observations again whenever it runs.
      Result<std::uint64_t> one = mark(conn, r.row->op_id);
      if (!one.ok()) {
        failed = std::move(one).error();
        break;
      }
      if (*one == 0) {
        r.kind = PassRow::Kind::kSkip;
        continue;
      }
      Status work = work_in_hold(conn, r, added);
      if (!work.ok()) {
        KV_LOG(kWarn, kLogMaterialize,
               r.kind == PassRow::Kind::kRecordWithRidPost ? kRecordWithRidPostFailed
                                                           : kRecordPostFailed,
               {"op_id", r.row->op_id}, {"op_type", r.row->op_type},
               {"error", work.error().message()});
        r.kind = PassRow::Kind::kSkip;
        if (sp) continue;  // `sp` rolls its writes back
        // The first row: roll the transaction back and start again.
        failed = begin_hold(conn, tx);
        if (!failed.ok()) break;
        run = 0;
        continue;
      }
      if (graph_known) {
        added.insert(r.names.begin(), r.names.end());
        added.insert(r.unlinked.begin(), r.unlinked.end());
      }
      // Its claims come after the hold, from a row queued with its mark.
      if (r.claims) failed = queue_claims(conn, r);
      if (!failed.ok()) break;
      if (sp) failed = sp->release();
      if (!failed.ok()) break;
      ++marked;
      if (r.claims) {
        ++next_;
        claims = true;
        break;
      }
    }
    if (!failed.ok()) {
      // Nothing of this hold is kept: its rows stay pending.
      KV_LOG(kWarn, kLogMaterialize, "pending op marks failed; leaving the rows pending",
             {"error", failed.error().message()});
      return failed;
    }
    KV_TRY(tx->commit());
    withdrawals_seen_ = db_.counters_.entity_link_withdrawals.load();
    // A queued claims row is pending in place of the row it was queued by.
    db_.counters_.pending_ops.fetch_sub(static_cast<std::int64_t>(marked) - (claims ? 1 : 0));
    // The last hold of a pass with nothing left to mark re-reads the counter
    // while it still has the connection.
    if (recount_ && !claims && deferred_.empty() && own_claims_.empty() && at_end()) {
      KV_TRY(recount(db_, conn));
      recounted = true;
    }
    if (yielded_) handovers_seen_ = db_.write_conn_handovers().load();
  }
  if (recounted) recount_ = false;
  marked_ += marked;
  after_hold(from, next_);
  return ok_status();
}

void PendingDrain::Pass::after_hold(std::size_t from, std::size_t to) {
  {
    std::unique_lock lock(db_.graph_index_mu_);
    if (db_.graph_index_) {
      for (std::size_t i = from; i < to; ++i) {
        const PassRow& r = rows_[i];
        if (r.kind != PassRow::Kind::kRecordPost && r.kind != PassRow::Kind::kRecordWithRidPost) {
          continue;
        }
        for (const std::string& name : r.names) {
          db_.graph_index_->add_entity(name, graph::classify_entity_type(name));
          db_.graph_index_->link_memory(r.rid, name);
        }
        for (const std::string& name : r.unlinked) {
          db_.graph_index_->add_entity(name, graph::classify_entity_type(name));
        }
      }
    }
  }
  if (db_.counters_.entity_link_withdrawals.load() != withdrawals_seen_) resync_links(from, to);
  for (std::size_t i = from; i < to; ++i) {
    PassRow& r = rows_[i];
    if (r.kind != PassRow::Kind::kRecordPost) continue;
    if (r.claims) {
      ingest_extracted_claims(db_, r.rid, r.plain, r.ns, r.extracted);
      own_claims_.push_back(r.claims_op_id);
    }
    log_record_post(r);
  }
}

// A forget or correction committed after the hold may have brought the
// graph links of its memory in line with the store before this pass added
// its own: those memories' links are read from the store again. One counted
// only after the check above brings them in line after these links exist.
void PendingDrain::Pass::resync_links(std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const PassRow& r = rows_[i];
    if (r.names.empty()) continue;
    Status resynced = db_.resync_memory_graph_links(r.rid);
    if (!resynced.ok()) {
      KV_LOG(kWarn, kLogMaterialize, "graph-index resync after a concurrent change failed",
             {"rid", r.rid}, {"error", resynced.error().message()});
    }
  }
}

// Queues the row's claims in its hold: the row is marked, so no other pass
// applies it again, and the claims row stands for the part still to come.
// The pass writes the claims right after the hold; should it die first, the
// claims row is taken up once its lease runs out, and claims already written
// are not written again.
// REQUIRES: `conn` is the write connection, held by the caller.
Status PendingDrain::Pass::queue_claims(db::Connection& conn, PassRow& r) {
  const nlohmann::json payload = {{"post_op_id", r.row->op_id},
                                  {"extracted_entities", r.extracted}};
  KV_ASSIGN_OR_RETURN(r.claims_op_id, db_.log_op_pending_in_tx(conn, kOpMaterializeRecordClaims,
                                                               std::nullopt, payload));
  return ok_status();
}

Status PendingDrain::Pass::run_queued_record(PassRow& r) {
  if (db_.reembed_status()) {
    KV_LOG(kTrace, kLogMaterialize, "Layer 5: reembed in flight; deferring queued record",
           {"op_id", r.row->op_id});
    return ok_status();
  }
  Status applied = db_.apply_queued_reembed_record(r.payload);
  if (!applied.ok()) {
    KV_LOG(kWarn, kLogMaterialize,
           "Layer 5 queued reembed record apply failed; leaving pending for retry",
           {"op_id", r.row->op_id}, {"op_type", r.row->op_type},
           {"error", applied.error().message()});
    return ok_status();
  }
  deferred_.push_back(r.row->op_id);
  return ok_status();
}

// One transaction marks the rows whose work ran outside a hold. Their work
// is already durable and written to converge when applied again, so a
// failure here (or a crash before it) leaves them pending to be applied
// again from the queue.
Status PendingDrain::Pass::mark_deferred_and_recount() {
  if (deferred_.empty() && own_claims_.empty() && !recount_) return ok_status();
  ConnGuard guard = db_.conn();
  if (!deferred_.empty() || !own_claims_.empty()) {
    std::uint64_t marked = 0;
    std::uint64_t own = 0;
    KV_ASSIGN_OR_RETURN(SavepointGuard tx, SavepointGuard::open(guard->raw(), kMarkSavepoint));
    for (const std::string& op_id : deferred_) {
      KV_ASSIGN_OR_RETURN(std::uint64_t one, mark(*guard, op_id));
      marked += one;
    }
    for (const std::string& op_id : own_claims_) {
      KV_ASSIGN_OR_RETURN(std::uint64_t one, mark(*guard, op_id));
      own += one;
    }
    KV_TRY(tx.release());
    db_.counters_.pending_ops.fetch_sub(static_cast<std::int64_t>(marked + own));
    marked_ += marked;
  }
  if (recount_) KV_TRY(recount(db_, *guard));
  return ok_status();
}

Result<std::uint64_t> PendingDrain::Pass::run() {
  look_up_graph_names();
  while (!at_end()) {
    PassRow& r = rows_[next_];
    if (r.kind == PassRow::Kind::kSkip) {
      ++next_;
      continue;
    }
    if (r.kind == PassRow::Kind::kQueuedRecord) {
      KV_TRY(run_queued_record(r));
      ++next_;
      continue;
    }
    if (r.kind == PassRow::Kind::kRecordClaims) {
      ingest_extracted_claims(db_, r.rid, r.plain, r.ns, r.extracted);
      deferred_.push_back(r.row->op_id);
      ++next_;
      continue;
    }
    if (next_ > 0) {
      let_waiters_in();
      look_up_graph_names();
    }
    KV_TRY(run_hold());
  }
  KV_TRY(mark_deferred_and_recount());
  return marked_;
}

Result<std::uint64_t> KorvaneDB::apply_pending_ops_once(std::size_t limit) {
  // An idle store costs no query: the counter follows every pending row the
  // engine writes or finds at open. (Rows inserted behind the engine's back
  // are taken up after the next open.) It also keeps the pass, and with it
  // the workers' temporary hold on the engine, short.
  if (limit == 0 || counters_.pending_ops.load() <= 0) return std::uint64_t{0};
  KV_ASSIGN_OR_RETURN(std::vector<PendingRow> rows, PendingDrain::read_batch(*this, limit));
  // The counter only follows this handle's own rows, but every handle on the
  // file drains every pending row: rows this handle queued may have been
  // applied by another handle or process, and its counter would then stay
  // up and refuse writes as "ingest queue full" for good. A pass that did not
  // fill its batch re-reads the true figure at its end. A pass that found
  // only rows other passes of this engine hold leaves that to them.
  const bool recount = rows.size() < limit;
  const bool found_rows = !rows.empty();
  PendingDrain::InFlightClaims claims(*this);
  std::vector<PendingRow> mine = PendingDrain::claim(*this, std::move(rows), limit, claims);
  if (mine.empty()) {
    if (recount && !found_rows) {
      ConnGuard guard = conn();
      KV_TRY(PendingDrain::recount(*this, *guard));
    }
    return std::uint64_t{0};
  }
  KV_ASSIGN_OR_RETURN(std::unordered_set<std::string> pending,
                      PendingDrain::still_pending(*this, mine));
  std::vector<PassRow> opened;
  opened.reserve(mine.size());
  for (const PendingRow& row : mine) {
    if (!pending.contains(row.op_id)) continue;  // applied by a concurrent pass
    opened.push_back(PendingDrain::open_row(*this, row));
  }
  // Marked while the pass still holds its in-flight claims, so no other pass
  // of this engine applies these rows again in between.
  PendingDrain::Pass pass(*this, std::move(opened), recount);
  return pass.run();
}

bool KorvaneDB::wait_for_drain_passes() {
  std::unique_lock lock(drain_book_.mu);
  if (drain_book_.in_flight.empty()) return false;
  const std::vector<std::string> held(drain_book_.in_flight.begin(), drain_book_.in_flight.end());
  drain_book_.released.wait(lock, [&] {
    return std::none_of(held.begin(), held.end(),
                        [&](const std::string& id) { return drain_book_.in_flight.contains(id); });
  });
  return true;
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
      KV_TRY(WritePath::put_chunk_row(*guard, r.rid, k, bytes));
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
