// Maintenance methods of KorvaneDB: the maintenance cycle and its stored
// report, the write-debt ledger, trigger pruning and the session-start
// digest.
#include "engine/cognition/maintenance.h"
#include "engine/cognition/triggers.h"
#include "engine/engine.h"
#include "engine/sessions/digest.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

// Runs upkeep of the store for Python and reports on it, as JSON text for the cycle and the digest
// and as dicts for the debt and the pruning. Methods with options fill a config or local values
// from their arguments and pass the conversion flag to `with_engine`, whose body makes the one
// engine call. The cycle is the only call made with the interpreter lock released. Its own
// failures belong to its report, while the stored report, the pruning and the digest can fail as a
// whole and then raise.
const Signature kRunMaintenanceCycle(
    "KorvaneDB", "run_maintenance_cycle",
    {{"run_think", "True"},
     {"burn_down_conflicts", "True"},
     {"prune_triggers", "True"},
     {"max_pending_triggers", "64"},
     {"recalibrate_importance", "True"},
     {"backfill_entities", "True"},
     {"auto_relate", "True"},
     {"max_auto_relate_edges", "500"},
     {"split_oversized", "False"},
     {"split_min_chars", "1500"},
     {"repair_artifacts", "False"},
     {"dry_run", "False"}},
    "Run the maintenance cycle: the think pass and the enabled upkeep passes, in order, never "
    "stopping at a failure. Returns the report as JSON text; unless `dry_run`, the write debt "
    "is cleared and the report stored.");
const Signature kLastMaintenanceCycle(
    "KorvaneDB", "last_maintenance_cycle", {},
    "The JSON report of the last stored maintenance cycle, or None.");
const Signature kMaintenanceDebt(
    "KorvaneDB", "maintenance_debt", {},
    "Writes since the last think pass, its time, open conflicts and pending triggers.");
// The defaults of `dry_run` differ between the two pruning paths: `prune_triggers()` without
// arguments only counts, while `run_maintenance_cycle()` without arguments prunes for real. Both
// use 64 as the default cap.
const Signature kPruneTriggers(
    "KorvaneDB", "prune_triggers", {{"dry_run", "True"}, {"max_pending", "64"}},
    "Expire overdue, stale and lowest-urgency surplus pending triggers beyond `max_pending`; a "
    "dry run (the default) only counts.");
const Signature kSessionDigest(
    "KorvaneDB", "session_digest",
    {{"narrative_namespace", "None"},
     {"max_decisions", "8"},
     {"max_conflicts", "5"},
     {"max_triggers", "5"},
     {"snippet_chars", "240"},
     {"namespace", "None"},
     {"include_superseded", "False"}},
    "What a host should know when a session starts, as JSON text: the narrative head, top "
    "decisions, open conflicts, pending triggers and the last maintenance report.");

PyObject* py_run_maintenance_cycle(PyKorvaneDB* self, const Args& args) {
  cognition::MaintenanceCycleConfig c;
  // Each option is named in the signature and again here, and the two must agree. Defaults seen by
  // Python come from the signature, so changing a default in the config struct alone does not
  // change them.
  const bool converted =
      args.get("run_think", c.run_think) &&
      args.get("burn_down_conflicts", c.burn_down_conflicts) &&
      args.get("prune_triggers", c.prune_triggers) &&
      args.get("max_pending_triggers", c.max_pending_triggers) &&
      args.get("recalibrate_importance", c.recalibrate_importance) &&
      args.get("backfill_entities", c.backfill_entities) &&
      args.get("auto_relate", c.auto_relate) &&
      args.get("max_auto_relate_edges", c.max_auto_relate_edges) &&
      args.get("split_oversized", c.split_oversized) &&
      args.get("split_min_chars", c.split_min_chars) &&
      args.get("repair_artifacts", c.repair_artifacts) && args.get("dry_run", c.dry_run);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // The lock is released for the length of the cycle so that other Python threads can run. The
    // inner lambda therefore must not touch Python objects; it uses only the engine and the plain
    // config. The report is returned by value and has no error branch.
    const cognition::MaintenanceCycleReport report = without_interpreter_lock(
        self->borrow, [&] { return cognition::run_maintenance_cycle(*db, c); });
    std::string text;
    // Building the text needs no engine work, but the cycle is over by now and a failure here
    // cannot undo it. The suffix in the message tells the caller so, which matters before anyone
    // simply repeats the call.
    if (!serialize_or_raise("report", text, [&] { return report.to_json_text(); },
                            " after the cycle ran")) {
      return nullptr;
    }
    return from_string(text);
  });
}

PyObject* py_last_maintenance_cycle(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto stored = cognition::last_maintenance_cycle(*db);
    if (!stored.ok()) return raise_error(stored.error());
    // None means that no cycle has been stored, which is also the case when only dry runs were
    // made.
    return from_opt_string(*stored);
  });
}

PyObject* py_maintenance_debt(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    // The debt is returned as a plain struct, so there is no failed result to raise here.
    const cognition::MaintenanceDebt d = cognition::maintenance_debt(*db);
    // `last_think_at` is optional, since a store may not have had a think pass yet; the three
    // counts have a value in any case.
    return DictBuilder()
        .u64("writes_since_think", d.writes_since_think)
        .opt_f64("last_think_at", d.last_think_at)
        .u64("open_conflicts", d.open_conflicts)
        .u64("pending_triggers", d.pending_triggers)
        .done();
  });
}

PyObject* py_prune_triggers(PyKorvaneDB* self, const Args& args) {
  // These initial values are only placeholders until the conversion; the effective defaults are
  // True and 64 from the signature.
  bool dry_run = true;
  std::uint64_t max_pending = 0;
  const bool converted = args.get("dry_run", dry_run) && args.get("max_pending", max_pending);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto report = cognition::prune_triggers(*db, dry_run, max_pending);
    if (!report.ok()) return raise_error(report.error());
    // `dry_run` is repeated in the answer so that the counts can be read correctly later: they
    // describe either what was expired or what would have been.
    return DictBuilder()
        .boolean("dry_run", report->dry_run)
        .u64("pending_before", report->pending_before)
        .u64("expired_overdue", report->expired_overdue)
        .u64("expired_stale", report->expired_stale)
        .u64("expired_over_cap", report->expired_over_cap)
        .u64("pending_after", report->pending_after)
        .done();
  });
}

PyObject* py_session_digest(PyKorvaneDB* self, const Args& args) {
  SessionDigestConfig c;
  // The Python name `namespace` is a C++ keyword, hence the field `ns`. It is a separate option
  // from `narrative_namespace`, and both default to None.
  const bool converted = args.get("narrative_namespace", c.narrative_namespace) &&
                         args.get("max_decisions", c.max_decisions) &&
                         args.get("max_conflicts", c.max_conflicts) &&
                         args.get("max_triggers", c.max_triggers) &&
                         args.get("snippet_chars", c.snippet_chars) &&
                         args.get("namespace", c.ns) &&
                         args.get("include_superseded", c.include_superseded);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto digest = session_digest(*db, c);
    if (!digest.ok()) return raise_error(digest.error());
    std::string text;
    // `digest` holds the data as a struct, and turning it into text is a second step that can fail
    // by itself. In that case the Python error is already set and nullptr is enough.
    if (!serialize_or_raise("result", text, [&] { return digest->to_json_text(); })) {
      return nullptr;
    }
    return from_string(text);
  });
}

}  // namespace

std::vector<MethodEntry> maintenance_methods() {
  return {
      method<kRunMaintenanceCycle, py_run_maintenance_cycle>(),
      method<kLastMaintenanceCycle, py_last_maintenance_cycle>(),
      method<kMaintenanceDebt, py_maintenance_debt>(),
      method<kPruneTriggers, py_prune_triggers>(),
      method<kSessionDigest, py_session_digest>(),
  };
}

}  // namespace korvane::py
