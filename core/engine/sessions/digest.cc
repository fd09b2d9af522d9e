// The session-start digest. See engine/sessions/digest.h.

#include "engine/sessions/digest.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/strict_columns.h"
#include "base/types.h"
#include "base/unicode_text.h"
#include "engine/cognition/maintenance.h"
#include "engine/cognition/triggers.h"
#include "engine/conflicts/conflict_store.h"
#include "engine/engine.h"
#include "engine/lifecycle/lifecycle_steps.h"

namespace korvane {
namespace {

// Refers to the outer table by its full name, so a query that appends this must select from
// `memories` without an alias. One active, selected supersedes link is enough to drop a record;
// rejected, retracted or broken links do not count.
constexpr std::string_view kSupersededFilter =
    " AND NOT EXISTS (SELECT 1 FROM record_links l WHERE l.target_rid = memories.rid AND "
    "l.link_type = 'supersedes' AND l.status = 'active' AND l.selection_state = 'selected')";

// EXISTS instead of a join keeps a trigger with three source records in the namespace as one row
// and one count. The outer query must alias trigger_log as `t` and bind the namespace at ?1.
constexpr std::string_view kTriggerInNamespace =
    "EXISTS (SELECT 1 FROM trigger_source_rids tsr JOIN memories m ON m.rid = tsr.rid WHERE "
    "tsr.trigger_id = t.trigger_id AND m.namespace = ?1)";

// Only the namespace of memory_a decides where a conflict belongs. The listing and the count both
// splice in this same text, so they agree on which conflicts they cover.
constexpr std::string_view kConflictInNamespace =
    " c.status = 'open' AND EXISTS (SELECT 1 FROM memories m WHERE m.rid = c.memory_a AND "
    "m.namespace = ?1)";

// SQLite reads a negative LIMIT as no limit, so a plain cast of UINT64_MAX, which gives -1, would
// turn the largest cap into none. The clamp keeps the value at INT64_MAX or below.
std::int64_t sql_limit(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX));
}

// JSON has no NaN or infinity, so such a value is put into the tree as null.
nlohmann::ordered_json num(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

// Works in two passes under one guard: the scan collects the ranked rows, then two prepared probes
// mark each entry in place, so the ranking order is kept.
Result<std::vector<DigestEntry>> top_decisions(KorvaneDB& db, const SessionDigestConfig& config) {
  // When this is false, superseded records stay in the list and the second pass labels them with
  // their successor instead.
  const bool filter = db.status_read_policy() && !config.include_superseded;
  std::string sql =
      "SELECT rid, text, importance, created_at, namespace FROM memories WHERE "
      "consolidation_status = 'active' AND importance >= 0.7";
  // ?2 exists in the statement only when a namespace is set, so the bind below sits under the same
  // condition; binding a parameter the statement lacks is an error.
  if (config.ns) sql += " AND namespace = ?2";
  if (filter) sql += kSupersededFilter;
  // The filters run before LIMIT, so dropped records use up no places: with a cap of 8 and three
  // superseded records at the top, the next eight still come back. Equal importance puts the newer
  // record first.
  sql += " ORDER BY importance DESC, created_at DESC LIMIT ?1";

  std::vector<DigestEntry> out;
  ConnGuard guard = db.conn();
  {
    KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(sql));
    KV_TRY(s.bind_int64(1, sql_limit(config.max_decisions)));
    if (config.ns) KV_TRY(s.bind_text(2, *config.ns));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      DigestEntry e;
      KV_ASSIGN_OR_RETURN(e.rid, db::strict_text(s, 0));
      KV_ASSIGN_OR_RETURN(std::string stored, db::strict_text(s, 1));
      KV_ASSIGN_OR_RETURN(e.importance, db::strict_f64(s, 2));
      KV_ASSIGN_OR_RETURN(e.created_at, db::strict_f64(s, 3));
      KV_ASSIGN_OR_RETURN(e.namespace_, db::strict_text(s, 4));
      // A text that does not open is cut from its stored form.
      auto opened = lifecycle::open_text(db, stored);
      e.snippet = first_chars(opened.ok() ? *opened : stored, config.snippet_chars);
      out.push_back(std::move(e));
    }
  }
  // Either side of an open conflict makes a record disputed, while the namespace listing of
  // conflicts looks at memory_a alone.
  KV_ASSIGN_OR_RETURN(db::Statement disputed,
                      guard->prepare_cached("SELECT EXISTS(SELECT 1 FROM conflicts WHERE status = "
                                            "'open' AND (memory_a = ?1 OR memory_b = ?1))"));
  KV_ASSIGN_OR_RETURN(db::Statement successor,
                      guard->prepare_cached("SELECT source_rid FROM record_links WHERE target_rid "
                                            "= ?1 AND link_type = 'supersedes' AND status = "
                                            "'active' AND selection_state = 'selected' LIMIT 1"));
  for (DigestEntry& e : out) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // has to come before the bind on each round.
    disputed.reset();
    KV_TRY(disputed.bind_text(1, e.rid));
    // SELECT EXISTS yields exactly one row holding 0 or 1, so there is no empty case to handle
    // here.
    KV_TRY(disputed.step_row());
    e.disputed = disputed.column_int64(0) != 0;
    // With the filter on, the scan has already left out records that have such a successor, so the
    // probe could find nothing and is skipped.
    if (!filter) {
      successor.reset();
      KV_TRY(successor.bind_text(1, e.rid));
      KV_ASSIGN_OR_RETURN(bool row, successor.step());
      if (row) {
        KV_ASSIGN_OR_RETURN(std::string by, db::strict_text(successor, 0));
        e.superseded_by = std::move(by);
      }
    }
    e.superseded = e.superseded_by.has_value();
  }
  return out;
}

// Fills a capped list and an uncapped total: with 12 open conflicts and a cap of 5, the list has 5
// entries and the count is 12. REQUIRES: config.ns set, since it is dereferenced without a check.
Status namespace_conflicts(KorvaneDB& db, const SessionDigestConfig& config, SessionDigest& d) {
  ConnGuard guard = db.conn();
  {
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        guard->prepare_cached("SELECT c.conflict_id, c.conflict_type, c.priority, "
                                              "c.memory_a, c.memory_b FROM conflicts c WHERE" +
                                              std::string(kConflictInNamespace) +
                                              " ORDER BY c.detected_at DESC LIMIT ?2"));
    KV_TRY(s.bind_text(1, *config.ns));
    KV_TRY(s.bind_int64(2, sql_limit(config.max_conflicts)));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      DigestConflict c;
      KV_ASSIGN_OR_RETURN(c.conflict_id, db::strict_text(s, 0));
      KV_ASSIGN_OR_RETURN(c.conflict_type, db::strict_text(s, 1));
      KV_ASSIGN_OR_RETURN(c.priority, db::strict_text(s, 2));
      KV_ASSIGN_OR_RETURN(c.memory_a, db::strict_text(s, 3));
      KV_ASSIGN_OR_RETURN(c.memory_b, db::strict_text(s, 4));
      d.open_conflicts.push_back(std::move(c));
    }
  }
  KV_ASSIGN_OR_RETURN(db::Statement n,
                      guard->prepare_cached("SELECT COUNT(*) FROM conflicts c WHERE" +
                                            std::string(kConflictInNamespace)));
  KV_TRY(n.bind_text(1, *config.ns));
  KV_TRY(n.step_row());
  d.open_conflict_count = static_cast<std::uint64_t>(std::max<std::int64_t>(n.column_int64(0), 0));
  return ok_status();
}

// Same list-and-total shape as namespace_conflicts, with the same need for config.ns. Triggers of
// equal urgency come in no fixed order, as the query has no second sort key.
Status namespace_triggers(KorvaneDB& db, const SessionDigestConfig& config, SessionDigest& d) {
  ConnGuard guard = db.conn();
  {
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        guard->prepare_cached("SELECT t.trigger_id, t.trigger_type, t.urgency, "
                                              "t.reason FROM trigger_log t WHERE t.status = "
                                              "'pending' AND " + std::string(kTriggerInNamespace) +
                                              " ORDER BY t.urgency DESC LIMIT ?2"));
    KV_TRY(s.bind_text(1, *config.ns));
    KV_TRY(s.bind_int64(2, sql_limit(config.max_triggers)));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      DigestTrigger t;
      KV_ASSIGN_OR_RETURN(t.trigger_id, db::strict_text(s, 0));
      KV_ASSIGN_OR_RETURN(t.trigger_type, db::strict_text(s, 1));
      KV_ASSIGN_OR_RETURN(t.urgency, db::strict_f64(s, 2));
      KV_ASSIGN_OR_RETURN(std::string reason, db::strict_text(s, 3));
      auto opened = lifecycle::open_text(db, reason);
      // A reason that does not open is passed on in its stored form. Unlike a decision's text, it
      // is not cut to snippet_chars.
      t.reason = opened.ok() ? std::move(opened).value() : reason;
      d.pending_triggers.push_back(std::move(t));
    }
  }
  KV_ASSIGN_OR_RETURN(db::Statement n,
                      guard->prepare_cached("SELECT COUNT(*) FROM trigger_log t WHERE t.status = "
                                            "'pending' AND " + std::string(kTriggerInNamespace)));
  KV_TRY(n.bind_text(1, *config.ns));
  KV_TRY(n.step_row());
  d.pending_trigger_count = static_cast<std::uint64_t>(std::max<std::int64_t>(n.column_int64(0), 0));
  return ok_status();
}

// Takes the connection itself, so the caller needs no guard. The statement must yield one integer;
// a negative one becomes 0, because the unsigned cast would make -1 a huge count.
Result<std::uint64_t> count_rows(KorvaneDB& db, std::string_view sql) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(std::int64_t n, guard->query_int64(sql));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

}  // namespace

Result<SessionDigest> session_digest(KorvaneDB& db, const SessionDigestConfig& config) {
  // The read policy another handle set is followed here as recall follows
  // it; a failed catch-up leaves this digest as stale as it was.
  (void)db.catch_up_with_other_writers();
  // The catch-up comes before this because top_decisions reads the status policy. The sections
  // then run in turn and the first error ends the call, so a caller gets a whole digest or none.
  SessionDigest d;
  // Independent of config.ns: either can be set without the other. A namespace with no chain head
  // leaves narrative_head empty and is not an error.
  if (config.narrative_namespace) {
    KV_ASSIGN_OR_RETURN(std::optional<Memory> head, db.chain_head(*config.narrative_namespace));
    if (head) {
      DigestEntry e;
      e.rid = head->rid;
      // The head's text is cut as chain_head returns it, and the disputed and superseded probes
      // are not run for it.
      e.snippet = first_chars(head->text, config.snippet_chars);
      e.importance = head->importance;
      e.created_at = head->created_at;
      e.namespace_ = head->namespace_;
      d.narrative_head = std::move(e);
    }
  }
  KV_ASSIGN_OR_RETURN(d.top_decisions, top_decisions(db, config));
  if (config.ns) {
    KV_TRY(namespace_conflicts(db, config, d));
    KV_TRY(namespace_triggers(db, config, d));
  } else {
    ConflictFilter open;
    open.status = "open";
    KV_ASSIGN_OR_RETURN(std::vector<Conflict> conflicts,
                        get_conflicts(db, open, config.max_conflicts));
    for (Conflict& c : conflicts) {
      // The braces fill DigestConflict by position and its five fields are all strings, so a
      // swapped pair would still compile.
      d.open_conflicts.push_back(DigestConflict{std::move(c.conflict_id), std::move(c.conflict_type),
                                                std::move(c.priority), std::move(c.memory_a),
                                                std::move(c.memory_b)});
    }
    // The list above stops at max_conflicts, so the total needs its own query.
    KV_ASSIGN_OR_RETURN(d.open_conflict_count,
                        count_rows(db, "SELECT COUNT(*) FROM conflicts WHERE status = 'open'"));
    KV_ASSIGN_OR_RETURN(auto pending, cognition::get_pending_triggers(db, config.max_triggers));
    for (cognition::PersistedTrigger& t : pending) {
      d.pending_triggers.push_back(DigestTrigger{std::move(t.trigger_id), std::move(t.trigger_type),
                                                 t.urgency, std::move(t.reason)});
    }
    KV_ASSIGN_OR_RETURN(d.pending_trigger_count,
                        count_rows(db, "SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'"));
  }
  KV_ASSIGN_OR_RETURN(d.last_maintenance, cognition::last_maintenance_cycle(db));
  return d;
}

// ordered_json keeps insertion order, so the order of the assignments below is the key order of
// the output. An empty optional still writes its key, with null as the value.
std::string SessionDigest::to_json_text() const {
  nlohmann::ordered_json j;
  j["narrative_head"] = narrative_head ? narrative_head->to_json() : nullptr;
  // Creating the array first makes an empty list appear as [] instead of leaving the key out.
  j["top_decisions"] = nlohmann::ordered_json::array();
  for (const DigestEntry& e : top_decisions) j["top_decisions"].push_back(e.to_json());
  j["open_conflicts"] = nlohmann::ordered_json::array();
  for (const DigestConflict& c : open_conflicts) {
    nlohmann::ordered_json o;
    o["conflict_id"] = c.conflict_id;
    o["conflict_type"] = c.conflict_type;
    o["priority"] = c.priority;
    o["memory_a"] = c.memory_a;
    o["memory_b"] = c.memory_b;
    j["open_conflicts"].push_back(std::move(o));
  }
  j["open_conflict_count"] = open_conflict_count;
  j["pending_triggers"] = nlohmann::ordered_json::array();
  for (const DigestTrigger& t : pending_triggers) {
    nlohmann::ordered_json o;
    o["trigger_id"] = t.trigger_id;
    o["trigger_type"] = t.trigger_type;
    o["urgency"] = num(t.urgency);
    o["reason"] = t.reason;
    j["pending_triggers"].push_back(std::move(o));
  }
  j["pending_trigger_count"] = pending_trigger_count;
  // The report goes in as a JSON string and is not parsed, so a report that is itself JSON arrives
  // quoted and escaped.
  j["last_maintenance"] = last_maintenance ? nlohmann::ordered_json(*last_maintenance) : nullptr;
  return j.dump();
}

}  // namespace korvane
