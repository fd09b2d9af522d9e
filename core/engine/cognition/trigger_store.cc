// Trigger records: cooldown and expiry, persistence with its "trigger_fire"
// op-log row, the expiry sweep, the readers, the lifecycle moves and pruning.
// See engine/cognition/triggers.h.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/hlc.h"
#include "base/id.h"
#include "base/strict_columns.h"
#include "base/types.h"
#include "base/unix_time.h"
#include "base/unicode_text.h"
#include "engine/cognition/triggers.h"
#include "engine/engine.h"
#include "engine/store/savepoint.h"
#include "engine/lifecycle/lifecycle_steps.h"

namespace korvane::cognition {
namespace {

constexpr double kDay = 86400.0;
// Counted in decoded characters, not bytes. The ellipsis that marks a cut comes on top of this.
constexpr std::size_t kSnippetChars = 120;
constexpr std::string_view kGossipType = "gossip_expand_category";

// Context keys that quote memory texts; kept out of the stored row on an
// encrypted store (the row still names the memories by rid).
constexpr std::string_view kTextContextKeys[] = {
    "text", "text_a", "text_b", "snippet_a", "snippet_b", "description", "last_session_summary",
};

// Every new row starts as 'pending'. The twelve placeholders are bound by position in
// persist_trigger, so a change to the column order here must be matched there.
constexpr std::string_view kInsertTrigger =
    "INSERT INTO trigger_log (trigger_id, trigger_type, urgency, status, reason, "
    "suggested_action, source_rids, context, created_at, expires_at, cooldown_key, hlc, "
    "origin_actor) VALUES (?1, ?2, ?3, 'pending', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

// parse_persisted_trigger reads these columns by index, 0 for trigger_id up to 12 for expires_at,
// so the two must change together. The trailing space lets a WHERE or ORDER BY clause be appended
// directly.
constexpr std::string_view kTriggerColumns =
    "SELECT trigger_id, trigger_type, urgency, status, reason, suggested_action, source_rids, "
    "context, created_at, delivered_at, acknowledged_at, acted_at, expires_at FROM trigger_log ";

// A pending trigger is stale in two cases: it is a conflict escalation while ?2 says escalation is
// not justified, or it names source memories and none of them is active any more. A trigger
// without source rows cannot become stale by the second test, hence the EXISTS. The flag is ?2
// because the counting query uses ?1 for the time.
constexpr std::string_view kStaleCondition =
    "t.status = 'pending' AND ((t.trigger_type = 'conflict_escalation' AND ?2 = 0) OR "
    "(EXISTS (SELECT 1 FROM trigger_source_rids tsr WHERE tsr.trigger_id = t.trigger_id) AND "
    "NOT EXISTS (SELECT 1 FROM trigger_source_rids tsr JOIN memories m ON m.rid = tsr.rid "
    "WHERE tsr.trigger_id = t.trigger_id AND m.consolidation_status = 'active')))";

// Stops at zero, since an unsigned difference below zero would wrap to a huge count.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

Result<std::optional<double>> opt_f64(const db::Statement& s, int col) {
  if (s.column_is_null(col)) return std::optional<double>();
  KV_ASSIGN_OR_RETURN(double v, db::strict_f64(s, col));
  return std::optional<double>(v);
}

Result<PersistedTrigger> parse_persisted_trigger(const KorvaneDB& db, const db::Statement& s) {
  PersistedTrigger t;
  KV_ASSIGN_OR_RETURN(t.trigger_id, db::strict_text(s, 0));
  KV_ASSIGN_OR_RETURN(t.trigger_type, db::strict_text(s, 1));
  KV_ASSIGN_OR_RETURN(t.urgency, db::strict_f64(s, 2));
  KV_ASSIGN_OR_RETURN(t.status, db::strict_text(s, 3));
  KV_ASSIGN_OR_RETURN(std::string reason, db::strict_text(s, 4));
  auto opened = lifecycle::open_text(db, reason);
  // If the reason cannot be opened, the stored text is returned as it is, so one unreadable row
  // does not fail the whole listing.
  t.reason = opened.ok() ? std::move(opened).value() : reason;
  KV_ASSIGN_OR_RETURN(t.suggested_action, db::strict_text(s, 5));
  KV_ASSIGN_OR_RETURN(std::string rids, db::strict_text(s, 6));
  KV_ASSIGN_OR_RETURN(std::string context, db::strict_text(s, 7));
  KV_ASSIGN_OR_RETURN(t.created_at, db::strict_f64(s, 8));
  KV_ASSIGN_OR_RETURN(t.delivered_at, opt_f64(s, 9));
  KV_ASSIGN_OR_RETURN(t.acknowledged_at, opt_f64(s, 10));
  KV_ASSIGN_OR_RETURN(t.acted_at, opt_f64(s, 11));
  KV_ASSIGN_OR_RETURN(t.expires_at, opt_f64(s, 12));
  // Unreadable JSON degrades to empty rather than failing the listing.
  nlohmann::json parsed_rids = nlohmann::json::parse(rids, nullptr, false);
  if (parsed_rids.is_array()) {
    // One entry that is not a string empties the whole list, so a caller gets either the complete
    // set of rids or none.
    for (const auto& r : parsed_rids) {
      if (!r.is_string()) {
        t.source_rids.clear();
        break;
      }
      t.source_rids.push_back(r.get<std::string>());
    }
  }
  nlohmann::json parsed_context = nlohmann::json::parse(context, nullptr, false);
  // Only text that fails to parse becomes an empty object. Valid JSON of another kind, such as an
  // array, is passed on unchanged, so readers of context must check its type.
  t.context = parsed_context.is_discarded() ? nlohmann::json::object() : parsed_context;
  return t;
}

// The where fragment must number its placeholders to match: with a type, ?1 is the type and ?2 the
// limit; without one, ?1 is the limit.
Result<std::vector<PersistedTrigger>> read_triggers(KorvaneDB& db, std::string_view where,
                                                    const std::optional<std::string>& type,
                                                    std::uint64_t limit) {
  std::vector<PersistedTrigger> out;
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached(std::string(kTriggerColumns) + std::string(where)));
  int limit_index = 1;
  if (type) {
    KV_TRY(s.bind_text(1, *type));
    limit_index = 2;
  }
  // Larger limits are capped before the cast, because they would turn negative and SQLite reads a
  // negative LIMIT as no limit.
  KV_TRY(s.bind_int64(limit_index, static_cast<std::int64_t>(
                                       std::min<std::uint64_t>(limit, INT64_MAX))));
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    KV_ASSIGN_OR_RETURN(PersistedTrigger t, parse_persisted_trigger(db, s));
    out.push_back(std::move(t));
  }
  return out;
}

// One guarded status move, then its op-log row.
Result<bool> move_trigger(KorvaneDB& db, std::string_view trigger_id, std::string_view update,
                          std::string_view op_type, std::string_view time_key) {
  const double now = now_secs();
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(update));
    KV_TRY(s.bind_double(1, now));
    KV_TRY(s.bind_text(2, trigger_id));
    KV_TRY(s.run());
    if (guard->changes() == 0) return false;
  }
  nlohmann::json payload = {{std::string(time_key), now}, {"trigger_id", trigger_id}};
  KV_TRY(db.log_op(op_type, std::string(trigger_id), payload, std::nullopt));
  return true;
}

// When a time is given it is bound as ?1, so sql must then have that placeholder. Used for plain
// counts and for "COUNT(*) > 0" queries, which give 0 or 1.
Result<std::uint64_t> count(db::Connection& conn, std::string_view sql,
                            std::optional<double> now = std::nullopt) {
  KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare_cached(sql));
  if (now) KV_TRY(s.bind_double(1, *now));
  KV_TRY(s.step_row());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(s.column_int64(0), 0));
}

}  // namespace

// How long an earlier pending or delivered trigger with the same key blocks a new one. Types
// without a case of their own get the same three days as a decay review.
double trigger_cooldown_secs(std::string_view trigger_type) {
  switch (trigger_type_from_str(trigger_type)) {
    case TriggerType::kConsolidationReady: return kDay;
    case TriggerType::kConflictEscalation: return 2 * kDay;
    case TriggerType::kTemporalDrift: return 14 * kDay;
    case TriggerType::kRedundancy: return kDay;
    case TriggerType::kRelationshipInsight:
    case TriggerType::kValenceTrend:
    case TriggerType::kEntityAnomaly:
    case TriggerType::kPatternDiscovered: return 7 * kDay;
    case TriggerType::kDecayReview: break;
  }
  return 3 * kDay;
}

// How long after creation a trigger that is still pending may be swept to expired. This is
// separate from the cooldown: a consolidation trigger blocks repeats for one day but lives for
// three.
double trigger_expiry_secs(std::string_view trigger_type) {
  switch (trigger_type_from_str(trigger_type)) {
    case TriggerType::kConflictEscalation: return 14 * kDay;
    case TriggerType::kConsolidationReady: return 3 * kDay;
    default: return 7 * kDay;
  }
}

// Two triggers with equal keys count as the same proposal. The rids are sorted first, so a
// decay_review over b and a gives "decay_review:a,b" whichever order the detector listed them in.
// Without source memories the type alone is the key, so one such trigger blocks every other of its
// type during the cooldown.
std::string build_cooldown_key(const Trigger& t) {
  if (t.trigger_type == kGossipType) {
    // A gossip trigger is keyed by its category, whatever memories it cites. If the name is
    // missing or not a string, it falls through to the key built from the rids.
    auto name = t.context.find("category_name");
    if (name != t.context.end() && name->is_string()) {
      return "gossip_" + name->get<std::string>();
    }
  }
  if (t.source_rids.empty()) return t.trigger_type;
  std::vector<std::string> rids = t.source_rids;
  std::sort(rids.begin(), rids.end());
  std::string key = t.trigger_type + ":";
  for (std::size_t i = 0; i < rids.size(); ++i) {
    if (i) key += ',';
    key += rids[i];
  }
  return key;
}

// Steps through the text one decoded character at a time so that the cut cannot split a UTF-8
// sequence. A text of exactly 120 characters comes back whole; one of 121 is cut to 120 plus the
// ellipsis.
std::string snippet_for_trigger(std::string_view text) {
  std::size_t pos = 0, chars = 0;
  while (pos < text.size() && chars < kSnippetChars) {
    pos = decode_at(text, pos).end;
    ++chars;
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "\u2026";
}

void sort_by_urgency(std::vector<Trigger>& triggers) {
  // IEEE total order: NaNs of either sign sit at the ends, never in between.
  auto key = [](double d) {
    std::int64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    // For a negative number the arithmetic shift gives all ones, and shifting that right once as
    // unsigned leaves a mask of every bit but the sign. The XOR then reverses the order of the
    // negatives, so -2.0 sorts below -1.0. For positive numbers the mask is zero and the bits stay
    // as they are.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  // A plain comparison of doubles is not a valid sort order once a NaN is present. The sort is
  // stable and descending: equal urgencies keep the order in which they were proposed, and a
  // positive NaN comes first.
  std::stable_sort(triggers.begin(), triggers.end(), [&](const Trigger& a, const Trigger& b) {
    return key(a.urgency) > key(b.urgency);
  });
}

// Does nothing on an unencrypted store or for a context that is not an object. Elsewhere the
// top-level keys in the list are erased, and a key that is absent is no error.
void drop_quoted_texts(const KorvaneDB& db, nlohmann::json& context) {
  if (!db.is_encrypted() || !context.is_object()) return;
  for (std::string_view k : kTextContextKeys) context.erase(std::string(k));
}

// Returns the new id, or nullopt when an earlier trigger with the same key is still in its
// cooldown; that is a normal outcome and writes nothing. The caller passes now so that a whole
// batch shares one creation time.
Result<std::optional<std::string>> persist_trigger(KorvaneDB& db, const Trigger& t, double now) {
  const std::string key = build_cooldown_key(t);
  const std::string id = new_id();
  const double expires_at = now + trigger_expiry_secs(t.trigger_type);

  nlohmann::json context = t.context.is_object() ? t.context : nlohmann::json::object();
  drop_quoted_texts(db, context);
  std::string rids_json, context_json;
  // dump() throws on strings that are not valid UTF-8. The exception becomes an Error here, before
  // the connection is taken or anything is written.
  try {
    rids_json = nlohmann::json(t.source_rids).dump();
    context_json = context.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error::serialization(e.what());
  }
  KV_ASSIGN_OR_RETURN(std::string stored_reason, lifecycle::seal_text(db, t.reason));
  {
    // The cooldown look and the insert are one step: two think passes at
    // once (threads of one handle, or two processes) would otherwise both
    // find no trigger and both store one.
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(guard->raw(), "persist_trigger"));
    {
      KV_ASSIGN_OR_RETURN(db::Statement s,
                          guard->prepare_cached(
                              "SELECT COUNT(*) > 0 FROM trigger_log WHERE cooldown_key = ?1 AND "
                              "status IN ('pending', 'delivered') AND created_at > ?2"));
      KV_TRY(s.bind_text(1, key));
      KV_TRY(s.bind_double(2, now - trigger_cooldown_secs(t.trigger_type)));
      KV_TRY(s.step_row());
      if (s.column_int64(0) != 0) return std::optional<std::string>();
    }
    KV_ASSIGN_OR_RETURN(const Hlc ticked, db.tick_hlc_on(*guard));
    const HlcBytes hlc = ticked.encode();
    KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(kInsertTrigger));
    KV_TRY(s.bind_text(1, id));
    KV_TRY(s.bind_text(2, t.trigger_type));
    KV_TRY(s.bind_double(3, t.urgency));
    KV_TRY(s.bind_text(4, stored_reason));
    KV_TRY(s.bind_text(5, t.suggested_action));
    KV_TRY(s.bind_text(6, rids_json));
    KV_TRY(s.bind_text(7, context_json));
    KV_TRY(s.bind_double(8, now));
    KV_TRY(s.bind_double(9, expires_at));
    KV_TRY(s.bind_text(10, key));
    KV_TRY(s.bind_blob(11, hlc.data(), hlc.size()));
    KV_TRY(s.bind_text(12, db.actor_id()));
    KV_TRY(s.run());
    KV_ASSIGN_OR_RETURN(db::Statement link,
                        guard->prepare_cached("INSERT OR IGNORE INTO trigger_source_rids "
                                              "(trigger_id, rid) VALUES (?1, ?2)"));
    // The rids are also kept as rows so that the stale check can join them to memories; the JSON
    // column serves the readers. OR IGNORE lets a rid listed twice pass, and the reset is needed
    // because SQLite refuses to bind a statement that is still in use.
    for (const std::string& rid : t.source_rids) {
      KV_TRY(link.bind_text(1, id));
      KV_TRY(link.bind_text(2, rid));
      KV_TRY(link.run());
      link.reset();
    }
    // Reached once the trigger and its links are all in. A failure above returns with the
    // savepoint still unreleased.
    KV_TRY(sp.release());
  }
  // The op-log payload is sealed as a whole on an encrypted store.
  const nlohmann::json payload = {
      {"context", context},         {"cooldown_key", key},
      {"expires_at", expires_at},   {"reason", t.reason},
      {"source_rids", t.source_rids}, {"suggested_action", t.suggested_action},
      {"trigger_id", id},           {"trigger_type", t.trigger_type},
      {"urgency", t.urgency}};
  KV_TRY(db.log_op("trigger_fire", id, payload, std::nullopt));
  return std::optional<std::string>(id);
}

Result<std::vector<Trigger>> filter_and_persist_triggers(KorvaneDB& db,
                                                         const std::vector<Trigger>& triggers,
                                                         double now) {
  std::vector<Trigger> stored;
  for (const Trigger& t : triggers) {
    // Two triggers with the same key in one batch store once: the first row is created at now,
    // which is later than now minus the cooldown, so it blocks the second. The result holds the
    // stored ones in input order. An error ends the batch, and each trigger has its own savepoint.
    KV_ASSIGN_OR_RETURN(std::optional<std::string> id, persist_trigger(db, t, now));
    if (id) stored.push_back(t);
  }
  return stored;
}

// Touches pending rows alone, so a delivered trigger does not expire here. A row without an expiry
// is kept, and so is one that expires exactly at now. No op-log row is written for the sweep.
Result<std::uint64_t> expire_triggers(KorvaneDB& db, double now) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached("UPDATE trigger_log SET status = 'expired' WHERE "
                                            "status = 'pending' AND expires_at IS NOT NULL AND "
                                            "expires_at < ?1"));
  KV_TRY(s.bind_double(1, now));
  KV_TRY(s.run());
  return static_cast<std::uint64_t>(guard->changes());
}

Result<std::vector<PersistedTrigger>> get_pending_triggers(KorvaneDB& db, std::uint64_t limit) {
  return read_triggers(db, "WHERE status = 'pending' ORDER BY urgency DESC LIMIT ?1", std::nullopt,
                       limit);
}

Result<std::vector<PersistedTrigger>> get_trigger_history(
    KorvaneDB& db, const std::optional<std::string>& trigger_type, std::uint64_t limit) {
  if (trigger_type) {
    return read_triggers(db, "WHERE trigger_type = ?1 ORDER BY created_at DESC LIMIT ?2",
                         trigger_type, limit);
  }
  return read_triggers(db, "ORDER BY created_at DESC LIMIT ?1", std::nullopt, limit);
}

Result<bool> deliver_trigger(KorvaneDB& db, std::string_view trigger_id) {
  return move_trigger(db, trigger_id,
                      "UPDATE trigger_log SET status = 'delivered', delivered_at = ?1 WHERE "
                      "trigger_id = ?2 AND status = 'pending'",
                      "trigger_deliver", "delivered_at");
}

Result<bool> acknowledge_trigger(KorvaneDB& db, std::string_view trigger_id) {
  return move_trigger(db, trigger_id,
                      "UPDATE trigger_log SET status = 'acknowledged', acknowledged_at = ?1 "
                      "WHERE trigger_id = ?2 AND status = 'delivered'",
                      "trigger_ack", "acknowledged_at");
}

Result<bool> act_on_trigger(KorvaneDB& db, std::string_view trigger_id) {
  // Acting is allowed straight from 'delivered', so acknowledging first is optional. A pending
  // trigger has to be delivered before it can be acted on.
  return move_trigger(db, trigger_id,
                      "UPDATE trigger_log SET status = 'acted', acted_at = ?1 WHERE trigger_id = "
                      "?2 AND status IN ('delivered', 'acknowledged')",
                      "trigger_act", "acted_at");
}

Result<bool> dismiss_trigger(KorvaneDB& db, std::string_view trigger_id) {
  // Works from any of the three open statuses. The time goes into the acted_at column, while the
  // op-log payload calls it dismissed_at.
  return move_trigger(db, trigger_id,
                      "UPDATE trigger_log SET status = 'dismissed', acted_at = ?1 WHERE "
                      "trigger_id = ?2 AND status IN ('pending', 'delivered', 'acknowledged')",
                      "trigger_dismiss", "dismissed_at");
}

// Removes pending triggers in three steps: overdue, then stale, then the surplus over max_pending.
// With 10 pending, 2 overdue, 3 stale and a cap of 4, 5 remain, 1 goes over the cap and 4 are
// left. A dry run works out the same numbers from the counts and changes nothing.
Result<TriggerPruneReport> prune_triggers(KorvaneDB& db, bool dry_run, std::uint64_t max_pending) {
  TriggerPruneReport r;
  r.dry_run = dry_run;
  ConnGuard guard = db.conn();
  db::Connection& conn = *guard;
  // A real prune counts and expires in one transaction: the cap's share is
  // worked out from the counts, and a trigger another process moved in
  // between would otherwise leave live ones expired past the cap.
  std::optional<SavepointGuard> sp;
  if (!dry_run) {
    KV_ASSIGN_OR_RETURN(SavepointGuard opened, SavepointGuard::open(conn.raw(), "trigger_prune"));
    sp.emplace(std::move(opened));
  }
  // Taken once and bound in the counts and the overdue update alike, so a trigger cannot become
  // overdue between being counted and being expired.
  const double now = now_secs();
  KV_ASSIGN_OR_RETURN(r.pending_before,
                      count(conn, "SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'"));
  constexpr std::string_view kOverdue =
      "status = 'pending' AND expires_at IS NOT NULL AND expires_at < ?1";
  KV_ASSIGN_OR_RETURN(r.expired_overdue,
                      count(conn, "SELECT COUNT(*) FROM trigger_log WHERE " + std::string(kOverdue),
                            now));
  KV_ASSIGN_OR_RETURN(std::uint64_t open,
                      count(conn, "SELECT COUNT(*) FROM conflicts WHERE status = 'open'"));
  KV_ASSIGN_OR_RETURN(std::uint64_t critical_aging,
                      count(conn,
                            "SELECT COUNT(*) > 0 FROM conflicts WHERE status = 'open' AND "
                            "priority = 'critical' AND detected_at < ?1",
                            now - kCriticalAgingSecs));
  // Escalations stay worth showing while enough conflicts are open, or while at least one critical
  // conflict has been open longer than the aging limit. Otherwise every pending escalation counts
  // as stale.
  const bool justified =
      open >= static_cast<std::uint64_t>(kEscalationOpenCount) || critical_aging != 0;
  {
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        conn.prepare_cached("SELECT COUNT(*) FROM trigger_log t WHERE NOT "
                                            "(t.expires_at IS NOT NULL AND t.expires_at < ?1) "
                                            "AND " + std::string(kStaleCondition)));
    KV_TRY(s.bind_double(1, now));
    KV_TRY(s.bind_int64(2, justified ? 1 : 0));
    KV_TRY(s.step_row());
    r.expired_stale = static_cast<std::uint64_t>(std::max<std::int64_t>(s.column_int64(0), 0));
  }
  const std::uint64_t remaining = sat_sub(sat_sub(r.pending_before, r.expired_overdue),
                                          r.expired_stale);
  r.expired_over_cap = sat_sub(remaining, max_pending);
  if (dry_run) {
    r.pending_after = sat_sub(remaining, r.expired_over_cap);
    return r;
  }
  {
    // The overdue rows must go first: the stale update matches pending rows only, so each row is
    // expired under the heading it was counted in.
    KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare_cached("UPDATE trigger_log SET status = "
                                                             "'expired' WHERE " +
                                                             std::string(kOverdue)));
    KV_TRY(s.bind_double(1, now));
    KV_TRY(s.run());
  }
  {
    // Only ?2 (the justified flag) is used: the overdue rows are expired now.
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        conn.prepare_cached("UPDATE trigger_log SET status = 'expired' WHERE "
                                            "trigger_id IN (SELECT t.trigger_id FROM trigger_log "
                                            "t WHERE " + std::string(kStaleCondition) + ")"));
    KV_TRY(s.bind_int64(2, justified ? 1 : 0));
    KV_TRY(s.run());
  }
  // Gives up the least urgent triggers first and, among equals, the oldest. It has to run after
  // the two updates above, or its LIMIT would be spent on rows that are overdue or stale anyway.
  if (remaining > max_pending) {
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        conn.prepare_cached("UPDATE trigger_log SET status = 'expired' WHERE "
                                            "trigger_id IN (SELECT trigger_id FROM trigger_log "
                                            "WHERE status = 'pending' ORDER BY urgency ASC, "
                                            "created_at ASC LIMIT ?1)"));
    KV_TRY(s.bind_int64(1, static_cast<std::int64_t>(
                               std::min<std::uint64_t>(r.expired_over_cap, INT64_MAX))));
    KV_TRY(s.run());
  }
  // Read back from the table, whereas a dry run reports the computed figure. The savepoint is
  // certain to be set below, because a dry run has already returned.
  KV_ASSIGN_OR_RETURN(r.pending_after,
                      count(conn, "SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'"));
  KV_TRY(sp->release());
  return r;
}

std::string TriggerPruneReport::to_json_text() const {
  // ordered_json keeps the keys in the order they are added here; the plain json type would sort
  // them by name.
  nlohmann::ordered_json j;
  j["dry_run"] = dry_run;
  j["pending_before"] = pending_before;
  j["expired_overdue"] = expired_overdue;
  j["expired_stale"] = expired_stale;
  j["expired_over_cap"] = expired_over_cap;
  j["pending_after"] = pending_after;
  return j.dump();
}

}  // namespace korvane::cognition
