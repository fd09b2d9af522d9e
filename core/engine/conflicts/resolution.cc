// Closing conflicts: resolution with a strategy, dismissal and the burn-down.
// See engine/conflicts/conflict_store.h.
//
// Every refusal is decided before the first write, and a closing move's
// writes (the conflict row, the forgets of what it gives up with their ops,
// the "conflict_resolve" op; the merged memory too) commit in one
// transaction: a call that fails leaves the store exactly as it was, so it
// can be made again.

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/types.h"
#include "base/unix_time.h"
#include "engine/conflicts/conflict_store.h"
#include "engine/conflicts/conflict_support.h"
#include "engine/engine.h"
#include "engine/index/search_state.h"
#include "engine/lifecycle/lifecycle.h"
#include "engine/oplog/oplog.h"
#include "engine/write/record.h"
#include "engine/write/write_path.h"
#include "engine/write/write_router.h"

namespace korvane {
namespace {

constexpr std::string_view kKeepA = "keep_a";
constexpr std::string_view kKeepB = "keep_b";
constexpr std::string_view kKeepBoth = "keep_both";
constexpr std::string_view kMerge = "merge";

// The merged memory's attributes: a settled semantic fact the user chose.
constexpr double kMergeAbsentImportance = 0.5;
constexpr double kMergeHalfLifeSecs = 604800.0;
constexpr double kMergeCertainty = 0.8;

constexpr std::string_view kUpdateResolved =
    "UPDATE conflicts SET status = 'resolved', resolved_at = ?1, resolved_by = ?2, strategy = ?3, "
    "winner_rid = ?4, resolution_note = ?5 WHERE conflict_id = ?6 AND status = 'open'";
constexpr std::string_view kUpdateDismissed =
    "UPDATE conflicts SET status = 'dismissed', resolved_at = ?1, resolved_by = ?2, strategy = "
    "'keep_both', resolution_note = ?3 WHERE conflict_id = ?4 AND status = 'open'";

// The open conflict behind an id, or the refusal every closing move shares.
Result<Conflict> open_conflict(KorvaneDB& db, std::string_view id) {
  KV_ASSIGN_OR_RETURN(std::optional<Conflict> c, get_conflict(db, id));
  if (!c) return Error::not_found("conflict: " + std::string(id));
  if (c->status != "open") {
    return Error::sync("conflict " + std::string(id) + " is already " + c->status);
  }
  return std::move(*c);
}

// The larger importance of the two; an absent memory counts as 0.5 and a NaN
// loses to the other value.
double merged_importance(const std::optional<Memory>& a, const std::optional<Memory>& b) {
  const double ia = a ? a->importance : kMergeAbsentImportance;
  const double ib = b ? b->importance : kMergeAbsentImportance;
  return std::fmax(ia, ib);
}

// Records the merged text as a new memory, running `in_tx` in its
// transaction; its rid.
Result<std::string> record_merged(KorvaneDB& db, const Conflict& c, const ResolveRequest& req,
                                  InTxStep in_tx) {
  // The vector comes first: without one the merge writes nothing, rather
  // than a memory that recall could never find by meaning.
  std::vector<float> vector;
  if (req.merge_embedding) {
    vector = *req.merge_embedding;
  } else if (db.has_embedder()) {
    KV_ASSIGN_OR_RETURN(vector, db.embed(*req.new_text));
  } else {
    return Error::no_embedder();
  }
  KV_ASSIGN_OR_RETURN(std::optional<Memory> a, db.get_untracked(c.memory_a));
  KV_ASSIGN_OR_RETURN(std::optional<Memory> b, db.get_untracked(c.memory_b));
  RecordRequest r;
  r.text = *req.new_text;
  r.memory_type = "semantic";
  r.importance = merged_importance(a, b);
  r.valence = 0.0;
  r.half_life = kMergeHalfLifeSecs;
  r.metadata = {{"conflict_id", c.conflict_id}, {"merged_from", {c.memory_a, c.memory_b}}};
  r.embedding = std::move(vector);
  r.namespace_ = a ? a->namespace_ : std::string("default");
  r.certainty = kMergeCertainty;
  r.domain = "general";
  r.source = "user";
  r.in_tx = std::move(in_tx);
  return db.record(r);
}

// The refusal of a conflict another call closed first.
Error closed_meanwhile(KorvaneDB& db, std::string_view id) {
  Result<Conflict> c = open_conflict(db, id);
  if (!c.ok()) return std::move(c).error();
  return Error::sync("conflict " + std::string(id) + " was closed by another call");
}

// What one resolution writes.
struct Settlement {
  ConflictResolutionResult out;
  std::optional<std::string> loser;  // the memory a keep strategy gives up
  double resolved_at = 0.0;
  std::optional<std::string> stored_note;
  std::uint64_t generation = 0;  // the search state's, for the ops
};

// Writes a resolution in the caller's transaction: marks the conflict
// resolved, only if it is still open (of two calls resolving one conflict at
// once, from two handles or two processes, one claims it and the other
// forgets nothing), forgets `given_up` and logs "conflict_resolve". A peer
// with the conflict still open leaves those forgets to this op, so they
// commit together or not at all: closed here without the op, the conflict
// could not be resolved again and peers would keep both memories for good.
// False, with nothing written, when another call closed the conflict first.
// REQUIRES: the write connection `conn`, in a transaction that holds the
// write lock, and a registered synchronous writer.
Result<bool> write_resolution(KorvaneDB& db, db::Connection& conn, const ResolveRequest& req,
                              const Settlement& s, const std::vector<std::string>& given_up,
                              std::vector<ForgetOutcome>* forgotten) {
  {
    KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(kUpdateResolved));
    KV_TRY(st.bind_double(1, s.resolved_at));
    KV_TRY(st.bind_text(2, db.actor_id()));
    KV_TRY(st.bind_text(3, s.out.strategy));
    KV_TRY(st.bind_text(4, s.out.winner_rid));
    KV_TRY(st.bind_text(5, s.stored_note));
    KV_TRY(st.bind_text(6, s.out.conflict_id));
    KV_TRY(st.run());
    if (conn.changes() != 1) return false;
  }
  for (const std::string& rid : given_up) {
    KV_ASSIGN_OR_RETURN(ForgetOutcome f,
                        db.forget_for_conflict_in_tx(conn, rid, s.out.conflict_id, s.generation));
    forgotten->push_back(std::move(f));
  }
  const nlohmann::json payload = {{"conflict_id", s.out.conflict_id},
                                  {"loser_rid", json_or_null(s.loser)},
                                  {"new_text", json_or_null(req.new_text)},
                                  {"resolution_note", json_or_null(req.resolution_note)},
                                  {"resolved_at", s.resolved_at},
                                  {"resolved_by", db.actor_id()},
                                  {"strategy", s.out.strategy},
                                  {"winner_rid", json_or_null(s.out.winner_rid)}};
  OplogAppend row;
  row.op_type = kOpConflictResolve;
  row.target_rid = s.out.conflict_id;
  row.payload = &payload;
  row.applied_generation = s.generation;
  KV_TRY(db.log_op_in_tx(conn, row));
  return true;
}

// The memory a keep strategy keeps must still be live: keeping a forgotten
// or consolidated one would forget the only live memory of the pair. A rid
// without a memory row (the claim scan's synthetic ids) is no memory to
// check.
Status check_winner_live(KorvaneDB& db, const std::string& conflict_id, const std::string& winner) {
  KV_ASSIGN_OR_RETURN(std::optional<Memory> m, db.get_untracked(winner));
  if (!m || m->consolidation_status == "active") return ok_status();
  return Error::invalid_input("winner " + winner + " of conflict " + conflict_id + " is " +
                              m->consolidation_status + ", not active; keeping it would forget "
                              "the other memory as well");
}

}  // namespace

Result<ConflictResolutionResult> resolve_conflict(KorvaneDB& db, const ResolveRequest& req) {
  KV_ASSIGN_OR_RETURN(Conflict c, open_conflict(db, req.conflict_id));
  if (c.conflict_type == kSupersedeMergeType) {
    return Error::invalid_input(
        "conflict " + req.conflict_id +
        " is structural (supersede_merge: concurrent successors of one record) and cannot be "
        "resolved with generic keep_a/keep_b/merge strategies; use the structural supersedes "
        "resolver (v0.10)");
  }
  ConflictResolutionResult out;
  out.conflict_id = req.conflict_id;
  out.strategy = req.strategy;
  std::optional<std::string> loser;
  const bool keep_a = req.strategy == kKeepA;
  if (keep_a || req.strategy == kKeepB) {
    const std::string& own = keep_a ? c.memory_a : c.memory_b;
    const std::string& other = keep_a ? c.memory_b : c.memory_a;
    const std::string winner = req.winner_rid.value_or(own);
    // A winner outside the pair would forget a memory nobody chose.
    if (winner != c.memory_a && winner != c.memory_b) {
      return Error::invalid_input("winner_rid " + winner + " is not a memory of conflict " +
                                  req.conflict_id);
    }
    if (c.memory_a == c.memory_b) {
      return Error::invalid_input("conflict " + req.conflict_id +
                                  " names one memory on both sides; there is no other to forget");
    }
    KV_TRY(check_winner_live(db, req.conflict_id, winner));
    loser = winner == own ? other : own;
    out.winner_rid = winner;
    out.loser_tombstoned = true;
  } else if (req.strategy == kKeepBoth) {
    out.loser_tombstoned = false;
  } else if (req.strategy == kMerge) {
    if (!req.new_text) return Error::sync("merge strategy requires new_text");
    out.loser_tombstoned = true;
  } else {
    return Error::sync("unknown resolution strategy: " + req.strategy);
  }
  Settlement s;
  s.out = std::move(out);
  s.loser = loser;
  s.resolved_at = now_secs();
  if (req.resolution_note) {
    KV_ASSIGN_OR_RETURN(s.stored_note, seal_conflict_text(db, *req.resolution_note));
  }
  const bool merge = req.strategy == kMerge;
  const std::optional<SyncWriteGuard> writer = db.write_router().try_enter_sync_writer();
  if (!writer && (loser || merge)) {
    return Error::forget_deferred_during_reembed(loser.value_or(c.memory_a));
  }
  const std::shared_ptr<const SearchState> state = db.search_state();
  s.generation = state ? state->generation : 0;
  std::vector<ForgetOutcome> forgotten;
  bool claimed = false;
  if (merge) {
    // The merged memory commits with the resolution, or neither does.
    bool lost = false;
    Result<std::string> merged = record_merged(
        db, c, req, [&](KorvaneDB& engine, db::Connection& conn, const std::string& rid) -> Status {
          s.out.winner_rid = rid;
          s.out.new_memory_rid = rid;
          KV_ASSIGN_OR_RETURN(claimed, write_resolution(engine, conn, req, s,
                                                        {c.memory_a, c.memory_b}, &forgotten));
          if (claimed) return ok_status();
          lost = true;
          return Error::sync("conflict " + req.conflict_id + " was closed by another call");
        });
    if (!merged.ok() && !lost) return std::move(merged).error();
  } else {
    // A transaction of its own, as a record's: inside one the host opened on
    // the connection, the forgets would leave the index before the host's
    // own commit or rollback decided whether they happened.
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(WriteTx tx, WriteTx::begin(*guard));
    std::vector<std::string> given_up;
    if (loser) given_up.push_back(*loser);
    KV_ASSIGN_OR_RETURN(claimed, write_resolution(db, *guard, req, s, given_up, &forgotten));
    if (claimed) KV_TRY(tx.commit());
  }
  if (!claimed) return closed_meanwhile(db, req.conflict_id);
  for (const ForgetOutcome& f : forgotten) db.withdraw_forgotten(f, state);
  return std::move(s.out);
}

Status dismiss_conflict(KorvaneDB& db, std::string_view conflict_id,
                        const std::optional<std::string>& note) {
  KV_TRY(open_conflict(db, conflict_id));
  const double resolved_at = now_secs();
  std::optional<std::string> stored_note;
  if (note) {
    KV_ASSIGN_OR_RETURN(stored_note, seal_conflict_text(db, *note));
  }
  const nlohmann::json payload = {{"conflict_id", conflict_id},
                                  {"dismissed", true},
                                  {"resolution_note", json_or_null(note)},
                                  {"resolved_at", resolved_at},
                                  {"resolved_by", db.actor_id()},
                                  {"strategy", kKeepBoth}};
  const std::shared_ptr<const SearchState> state = db.search_state();
  bool dismissed = false;
  {
    // The dismissal and its op commit together, as a resolution's do.
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(WriteTx tx, WriteTx::begin(*guard));
    {
      KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(kUpdateDismissed));
      KV_TRY(s.bind_double(1, resolved_at));
      KV_TRY(s.bind_text(2, db.actor_id()));
      KV_TRY(s.bind_text(3, stored_note));
      KV_TRY(s.bind_text(4, conflict_id));
      KV_TRY(s.run());
      dismissed = guard->changes() == 1;
    }
    if (dismissed) {
      OplogAppend row;
      row.op_type = kOpConflictResolve;
      row.target_rid = std::string(conflict_id);
      row.payload = &payload;
      row.applied_generation = state ? state->generation : 0;
      KV_TRY(db.log_op_in_tx(*guard, row));
      KV_TRY(tx.commit());
    }
  }
  if (!dismissed) return closed_meanwhile(db, conflict_id);
  return ok_status();
}

// ------------------------------------------------------------ burn-down

namespace {

bool burnable_priority(std::string_view p) { return p == "low" || p == "medium"; }
bool burnable_type(std::string_view t) {
  return t == "minor" || t == "temporal" || t == "preference" || t == "consolidation";
}

void note_resolved(ConflictBurndownReport& report, const std::string& id) {
  ++report.auto_resolved;
  if (report.sample_resolved.size() < kBurndownSampleLimit) report.sample_resolved.push_back(id);
}

}  // namespace

std::string ConflictBurndownReport::to_json_text() const {
  nlohmann::ordered_json j;
  j["dry_run"] = dry_run;
  j["open_before"] = open_before;
  j["auto_resolved"] = auto_resolved;
  j["routed_to_operator"] = routed_to_operator;
  j["sample_resolved"] = sample_resolved;
  j["errors"] = errors;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<ConflictBurndownReport> auto_resolve_conflicts(KorvaneDB& db, bool dry_run) {
  ConflictFilter open;
  open.status = "open";
  KV_ASSIGN_OR_RETURN(std::vector<Conflict> conflicts,
                      get_conflicts(db, open, kBurndownListLimit));
  ConflictBurndownReport report;
  report.dry_run = dry_run;
  report.open_before = conflicts.size();
  for (const Conflict& c : conflicts) {
    if (!burnable_priority(c.priority) || !burnable_type(c.conflict_type)) {
      ++report.routed_to_operator;
      continue;
    }
    KV_ASSIGN_OR_RETURN(std::optional<Memory> a, db.get_untracked(c.memory_a));
    KV_ASSIGN_OR_RETURN(std::optional<Memory> b, db.get_untracked(c.memory_b));
    // A memory forgotten or consolidated since the conflict was filed is no
    // candidate to keep, and the newer-wins rule would keep it.
    if (!a || !b || a->consolidation_status != "active" ||
        b->consolidation_status != "active") {
      ++report.routed_to_operator;
      continue;
    }
    // The newer memory wins; a tie goes to memory_a.
    const bool a_wins = a->created_at >= b->created_at;
    if (dry_run) {
      note_resolved(report, c.conflict_id);
      continue;
    }
    ResolveRequest req;
    req.conflict_id = c.conflict_id;
    req.strategy = std::string(a_wins ? kKeepA : kKeepB);
    req.winner_rid = a_wins ? c.memory_a : c.memory_b;
    req.resolution_note = std::string(kBurndownNote);
    auto resolved = resolve_conflict(db, req);
    if (resolved.ok()) {
      note_resolved(report, c.conflict_id);
    } else {
      report.errors.push_back(c.conflict_id + ": " + resolved.error().message());
    }
  }
  KV_LOG(kInfo, kConflictAuditTarget, "conflict burn-down complete",
         {"open_before", report.open_before}, {"auto_resolved", report.auto_resolved},
         {"routed_to_operator", report.routed_to_operator}, {"errors", report.errors.size()});
  return report;
}

}  // namespace korvane
