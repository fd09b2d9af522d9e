// Applying a peer's batch (rules in engine/replication/replication.h).
//
// Order per operation: probe the op log (a known op is a skip), check what
// the peer sent (vectors, scalars, clock lead), merge its clock, write its
// effect, then log it as applied. Nothing is held across operations, so
// local writers interleave freely. An operation whose check or effect fails
// is reported and left unlogged (a redelivery tries it again), and the
// operations behind it still apply: one op that can never apply must not
// hold a peer back forever. The later operations of its memories are held
// back with it, since a correction or forget of a memory that is not there
// succeeds as a no-op and would be logged, lost to the redelivery. A
// failure of the store itself (a lock, a full disk, a delta without room)
// is no fault of the operation and ends the batch there.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "base/encryption.h"
#include "base/hlc.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "base/sqlite.h"
#include "base/unix_time.h"
#include "base/validate.h"
#include "base/vector_bytes.h"
#include "engine/engine.h"
#include "engine/index/search_state.h"
#include "engine/oplog/oplog.h"
#include "engine/replication/entity_backfill.h"
#include "engine/replication/replication.h"
#include "engine/write/delta_admission.h"
#include "engine/write/reservation.h"
#include "engine/store/savepoint.h"
#include "engine/write/write_path.h"
#include "engine/write/write_router.h"
#include "vector/chunk.h"
#include "vector/delta_index.h"

namespace korvane::replication {
namespace {

constexpr std::string_view kTarget = kLogReplication;
constexpr std::string_view kOp = "apply_ops";

constexpr std::string_view kInsertLog =
    "INSERT OR IGNORE INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
    "embedding_hash, origin_actor, applied, embedding) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
    "?9, 1, ?10)";

bool single_writer_type(std::string_view t) {
  return t == "record" || t == "record_with_rid" || t == "correct" || t == "consolidate";
}

// The types whose shipped vector is checked before the effect. A
// correction's is not: it is used only when it was made by the model active
// here, and the correction handler checks it then; otherwise the new text is
// embedded here, and a peer whose embedder has another width must not see
// its corrections refused for a vector nobody reads.
bool carries_vector(std::string_view t) { return t == "record" || t == "record_with_rid"; }

Result<std::uint64_t> max_clock_drift_ms(KorvaneDB& db) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached("SELECT value FROM meta WHERE key = ?1"));
  KV_TRY(s.bind_text(1, kMaxClockDriftKey));
  KV_ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return kDefaultMaxClockDriftMs;
  const std::string text = s.column_text(0);
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end || text.empty()) {
    return Error::invalid_input("meta " + std::string(kMaxClockDriftKey) +
                                " must be a non-negative integer of milliseconds, not '" + text +
                                "'");
  }
  return v;
}

// What the peer sent must be sound before any of it is written: a vector of
// this store's width with finite elements, finite scalars.
Status check_entry(const OplogEntry& e, std::size_t dim) {
  if (e.embedding && carries_vector(e.op_type)) {
    const Bytes& b = *e.embedding;
    if (b.size() % 4 != 0 || b.size() / 4 != dim) {
      return Error::invalid_embedding(kOp, "op " + e.op_id + ": dimension mismatch: expected " +
                                               std::to_string(dim) + ", got " +
                                               std::to_string(b.size() / 4) +
                                               (b.size() % 4 ? " and a partial element" : ""));
    }
    const std::vector<float> v = deserialize_f32(b);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!std::isfinite(v[i])) {
        return Error::invalid_embedding(kOp, "op " + e.op_id + ": non-finite element " +
                                                 std::to_string(v[i]) + " at index " +
                                                 std::to_string(i),
                                        i);
      }
    }
  }
  if (!std::isfinite(e.timestamp)) return Error::invalid_scalar(kOp, "timestamp", e.timestamp);
  static constexpr std::string_view kScalars[] = {"importance",     "valence",      "half_life",
                                                  "certainty",      "created_at",   "updated_at",
                                                  "new_importance", "new_valence"};
  for (std::string_view key : kScalars) {
    const nlohmann::json& v = payload_value(e.payload, key);
    if (v.is_number_float() && !std::isfinite(v.get<double>())) {
      return Error::invalid_scalar(kOp, key, v.get<double>());
    }
  }
  return ok_status();
}

// The rid of a memory the op writes from its payload must not read as a
// chunk key ("{rid}#c{n}"): the index keeps a long memory's chunk vectors
// under those keys and credits a hit on one to the memory it names, so the
// new memory's vector would be filed under another memory's chunk key (its
// own vector's, for "#c0") and recall for its text would return that other
// memory. The engine's own rids never have that form.
Status check_created_rid(const OplogEntry& e) {
  std::string rid;
  if (e.op_type == "record" || e.op_type == "record_with_rid") {
    rid = read_text(e.payload, "rid", "");
  } else if (e.op_type == "consolidate") {
    rid = read_text(e.payload, "consolidated_rid", "");
  }
  const chunk::ChunkKeyParts parts = chunk::parse_chunk_key(rid);
  if (parts.rid.size() == rid.size()) return ok_status();
  return Error::invalid_input("op " + e.op_id + " (" + e.op_type + ") names a memory '" + rid +
                              "' whose rid reads as chunk " + std::to_string(parts.chunk) +
                              " of memory '" + std::string(parts.rid) + "'");
}

// A stamp that leads the local physical clock by more than the bound is
// refused: a peer with a broken clock would otherwise drag every later local
// stamp into its future, or win every later write it is compared with.
Status check_lead(const OplogEntry& e, const Hlc& remote, std::string_view what,
                  std::uint64_t bound_ms) {
  const std::uint64_t now_ms = now_millis();
  if (remote.wall > now_ms && remote.wall - now_ms > bound_ms) {
    return Error::invalid_hlc("op " + e.op_id + " (" + e.op_type + ") carries " +
                              std::string(what) + " " + std::to_string(remote.wall - now_ms) +
                              " ms ahead of this store's clock; the bound is " +
                              std::to_string(bound_ms) + " ms");
  }
  return ok_status();
}

constexpr std::string_view kEdgeClockKey = "edge_hlc_hex";

// The clock a relation's, link's or unlink's last-writer-wins merge compares
// as bytes must be a stamp: a value of another length escapes the lead bound
// and may sort after every real stamp (one 0xff byte does, as do seventeen)
// and win every later write for good, so the stores that took it would never
// again agree with those that did not. Elsewhere a clock that is not a stamp
// is only carried.
Status check_merged_clock(const OplogEntry& e) {
  Bytes clock;
  if (e.op_type == "relate" || e.op_type == "link") {
    clock = read_clock_hex(e.payload, kEdgeClockKey, e.hlc);
  } else if (e.op_type == "unlink") {
    clock = e.hlc;
  } else {
    return ok_status();
  }
  if (Hlc::decode(clock)) return ok_status();
  return Error::invalid_hlc("op " + e.op_id + " (" + e.op_type + ") is merged by a clock of " +
                            std::to_string(clock.size()) + " bytes, not a 16-byte stamp");
}

// The clock a relation or link carries in its payload decides its
// last-writer-wins merge in place of the op's own clock, so it is bound
// alike. It is not merged into the local clock.
Status check_payload_clock(const OplogEntry& e, std::uint64_t bound_ms) {
  KV_TRY(check_merged_clock(e));
  const Bytes clock = read_clock_hex(e.payload, kEdgeClockKey, Bytes{});
  std::optional<Hlc> remote = Hlc::decode(clock);
  if (!remote) return ok_status();
  return check_lead(e, *remote, "a payload clock (" + std::string(kEdgeClockKey) + ")",
                    bound_ms);
}

// A clock that is not a stamp is carried as it came, but the export walks
// the log in the order of the clocks' bytes. One that sorts after the last
// stamp the bound admits (seventeen 0xff bytes do) would sit after every
// stamp this store makes for as long: a peer whose watermark reached it
// would never be sent this store's later writes, and nothing would say so.
Status check_carried_clock(const OplogEntry& e, std::uint64_t bound_ms) {
  const std::uint64_t now_ms = now_millis();
  const std::uint64_t last_wall =
      now_ms > std::numeric_limits<std::uint64_t>::max() - bound_ms
          ? std::numeric_limits<std::uint64_t>::max()
          : now_ms + bound_ms;
  const HlcBytes last = Hlc{last_wall, std::numeric_limits<std::uint32_t>::max(),
                            std::numeric_limits<std::uint32_t>::max()}
                            .encode();
  // SQLite orders blobs as memcmp over the shorter length, then the shorter
  // first: the same order as this.
  if (!std::lexicographical_compare(last.begin(), last.end(), e.hlc.begin(), e.hlc.end())) {
    return ok_status();
  }
  return Error::invalid_hlc("op " + e.op_id + " (" + e.op_type + ") carries a clock of " +
                            std::to_string(e.hlc.size()) +
                            " bytes that sorts after every stamp up to the bound of " +
                            std::to_string(bound_ms) + " ms ahead of this store's clock");
}

// Merges a 16-byte stamp into the local clock once it passed the bound.
Status merge_clock(KorvaneDB& db, const OplogEntry& e, std::uint64_t bound_ms) {
  std::optional<Hlc> remote = Hlc::decode(e.hlc);
  if (!remote) return check_carried_clock(e, bound_ms);
  KV_TRY(check_lead(e, *remote, "a clock", bound_ms));
  db.hlc().merge_hlc(*remote);
  return ok_status();
}

bool store_failure(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::kIngestQueueFull:
    case ErrorKind::kCorrectionDeferredDuringReembed:
    case ErrorKind::kRecordWithRidDeferredDuringReembed:
    case ErrorKind::kForgetDeferredDuringReembed:
    case ErrorKind::kConsolidationDeferredDuringReembed:
    case ErrorKind::kVecIndexRebuildDeferred:
      return true;
    default:
      return db::is_store_failure(e);
  }
}

// The memory an operation acts on: its target, else its payload's "rid".
std::string subject_rid(const OplogEntry& e) {
  if (e.target_rid && !e.target_rid->empty()) return *e.target_rid;
  return read_text(e.payload, "rid", "");
}

// Every memory an operation acts on: its subject and the others its payload
// names for an effect on them. A consolidation retires its sources into its
// summary, a link joins (or a supersession hides) its two ends, a keep
// resolution tombstones its loser; each of those is a no-op on a memory that
// is not there, which would be logged and so lost to the redelivery.
std::vector<std::string> acted_on(const OplogEntry& e) {
  std::vector<std::string> rids;
  auto add = [&rids](std::string rid) {
    if (!rid.empty()) rids.push_back(std::move(rid));
  };
  add(subject_rid(e));
  const nlohmann::json& p = e.payload;
  if (e.op_type == "consolidate") {
    add(read_text(p, "consolidated_rid", ""));
    for (std::string& source : read_string_elements(p, "source_rids")) add(std::move(source));
  } else if (e.op_type == "link" || e.op_type == "unlink") {
    add(read_text(p, "source_rid", ""));
    add(read_text(p, "target_rid", ""));
  } else if (e.op_type == "conflict_resolve") {
    add(read_text(p, "loser_rid", ""));
  }
  return rids;
}

// Whether the store holds a row for the memory, in any state.
Result<bool> memory_present(KorvaneDB& db, const std::string& rid) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached("SELECT 1 FROM memories WHERE rid = ?1"));
  KV_TRY(s.bind_text(1, rid));
  KV_ASSIGN_OR_RETURN(bool row, s.step());
  s.reset();
  return row;
}

Result<bool> probe(KorvaneDB& db, std::string_view op_id) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached("SELECT COUNT(*) > 0 FROM oplog WHERE op_id = ?1"));
  KV_TRY(s.bind_text(1, op_id));
  KV_TRY(s.step_row());
  return s.column_int64(0) != 0;
}

// The text of the memory a record or consolidation op created, when that
// memory is still live and has no vector: a batch cut short (a crash, a
// store failure) writes and logs its ops before it gives their memories
// vectors, so the delivery that completes it skips those ops as known, or
// (cut between an op's rows and its log) finds their rows already there.
Result<std::optional<UnembeddedRecord>> still_unembedded(KorvaneDB& db, const OplogEntry& e) {
  if (e.op_type != "record" && e.op_type != "consolidate") return std::optional<UnembeddedRecord>();
  const std::string rid = subject_rid(e);
  if (rid.empty()) return std::optional<UnembeddedRecord>();
  std::string text;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        guard->prepare_cached("SELECT text FROM memories WHERE rid = ?1 AND "
                                              "consolidation_status = 'active' AND storage_tier "
                                              "= 'hot' AND embedding IS NULL"));
    KV_TRY(s.bind_text(1, rid));
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row || s.column_type(0) != db::ColumnType::kText) return std::optional<UnembeddedRecord>();
    text = s.column_text(0);
  }
  KV_ASSIGN_OR_RETURN(text, WritePath::opened_text(db, text));
  return std::optional<UnembeddedRecord>(UnembeddedRecord{rid, std::move(text)});
}

// The target an applied op is logged under. Another handle on this file
// follows the op log by its rows' targets (the memories, or the conflict, it
// reads again), while these types' handlers take the memory they act on from
// the payload: an engine writes the two equal, and one a peer sent apart is
// logged under what its handler acted on, or other handles would keep
// serving a memory it forgot, corrected or retired.
std::optional<std::string> logged_target(const OplogEntry& e) {
  std::string_view key;
  if (e.op_type == "record" || e.op_type == "record_with_rid" || e.op_type == "correct" ||
      e.op_type == "forget") {
    key = "rid";
  } else if (e.op_type == "consolidate") {
    key = "consolidated_rid";
  } else if (e.op_type == "conflict_resolve") {
    key = "conflict_id";
  } else {
    return e.target_rid;
  }
  std::string subject = read_text(e.payload, key, "");
  if (subject.empty()) return e.target_rid;  // the handler acted on nothing
  return subject;
}

Status log_applied(KorvaneDB& db, const OplogEntry& e, const std::string& payload) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(kInsertLog));
  KV_TRY(s.bind_text(1, e.op_id));
  KV_TRY(s.bind_text(2, e.op_type));
  KV_TRY(s.bind_double(3, e.timestamp));
  KV_TRY(s.bind_text(4, logged_target(e)));
  KV_TRY(s.bind_text(5, payload));
  KV_TRY(s.bind_text(6, e.actor_id));
  KV_TRY(s.bind_blob(7, e.hlc));
  KV_TRY(s.bind_blob(8, e.embedding_hash));
  KV_TRY(s.bind_text(9, e.origin_actor));
  KV_TRY(s.bind_blob(10, e.embedding));
  return s.run();
}

// Gives the memories the batch created a vector when this engine has an
// embedder; the others go back to the host. Once the delta has had no room
// for a whole bounded wait (the compactor is not keeping up), the rest go
// back untried rather than each waiting out the bound in turn.
void embed_created(KorvaneDB& db, std::vector<UnembeddedRecord> created, ApplyReport& report) {
  // The vectors a local write of the text stores here, chunk vectors of a
  // long text included: without them its tail could not be found by vector.
  auto embed_and_attach = [&db](const UnembeddedRecord& rec) -> Result<bool> {
    std::shared_ptr<const SearchState> state = db.search_state();
    if (!state || !state->embedder) return Error::no_embedder();
    KV_ASSIGN_OR_RETURN(TextVectors vectors,
                        WritePath::embed_text_vectors(db, *state, rec.text, kOp));
    db.stamp_embedder_identity_once();
    return attach_vector(db, rec.rid, vectors.embedding, vectors.chunks);
  };
  bool room = true;
  for (UnembeddedRecord& rec : created) {
    if (!db.has_embedder() || !room) {
      report.unembedded.push_back(std::move(rec));
      continue;
    }
    Result<bool> attached = embed_and_attach(rec);
    if (!attached.ok()) {
      KV_LOG(kWarn, kTarget, "replicated memory left without a vector",
             {"rid", rec.rid}, {"error", attached.error().message()});
      room = attached.error().kind() != ErrorKind::kIngestQueueFull;
      report.unembedded.push_back(std::move(rec));
    }
  }
}

}  // namespace

void SynthesisStateChanges::merge(SynthesisStateChanges&& other) {
  auto move_all = [](std::vector<std::string>& to, std::vector<std::string>& from) {
    for (std::string& rid : from) to.push_back(std::move(rid));
    from.clear();
  };
  move_all(verified, other.verified);
  move_all(superseded, other.superseded);
  move_all(invalidated, other.invalidated);
}

Result<std::optional<std::string>> authoritative_origin(KorvaneDB& db) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached("SELECT value FROM meta WHERE key = ?1"));
  KV_TRY(s.bind_text(1, kAuthoritativeOriginKey));
  KV_ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(s.column_text(0));
}

Result<ApplyReport> apply_ops(KorvaneDB& db, const std::vector<OplogEntry>& ops,
                              const HostVectors* host_vectors) {
  KV_ASSIGN_OR_RETURN(std::optional<std::string> origin, authoritative_origin(db));
  if (origin) {
    for (const OplogEntry& e : ops) {
      if (single_writer_type(e.op_type) && e.origin_actor != *origin) {
        return Error::non_authoritative_origin(e.op_type, e.origin_actor, *origin);
      }
    }
  }
  ApplyReport report;
  if (ops.empty()) return report;
  KV_ASSIGN_OR_RETURN(std::uint64_t drift_bound, max_clock_drift_ms(db));

  std::vector<UnembeddedRecord> created;
  std::set<std::string> related;  // entity names of the applied relations
  // rid -> the first op of it that failed or was held back, and whether
  // every such op of it was a failed correction or held back by failed
  // corrections alone.
  struct Held {
    std::string op_id;
    bool corrections_only = true;
  };
  std::map<std::string, Held> held;
  // One operation; an error return is a store failure that ends the batch.
  auto apply_one = [&](const OplogEntry& e) -> Status {
    KV_ASSIGN_OR_RETURN(bool known, probe(db, e.op_id));
    if (known) {
      ++report.skipped;
      KV_ASSIGN_OR_RETURN(std::optional<UnembeddedRecord> unembedded, still_unembedded(db, e));
      if (unembedded) created.push_back(std::move(*unembedded));
      return ok_status();
    }
    // An op held back holds back the later ops of all its memories in turn:
    // a forget of a consolidation's summary must wait for the consolidation.
    // One held back by failed corrections alone passes on only that reason:
    // a link to a memory whose correction fails must not keep the forget of
    // its other end waiting where the forget of the memory itself does not.
    const std::vector<std::string> rids = acted_on(e);
    auto hold = [&](bool by_corrections_only) {
      for (const std::string& rid : rids) {
        Held& h = held.try_emplace(rid, Held{e.op_id}).first->second;
        h.corrections_only = h.corrections_only && by_corrections_only;
      }
    };
    const Held* holder = nullptr;
    std::string holder_rid;
    bool by_corrections_only = true;
    for (const std::string& rid : rids) {
      auto it = held.find(rid);
      if (it == held.end()) continue;
      // A forget need not wait for a correction of a memory that is here:
      // the correction redelivered later finds a tombstone and changes
      // nothing, whereas holding the forget would keep the memory (and
      // whatever made its owner forget it) served until the correction can
      // apply, which on a store without the embedder it needs is never. A
      // resolution forgets its loser as well (the loser's own forget waits
      // for it while the conflict is open here), so it need not wait either.
      if ((e.op_type == "forget" || e.op_type == "conflict_resolve") &&
          it->second.corrections_only) {
        KV_ASSIGN_OR_RETURN(bool present, memory_present(db, rid));
        if (present) continue;
      }
      if (holder == nullptr) {
        holder = &it->second;
        holder_rid = rid;
      }
      by_corrections_only = by_corrections_only && it->second.corrections_only;
    }
    if (holder != nullptr) {
      report.failed.push_back(FailedOp{e.op_id, e.op_type,
                                       "held back: operation " + holder->op_id + " of memory " +
                                           holder_rid + " in this batch was not applied"});
      hold(by_corrections_only);
      return ok_status();
    }
    std::optional<UnembeddedRecord> made;
    Status effect = check_entry(e, db.embedding_dim());
    if (effect.ok()) effect = check_created_rid(e);
    // A keyed store holds op-log vectors sealed, as its own writers do; the
    // correction handler opens them from that form.
    const OplogEntry* entry = &e;
    OplogEntry sealed;
    if (effect.ok() && e.embedding && db.encryption() != nullptr) {
      Result<Bytes> bytes = db.encryption()->encrypt_bytes(*e.embedding);
      if (!bytes.ok()) return bytes.error();
      sealed = e;
      sealed.embedding = std::move(bytes).value();
      entry = &sealed;
    }
    if (effect.ok()) effect = check_payload_clock(e, drift_bound);
    if (effect.ok()) effect = merge_clock(db, e, drift_bound);
    const std::vector<float>* host_vector = nullptr;
    if (host_vectors != nullptr) {
      if (auto it = host_vectors->find(e.op_id); it != host_vectors->end()) host_vector = &it->second;
    }
    if (effect.ok()) effect = materialize_op(db, *entry, &made, host_vector);
    if (!effect.ok()) {
      if (store_failure(effect.error())) return effect.error();
      KV_LOG(kWarn, kTarget, "replicated op not applied", {"op_id", e.op_id},
             {"op_type", e.op_type}, {"error", effect.error().message()});
      report.failed.push_back(FailedOp{e.op_id, e.op_type, effect.error().message()});
      hold(e.op_type == "correct");
      return ok_status();
    }
    KV_ASSIGN_OR_RETURN(std::string json, serialize_oplog_payload(e.payload));
    KV_ASSIGN_OR_RETURN(std::string stored, db.encode_oplog_payload(json));
    KV_TRY(log_applied(db, *entry, stored));
    ++report.applied;
    if (made) {
      created.push_back(std::move(*made));
    } else if (!e.embedding) {
      // Applied again after a delivery cut short between its rows and its
      // log: the handler found the row and made nothing.
      KV_ASSIGN_OR_RETURN(std::optional<UnembeddedRecord> unembedded, still_unembedded(db, e));
      if (unembedded) created.push_back(std::move(*unembedded));
    }
    if (e.op_type == "relate") {
      for (const char* key : {"src", "dst"}) {
        if (std::string name = read_text(e.payload, key, ""); !name.empty()) related.insert(name);
      }
    }
    return ok_status();
  };
  for (const OplogEntry& e : ops) {
    if (Status st = apply_one(e); !st.ok()) {
      // What applied before it still gets its derived state below; the
      // caller hands the rest of `unembedded` to the host, then reports.
      report.stopped = st.error();
      break;
    }
  }
  if (!related.empty()) {
    // Derived state as below; one pass over the memories for the batch.
    if (Status st = backfill_entity_names(db, {related.begin(), related.end()}); !st.ok()) {
      KV_LOG(kWarn, kTarget, "entity links after replicated relations failed",
             {"error", st.error().message()});
    }
  }
  if (!created.empty()) {
    // Links are derived state: a failure leaves them to the next backfill.
    if (Status st = backfill_entities_for(db, created); !st.ok()) {
      KV_LOG(kWarn, kTarget, "entity backfill after apply failed", {"error", st.error().message()});
    }
    embed_created(db, std::move(created), report);
  }
  return report;
}

Result<bool> attach_vector(KorvaneDB& db, std::string_view rid, std::span<const float> vector,
                           std::span<const ChunkVector> chunks) {
  KV_TRY(validate_embedding(kOp, vector, db.embedding_dim()));
  for (const ChunkVector& c : chunks) KV_TRY(validate_embedding(kOp, c.second, db.embedding_dim()));
  std::optional<SyncWriteGuard> writer = db.write_router().try_enter_sync_writer();
  if (!writer) return Error::record_with_rid_deferred_during_reembed(rid);
  std::shared_ptr<const SearchState> state = db.search_state();
  if (!state || !state->delta) return false;
  KV_ASSIGN_OR_RETURN(Bytes stored, WritePath::stored_vector(db, vector));
  std::vector<Bytes> stored_chunks;
  for (const ChunkVector& c : chunks) {
    KV_ASSIGN_OR_RETURN(Bytes bytes, WritePath::stored_vector(db, c.second));
    stored_chunks.push_back(std::move(bytes));
  }

  // A batch from a peer can create more memories than the delta holds: each
  // attachment waits for the compactor to make room, as a local record does,
  // instead of leaving the memory without a vector for good.
  const std::chrono::milliseconds room_wait = wait_for_room(*state->delta);
  ConnGuard guard = db.conn();
  const std::uint64_t seq = db.counters().delta_seq.fetch_add(1) + 1;
  KV_ASSIGN_OR_RETURN(bool appended,
                      append_when_room(*state->delta, rid, vector, seq, false, room_wait));
  std::optional<ReservationGuard> reservation;
  if (appended) {
    reservation.emplace(state, std::string(rid), seq, nullptr);
    for (const ChunkVector& c : chunks) {
      std::string key = chunk::chunk_key(rid, c.first);
      KV_ASSIGN_OR_RETURN(bool added,
                          append_when_room(*state->delta, key, c.second, seq, false, room_wait));
      if (!added) return Error::invalid_input(duplicate_reservation_reason("chunk key", key, seq));
      reservation->add_chunk_key(std::move(key));
    }
  }
  // The vector and its chunk rows land together or not at all (a savepoint:
  // the host may attach inside a transaction of its own).
  KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(guard->raw(), "attach_vector"));
  std::string ns;
  {
    KV_ASSIGN_OR_RETURN(
        db::Statement s,
        guard->prepare_cached("UPDATE memories SET embedding = ?1, embedding_generation = ?2 "
                              "WHERE rid = ?3 AND embedding IS NULL AND consolidation_status = "
                              "'active' RETURNING namespace"));
    KV_TRY(s.bind_blob(1, stored));
    KV_TRY(s.bind_int64(2, static_cast<std::int64_t>(state->generation)));
    KV_TRY(s.bind_text(3, rid));
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return false;  // the reservation is taken back
    ns = s.column_text(0);
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    KV_TRY(WritePath::put_chunk_row(*guard, rid, chunks[i].first, stored_chunks[i]));
  }
  KV_TRY(sp.release());
  if (reservation) {
    reservation->mark_committed();
    reservation->complete();
  }
  db.bump_visible_seq(ns, seq);
  return true;
}

}  // namespace korvane::replication
