// The trigger handlers: "trigger_fire" inserts a peer's proactive trigger,
// and one handler serves the four moves ("trigger_deliver", "trigger_ack",
// "trigger_act", "trigger_dismiss"). A move is allowed only from the
// statuses that precede it (pending -> delivered -> acknowledged -> acted,
// dismissed from any of the first three), so moves that arrive late, twice
// or out of order never move a trigger backwards: an acknowledgement that
// overtakes its delivery changes nothing, and the delivery that follows
// still lands. The move handler reads the time key, not the op type, to
// decide the move.
//
// Trigger rows are read by the cognition loop from the store; no in-memory
// structure is touched.

#include "engine/cognition/triggers.h"
#include "engine/engine.h"
#include "engine/lifecycle/lifecycle_steps.h"
#include "engine/replication/replication.h"

namespace korvane::replication {
namespace {

constexpr std::string_view kInsertTrigger =
    "INSERT OR IGNORE INTO trigger_log (trigger_id, trigger_type, urgency, status, reason, "
    "suggested_action, source_rids, context, created_at, expires_at, cooldown_key, hlc, "
    "origin_actor) VALUES (?1, ?2, ?3, 'pending', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

struct Move {
  std::string_view key;
  std::string_view sql;
};

// In precedence order: the first key of the payload holding a number wins.
constexpr Move kMoves[] = {
    {"dismissed_at",
     "UPDATE trigger_log SET status = 'dismissed', acted_at = ?1 WHERE trigger_id = ?2 AND "
     "status IN ('pending', 'delivered', 'acknowledged')"},
    {"acted_at",
     "UPDATE trigger_log SET status = 'acted', acted_at = ?1 WHERE trigger_id = ?2 AND status "
     "IN ('delivered', 'acknowledged')"},
    {"acknowledged_at",
     "UPDATE trigger_log SET status = 'acknowledged', acknowledged_at = ?1 WHERE trigger_id = "
     "?2 AND status = 'delivered'"},
    {"delivered_at",
     "UPDATE trigger_log SET status = 'delivered', delivered_at = ?1 WHERE trigger_id = ?2 AND "
     "status = 'pending'"},
};

}  // namespace

Status materialize_trigger_fire(KorvaneDB& db, const OplogEntry& entry) {
  const nlohmann::json& p = entry.payload;
  const std::string id = read_text(p, "trigger_id", "");
  if (id.empty()) return ok_status();
  // A keyed store keeps trigger reasons sealed like memory texts, and the
  // memory texts a context quotes out, whichever store raised the trigger.
  KV_ASSIGN_OR_RETURN(std::string reason, lifecycle::seal_text(db, read_text(p, "reason", "")));
  std::string context = read_json_text(p, "context", "{}");
  if (db.is_encrypted()) {
    nlohmann::json quoted = payload_value(p, "context");
    cognition::drop_quoted_texts(db, quoted);
    if (quoted.is_object()) context = compact_json(quoted);
  }
  ConnGuard guard = db.conn();
  db::Connection& c = *guard;
  {
    KV_ASSIGN_OR_RETURN(db::Statement s, c.prepare_cached(kInsertTrigger));
    KV_TRY(s.bind_text(1, id));
    KV_TRY(s.bind_text(2, read_text(p, "trigger_type", "")));
    KV_TRY(s.bind_double(3, read_number(p, "urgency", 0.0)));
    KV_TRY(s.bind_text(4, reason));
    KV_TRY(s.bind_text(5, read_text(p, "suggested_action", "")));
    KV_TRY(s.bind_text(6, read_json_text(p, "source_rids", "[]")));
    KV_TRY(s.bind_text(7, context));
    // The fire payload carries no creation time of its own; the operation's
    // time is when the trigger was raised (0.0 would date it to 1970).
    KV_TRY(s.bind_double(8, read_number(p, "created_at", entry.timestamp)));
    KV_TRY(s.bind_double(9, read_opt_number(p, "expires_at")));
    KV_TRY(s.bind_text(10, read_text(p, "cooldown_key", "")));
    KV_TRY(s.bind_blob(11, entry.hlc));
    KV_TRY(s.bind_text(12, entry.origin_actor));
    KV_TRY(s.run());
  }
  for (const std::string& rid : read_string_elements(p, "source_rids")) {
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        c.prepare_cached("INSERT OR IGNORE INTO trigger_source_rids "
                                         "(trigger_id, rid) VALUES (?1, ?2)"));
    KV_TRY(s.bind_text(1, id));
    KV_TRY(s.bind_text(2, rid));
    KV_TRY(s.run());
  }
  return ok_status();
}

Status materialize_trigger_move(KorvaneDB& db, const OplogEntry& entry) {
  const nlohmann::json& p = entry.payload;
  const std::string id = read_text(p, "trigger_id", "");
  if (id.empty()) return ok_status();
  for (const Move& m : kMoves) {
    const std::optional<double> at = read_opt_number(p, m.key);
    if (!at) continue;
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(m.sql));
    KV_TRY(s.bind_double(1, *at));
    KV_TRY(s.bind_text(2, id));
    return s.run();
  }
  return ok_status();
}

}  // namespace korvane::replication
