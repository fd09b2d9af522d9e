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

const Signature kRunMaintenanceCycle("KorvaneDB", "run_maintenance_cycle",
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
                                      {"dry_run", "False"}});
const Signature kLastMaintenanceCycle("KorvaneDB", "last_maintenance_cycle", {});
const Signature kMaintenanceDebt("KorvaneDB", "maintenance_debt", {});
const Signature kPruneTriggers("KorvaneDB", "prune_triggers",
                               {{"dry_run", "True"}, {"max_pending", "64"}});
const Signature kSessionDigest("KorvaneDB", "session_digest",
                               {{"narrative_namespace", "None"},
                                {"max_decisions", "8"},
                                {"max_conflicts", "5"},
                                {"max_triggers", "5"},
                                {"snippet_chars", "240"},
                                {"namespace", "None"},
                                {"include_superseded", "False"}});

KV_PY_METHOD(PyKorvaneDB, py_run_maintenance_cycle, kRunMaintenanceCycle, Borrow::kShared)
static PyObject* py_run_maintenance_cycle_impl(PyKorvaneDB* self, const Args& args) {
  cognition::MaintenanceCycleConfig c;
  if (!args.get(0, c.run_think) || !args.get(1, c.burn_down_conflicts) ||
      !args.get(2, c.prune_triggers) || !args.get(3, c.max_pending_triggers) ||
      !args.get(4, c.recalibrate_importance) || !args.get(5, c.backfill_entities) ||
      !args.get(6, c.auto_relate) || !args.get(7, c.max_auto_relate_edges) ||
      !args.get(8, c.split_oversized) || !args.get(9, c.split_min_chars) ||
      !args.get(10, c.repair_artifacts) || !args.get(11, c.dry_run)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  const cognition::MaintenanceCycleReport report = cognition::run_maintenance_cycle(*db, c);
  std::string text;
  try {
    text = report.to_json_text();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "report serialization failed after the cycle ran: %s",
                 e.what());
    return nullptr;
  }
  return from_string(text);
}

KV_PY_METHOD(PyKorvaneDB, py_last_maintenance_cycle, kLastMaintenanceCycle, Borrow::kShared)
static PyObject* py_last_maintenance_cycle_impl(PyKorvaneDB* self, const Args&) {
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto stored = cognition::last_maintenance_cycle(*db);
  if (!stored.ok()) return raise_error(stored.error());
  return from_opt_string(*stored);
}

KV_PY_METHOD(PyKorvaneDB, py_maintenance_debt, kMaintenanceDebt, Borrow::kShared)
static PyObject* py_maintenance_debt_impl(PyKorvaneDB* self, const Args&) {
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  const cognition::MaintenanceDebt d = cognition::maintenance_debt(*db);
  return DictBuilder()
      .u64("writes_since_think", d.writes_since_think)
      .opt_f64("last_think_at", d.last_think_at)
      .u64("open_conflicts", d.open_conflicts)
      .u64("pending_triggers", d.pending_triggers)
      .done();
}

KV_PY_METHOD(PyKorvaneDB, py_prune_triggers, kPruneTriggers, Borrow::kShared)
static PyObject* py_prune_triggers_impl(PyKorvaneDB* self, const Args& args) {
  bool dry_run = true;
  std::uint64_t max_pending = 0;
  if (!args.get(0, dry_run) || !args.get(1, max_pending)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto report = cognition::prune_triggers(*db, dry_run, max_pending);
  if (!report.ok()) return raise_error(report.error());
  return DictBuilder()
      .boolean("dry_run", report->dry_run)
      .u64("pending_before", report->pending_before)
      .u64("expired_overdue", report->expired_overdue)
      .u64("expired_stale", report->expired_stale)
      .u64("expired_over_cap", report->expired_over_cap)
      .u64("pending_after", report->pending_after)
      .done();
}

KV_PY_METHOD(PyKorvaneDB, py_session_digest, kSessionDigest, Borrow::kShared)
static PyObject* py_session_digest_impl(PyKorvaneDB* self, const Args& args) {
  SessionDigestConfig c;
  if (!args.get(0, c.narrative_namespace) || !args.get(1, c.max_decisions) ||
      !args.get(2, c.max_conflicts) || !args.get(3, c.max_triggers) ||
      !args.get(4, c.snippet_chars) || !args.get(5, c.ns) || !args.get(6, c.include_superseded)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto digest = session_digest(*db, c);
  if (!digest.ok()) return raise_error(digest.error());
  std::string text;
  try {
    text = digest->to_json_text();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "result serialization failed: %s", e.what());
    return nullptr;
  }
  return from_string(text);
}

}  // namespace

std::vector<MethodEntry> maintenance_methods() {
  return {
      {&kRunMaintenanceCycle, py_run_maintenance_cycle,
       "Run the maintenance cycle: the think pass and the enabled upkeep passes, in order, "
       "never stopping at a failure. Returns the report as JSON text; unless `dry_run`, the "
       "write debt is cleared and the report stored."},
      {&kLastMaintenanceCycle, py_last_maintenance_cycle,
       "The JSON report of the last stored maintenance cycle, or None."},
      {&kMaintenanceDebt, py_maintenance_debt,
       "Writes since the last think pass, its time, open conflicts and pending triggers."},
      {&kPruneTriggers, py_prune_triggers,
       "Expire overdue, stale and lowest-urgency surplus pending triggers beyond "
       "`max_pending`; a dry run (the default) only counts."},
      {&kSessionDigest, py_session_digest,
       "What a host should know when a session starts, as JSON text: the narrative head, top "
       "decisions, open conflicts, pending triggers and the last maintenance report."},
  };
}

}  // namespace korvane::py
