// The "conflict_detect" and "conflict_resolve" handlers: conflicts filed and
// settled on a peer.
//
// A detected conflict is inserted open (an existing id is left alone). A
// resolution closes a conflict that is still open, so the first resolution
// to arrive decides the conflict's row. A "keep_a" / "keep_b" resolution
// also tombstones its loser, in the transaction that closes the conflict,
// whether or not this resolution closed it, but only a loser that is one of
// the conflict's two memories: a peer cannot remove an unrelated memory by
// naming it. Such a skip is logged as a warning; the op itself succeeds.
//
// Two peers that resolve one conflict in opposite ways therefore both lose
// both memories, on every store, whatever the order of arrival: the state
// every replica converges to. Keeping on each store what the resolution that
// reached it first kept would leave the replicas disagreeing for good. The
// resolving peer's forget of its loser (an ordinary "forget" op, naming the
// conflict) is applied like any forget.
//
// Reason and note texts are sealed on a keyed store as the conflict
// family's own writers seal them.

#include "base/log.h"
#include "base/log_targets.h"
#include "engine/conflicts/conflict_support.h"
#include "engine/engine.h"
#include "engine/lifecycle/lifecycle_steps.h"
#include "engine/replication/replication.h"

namespace korvane::replication {
namespace {

constexpr std::string_view kTarget = kLogReplication;

constexpr std::string_view kInsertConflict =
    "INSERT OR IGNORE INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
    "memory_b, entity, rel_type, detected_at, detected_by, detection_reason, hlc, origin_actor) "
    "VALUES (?1, ?2, ?3, 'open', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

constexpr std::string_view kResolve =
    "UPDATE conflicts SET status = ?1, resolved_at = ?2, resolved_by = ?3, strategy = ?4, "
    "winner_rid = ?5, resolution_note = ?6 WHERE conflict_id = ?7 AND status = 'open'";

// The two memories of conflict ?1, whatever its status.
constexpr std::string_view kConflictPair =
    "SELECT memory_a, memory_b FROM conflicts WHERE conflict_id = ?1";

Result<std::optional<std::string>> sealed_opt(const KorvaneDB& db,
                                              const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>();
  KV_ASSIGN_OR_RETURN(std::string sealed, seal_conflict_text(db, *text));
  return std::optional<std::string>(std::move(sealed));
}

}  // namespace

Status materialize_conflict_detect(KorvaneDB& db, const OplogEntry& entry) {
  const nlohmann::json& p = entry.payload;
  const std::string id = read_text(p, "conflict_id", "");
  if (id.empty()) return ok_status();
  KV_ASSIGN_OR_RETURN(std::string reason,
                      seal_conflict_text(db, read_text(p, "detection_reason", "")));
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(kInsertConflict));
  KV_TRY(s.bind_text(1, id));
  KV_TRY(s.bind_text(2, read_text(p, "conflict_type", "minor")));
  KV_TRY(s.bind_text(3, read_text(p, "priority", "medium")));
  KV_TRY(s.bind_text(4, read_text(p, "memory_a", "")));
  KV_TRY(s.bind_text(5, read_text(p, "memory_b", "")));
  KV_TRY(s.bind_text(6, read_opt_text(p, "entity")));
  KV_TRY(s.bind_text(7, read_opt_text(p, "rel_type")));
  KV_TRY(s.bind_double(8, read_number(p, "detected_at", 0.0)));
  KV_TRY(s.bind_text(9, read_text(p, "detected_by", "")));
  KV_TRY(s.bind_text(10, reason));
  KV_TRY(s.bind_blob(11, entry.hlc));
  KV_TRY(s.bind_text(12, entry.origin_actor));
  return s.run();
}

Status materialize_conflict_resolve(KorvaneDB& db, const OplogEntry& entry) {
  const nlohmann::json& p = entry.payload;
  const std::string id = read_text(p, "conflict_id", "");
  if (id.empty()) return ok_status();
  const nlohmann::json& dismissed = payload_value(p, "dismissed");
  const bool is_dismissed = dismissed.is_boolean() && dismissed.get<bool>();
  const double resolved_at = read_number(p, "resolved_at", 0.0);
  const std::string strategy = read_text(p, "strategy", "");
  const std::optional<std::string> loser = read_opt_text(p, "loser_rid");
  KV_ASSIGN_OR_RETURN(std::optional<std::string> note,
                      sealed_opt(db, read_opt_text(p, "resolution_note")));

  // The conflict closes in one transaction with the tombstone of its loser.
  // A merge's two forgets arrive as forget ops of their own.
  const bool keeps_one = (strategy == "keep_a" || strategy == "keep_b") && loser;
  bool known = false;  // the conflict is here, open or not
  bool loser_refused = false;
  bool found = false;
  std::vector<std::string> invalidated;
  {
    // Its own transaction, not the host's: see `forget_replicated`.
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(lifecycle::Tx tx, lifecycle::Tx::begin(*guard));
    {
      KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(kConflictPair));
      KV_TRY(s.bind_text(1, id));
      KV_ASSIGN_OR_RETURN(known, s.step());
      loser_refused =
          keeps_one && (!known || (*loser != s.column_text(0) && *loser != s.column_text(1)));
      s.reset();
    }
    KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(kResolve));
    KV_TRY(s.bind_text(1, is_dismissed ? "dismissed" : "resolved"));
    KV_TRY(s.bind_double(2, resolved_at));
    KV_TRY(s.bind_text(3, read_text(p, "resolved_by", "")));
    KV_TRY(s.bind_text(4, strategy));
    KV_TRY(s.bind_text(5, read_opt_text(p, "winner_rid")));
    KV_TRY(s.bind_text(6, note));
    KV_TRY(s.bind_text(7, id));
    KV_TRY(s.run());
    if (keeps_one && !loser_refused) {
      KV_ASSIGN_OR_RETURN(
          invalidated,
          materialize_forget(*guard, {{"rid", *loser}, {"updated_at", resolved_at}}, &found));
    }
    KV_TRY(tx.commit());
  }
  if (loser_refused) {
    KV_LOG(kWarn, kTarget, "replicated resolution names a loser it may not tombstone",
           {"conflict_id", id}, {"loser_rid", *loser},
           {"reason", known ? "not a memory of the conflict" : "unknown conflict"});
  }
  if (keeps_one && !loser_refused) {
    KV_TRY(withdraw_replicated_forget(db, *loser, found, invalidated));
  }
  return ok_status();
}

}  // namespace korvane::replication
