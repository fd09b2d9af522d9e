// The write-debt ledger and the maintenance cycle. See
// engine/cognition/maintenance.h.

#include "engine/cognition/maintenance.h"

#include <cmath>
#include <cstdlib>

#include "base/log.h"
#include "base/unicode_text.h"
#include "base/unix_time.h"
#include "engine/cognition/think.h"
#include "engine/cognition/triggers.h"
#include "engine/conflicts/conflict_store.h"
#include "engine/engine.h"
#include "engine/graph/graph_ops.h"
#include "engine/write/record.h"

namespace korvane::cognition {
namespace {

// Reads one meta value as trimmed text. A failed query, an absent key and a NULL value all come
// back as none, so callers cannot tell them apart; that is what lets maintenance_debt go without
// an error path.
std::optional<std::string> meta_text(db::Connection& conn, std::string_view key) {
  auto s = conn.prepare_cached("SELECT value FROM meta WHERE key = ?1");
  if (!s.ok() || !s->bind_text(1, key).ok()) return std::nullopt;
  auto row = s->step();
  if (!row.ok() || !*row || s->column_is_null(0)) return std::nullopt;
  // Copied into a string because the column view belongs to the statement, which ends with this
  // function.
  return std::string(trim_unicode(s->column_text_view(0)));
}

// Accepts the whole text or nothing: "12" and "+12" give 12, while "12x", "-3", a lone "+" and a
// number too large for 64 bits give 0.
std::uint64_t parse_count(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With v
    // = 1844674407370955161 a next digit of 5 lands exactly on UINT64_MAX and passes; a 6 lowers
    // the bound to 1844674407370955160 and the result is 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// The number must fill the whole text, so "12.5 s" gives none. strtod itself skips leading blanks
// but not trailing ones, hence the need for the trimming in meta_text.
std::optional<double> parse_float(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text->c_str(), &end);
  if (end != text->c_str() + text->size()) return std::nullopt;
  return v;
}

// A failed query and a negative result both become 0, which also keeps the cast to unsigned from
// producing a huge count.
std::uint64_t count_or_zero(db::Connection& conn, std::string_view sql) {
  auto n = conn.query_int64(sql);
  return n.ok() && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

// Runs a write whose only parameter is ?1. Pass no value only for SQL that has no parameter, as
// clear_maintenance_debt_on does with its literal '0'.
Status set_meta(db::Connection& conn, std::string_view sql, std::optional<std::string> value) {
  KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare_cached(sql));
  if (value) KV_TRY(s.bind_text(1, *value));
  return s.run();
}

template <typename T>
nlohmann::ordered_json opt_json(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Runs one step, turning its failure into an error line.
template <typename T, typename Fill>
void step(MaintenanceCycleReport& report, std::string_view label, Result<T> outcome, Fill fill) {
  // On failure fill does not run, so the fields of that step stay unset and appear as null in the
  // stored report, next to the error line. A step that was switched off is null as well, but
  // without such a line.
  if (outcome.ok()) {
    fill(std::move(outcome).value());
  } else {
    report.errors.push_back(std::string(label) + ": " + outcome.error().message());
  }
}

// With exceptions turned off, malformed text yields a discarded JSON value instead of a throw that
// would break the cycle's promise never to fail.
nlohmann::ordered_json parse_ordered(const std::string& text) {
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

}  // namespace

// Takes its figures under a single hold of the read connection, so the write connection is not
// needed just to look at the debt.
MaintenanceDebt maintenance_debt(KorvaneDB& db) {
  MaintenanceDebt d;
  ConnGuard guard = db.read_conn();
  d.writes_since_think = parse_count(meta_text(*guard, "writes_since_think"));
  d.last_think_at = parse_float(meta_text(*guard, "last_think_at"));
  d.open_conflicts = count_or_zero(*guard, "SELECT COUNT(*) FROM conflicts WHERE status = 'open'");
  d.pending_triggers =
      count_or_zero(*guard, "SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'");
  return d;
}

// Stored as text by format_double and read back by parse_float, so the written form must remain
// one that strtod consumes completely.
Status stamp_last_think_on(db::Connection& conn, double now) {
  return set_meta(conn, "INSERT OR REPLACE INTO meta (key, value) VALUES ('last_think_at', ?1)",
                  format_double(now));
}

Status clear_maintenance_debt_on(db::Connection& conn, double now) {
  // The stamp goes first; if it fails, the function returns and the write counter keeps its value,
  // so the debt stays visible.
  KV_TRY(stamp_last_think_on(conn, now));
  return set_meta(conn,
                  "INSERT OR REPLACE INTO meta (key, value) VALUES ('writes_since_think', '0')",
                  std::nullopt);
}

// An ordered_json object keeps the order of insertion, so the order of these assignments is the
// key order of the stored report.
std::string MaintenanceCycleReport::to_json_text() const {
  nlohmann::ordered_json j;
  j["ran_at"] = std::isfinite(ran_at) ? nlohmann::ordered_json(ran_at) : nullptr;
  j["think_consolidations"] = opt_json(think_consolidations);
  j["think_conflicts_found"] = opt_json(think_conflicts_found);
  j["think_triggers_expired"] = opt_json(think_triggers_expired);
  j["entities_linked"] = opt_json(entities_linked);
  j["relations_upserted"] = opt_json(relations_upserted);
  j["conflicts"] = opt_json(conflicts);
  j["triggers"] = opt_json(triggers);
  j["importance"] = opt_json(importance);
  j["split"] = opt_json(split);
  j["repair"] = opt_json(repair);
  j["errors"] = errors;
  return j.dump();
}

// Each pass runs while the arguments of step are evaluated; step itself only files the outcome in
// the report. Since no outcome is returned early, a failed pass does not keep the later ones from
// running.
MaintenanceCycleReport run_maintenance_cycle(KorvaneDB& db, const MaintenanceCycleConfig& config) {
  MaintenanceCycleReport r;
  r.ran_at = now_secs();
  const bool dry = config.dry_run;
  // think and backfill_memory_entities are called without a dry-run flag, so a dry run has to
  // leave them out here. The passes below receive the flag and are started either way.
  if (config.run_think && !dry) {
    step(r, "think", think(db, ThinkConfig{}), [&](ThinkResult t) {
      r.think_consolidations = t.consolidation_count;
      r.think_conflicts_found = t.conflicts_found;
      r.think_triggers_expired = t.expired_triggers;
    });
  }
  if (config.backfill_entities && !dry) {
    step(r, "entities", backfill_memory_entities(db), [&](std::uint64_t linked) {
      r.entities_linked = linked;
      // The graph index is rebuilt only when new links were made. A failed rebuild adds its own
      // error line and leaves entities_linked set, because the linking itself succeeded.
      if (linked > 0) {
        auto rebuilt = db.rebuild_graph_index();
        if (!rebuilt.ok()) r.errors.push_back("graph_index: " + rebuilt.error().message());
      }
    });
  }
  if (config.auto_relate) {
    step(r, "auto_relate", auto_relate(db, dry, config.max_auto_relate_edges),
         [&](AutoRelateReport a) { r.relations_upserted = a.edges_upserted; });
  }
  if (config.burn_down_conflicts) {
    step(r, "conflicts", auto_resolve_conflicts(db, dry),
         [&](ConflictBurndownReport c) { r.conflicts = parse_ordered(c.to_json_text()); });
  }
  if (config.prune_triggers) {
    step(r, "triggers", prune_triggers(db, dry, config.max_pending_triggers),
         [&](TriggerPruneReport p) { r.triggers = parse_ordered(p.to_json_text()); });
  }
  if (config.recalibrate_importance) {
    step(r, "importance", db.recalibrate_unused_importance(dry),
         [&](ImportanceRecalibrationReport i) { r.importance = i.to_json(); });
  }
  if (config.split_oversized) {
    step(r, "split", split_oversized_episodes_report(db, dry, config.split_min_chars),
         [&](nlohmann::ordered_json s) { r.split = std::move(s); });
  }
  if (config.repair_artifacts) {
    step(r, "repair", repair_tool_call_artifacts_report(db, dry),
         [&](nlohmann::ordered_json s) { r.repair = std::move(s); });
  }
  // Reached whatever the passes reported: errors in single steps do not hold back the clearing of
  // the ledger or the storing of the report.
  if (!dry) {
    {
      // The inner block gives the connection back before it is taken again below. Clearing comes
      // before the report is written out, so a "debt_ledger" error is still part of the stored
      // text.
      ConnGuard guard = db.conn();
      Status cleared = clear_maintenance_debt_on(*guard, now_secs());
      if (!cleared.ok()) r.errors.push_back("debt_ledger: " + cleared.error().message());
    }
    // The report is returned even when it cannot be stored; the previous
    // stored report then stays, and the failure is not silent.
    ConnGuard guard = db.conn();
    Status stored = set_meta(
        *guard, "INSERT OR REPLACE INTO meta (key, value) VALUES ('last_maintenance_cycle', ?1)",
        r.to_json_text());
    // This failure goes to the log only; the errors of the returned report do not mention it.
    if (!stored.ok()) {
      KV_LOG(kWarn, kMaintenanceAuditTarget, "maintenance report could not be stored",
             {"error", stored.error().message()});
    }
  }
  // Logged after dry runs too, with the number of error lines as the quick sign of trouble.
  KV_LOG(kInfo, kMaintenanceAuditTarget, "maintenance cycle complete", {"ran_at", r.ran_at},
         {"errors", static_cast<unsigned long long>(r.errors.size())});
  return r;
}

// Returns the text as stored, without parsing it. Unlike maintenance_debt it reports a failed read
// as an error, so none really means that no row exists.
Result<std::optional<std::string>> last_maintenance_cycle(KorvaneDB& db) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached(
                          "SELECT value FROM meta WHERE key = 'last_maintenance_cycle'"));
  KV_ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return std::optional<std::string>();
  return s.column_opt_text(0);
}

}  // namespace korvane::cognition
