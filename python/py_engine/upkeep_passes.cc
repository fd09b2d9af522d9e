// Upkeep pass methods of KorvaneDB: the hygiene passes that rewrite stored
// data (co-occurrence relations, episode splitting, markup repair,
// importance recalibration, vector refresh), each a dry run unless asked
// otherwise, and the measurement of the embedder's input window.
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/graph/graph_ops.h"
#include "engine/upkeep/upkeep.h"
#include "engine/write/record.h"
#include "knowledge/cooccurrence.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

const Signature kAutoRelate("KorvaneDB", "auto_relate", {{"dry_run", "True"}, {"max_edges", "500"}});
const Signature kSplitOversizedEpisodes("KorvaneDB", "split_oversized_episodes",
                                        {{"dry_run", "True"}, {"min_chars", "1500"}});
const Signature kRepairToolCallArtifacts("KorvaneDB", "repair_tool_call_artifacts",
                                         {{"dry_run", "True"}});
const Signature kRecalibrateUnusedImportance("KorvaneDB", "recalibrate_unused_importance",
                                             {{"dry_run", "True"}});
const Signature kRefreshEmbeddings("KorvaneDB", "refresh_embeddings",
                                   {{"namespace", "None"}, {"dry_run", "True"}});
const Signature kDetectEmbedderWindow("KorvaneDB", "detect_embedder_window", {});

PyObject* repair_errors_to_list(const std::vector<RepairError>& errors) {
  return to_py_list(errors, [](const RepairError& e) {
    return DictBuilder().str("rid", e.rid).str("message", e.message).done();
  });
}

KV_PY_METHOD(PyKorvaneDB, py_auto_relate, kAutoRelate, Borrow::kShared)
static PyObject* py_auto_relate_impl(PyKorvaneDB* self, const Args& args) {
  bool dry_run = true;
  std::uint64_t max_edges = 0;
  if (!args.get(0, dry_run) || !args.get(1, max_edges)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto report = auto_relate(*db, dry_run, max_edges);
  if (!report.ok()) return raise_error(report.error());
  return DictBuilder()
      .boolean("dry_run", report->dry_run)
      .u64("pairs_considered", report->pairs_considered)
      .u64("edges_upserted", report->edges_upserted)
      .done();
}

KV_PY_METHOD(PyKorvaneDB, py_split_oversized_episodes, kSplitOversizedEpisodes, Borrow::kShared)
static PyObject* py_split_oversized_episodes_impl(PyKorvaneDB* self, const Args& args) {
  bool dry_run = true;
  std::uint64_t min_chars = 0;
  if (!args.get(0, dry_run) || !args.get(1, min_chars)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto report = split_oversized_episodes(*db, dry_run, min_chars);
  if (!report.ok()) return raise_error(report.error());
  return DictBuilder()
      .boolean("dry_run", report->dry_run)
      .u64("episodes_scanned", report->episodes_scanned)
      .u64("episodes_split", report->episodes_split)
      .u64("atomic_facts_created", report->atomic_facts_created)
      .set("sample_parent_rids", from_string_vec(report->sample_parent_rids))
      .set("errors", from_string_vec(report->errors))
      .done();
}

KV_PY_METHOD(PyKorvaneDB, py_repair_tool_call_artifacts, kRepairToolCallArtifacts,
             Borrow::kShared)
static PyObject* py_repair_tool_call_artifacts_impl(PyKorvaneDB* self, const Args& args) {
  bool dry_run = true;
  if (!args.get(0, dry_run)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto report = repair_tool_call_artifacts(*db, dry_run);
  if (!report.ok()) return raise_error(report.error());
  return DictBuilder()
      .boolean("dry_run", report->dry_run)
      .u64("scanned", report->scanned)
      .u64("artifacts_found", report->artifacts_found)
      .u64("repaired", report->repaired)
      .u64("skipped_concurrent_modification", report->skipped_concurrent_modification)
      .u64("stripped_bytes", report->stripped_bytes)
      .set("sample_rids", from_string_vec(report->sample_rids))
      .set("errors", repair_errors_to_list(report->errors))
      .done();
}

KV_PY_METHOD(PyKorvaneDB, py_recalibrate_unused_importance, kRecalibrateUnusedImportance,
             Borrow::kShared)
static PyObject* py_recalibrate_unused_importance_impl(PyKorvaneDB* self, const Args& args) {
  bool dry_run = true;
  if (!args.get(0, dry_run)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto report = db->recalibrate_unused_importance(dry_run);
  if (!report.ok()) return raise_error(report.error());
  return DictBuilder()
      .boolean("dry_run", report->dry_run)
      .u64("scanned", report->scanned)
      .u64("adjusted", report->adjusted)
      .f64("total_drift", report->total_drift)
      .set("sample_rids", from_string_vec(report->sample_rids))
      .done();
}

KV_PY_METHOD(PyKorvaneDB, py_refresh_embeddings, kRefreshEmbeddings, Borrow::kShared)
static PyObject* py_refresh_embeddings_impl(PyKorvaneDB* self, const Args& args) {
  std::optional<std::string> ns;
  bool dry_run = true;
  if (!args.get(0, ns) || !args.get(1, dry_run)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto report = refresh_embeddings(*db, ns, dry_run);
  if (!report.ok()) return raise_error(report.error());
  return DictBuilder()
      .boolean("dry_run", report->dry_run)
      .opt_str("namespace", report->namespace_)
      .u64("scanned", report->scanned)
      .u64("unusable_found", report->unusable_found)
      .u64("refreshed", report->refreshed)
      .u64("skipped_concurrent_modification", report->skipped_concurrent_modification)
      .set("sample_rids", from_string_vec(report->sample_rids))
      .set("errors", repair_errors_to_list(report->errors))
      .done();
}

KV_PY_METHOD(PyKorvaneDB, py_detect_embedder_window, kDetectEmbedderWindow, Borrow::kShared)
static PyObject* py_detect_embedder_window_impl(PyKorvaneDB* self, const Args&) {
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto window = db->detect_embedder_window();
  if (!window.ok()) return raise_error(window.error());
  if (!*window) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(**window);
}

}  // namespace

std::vector<MethodEntry> upkeep_pass_methods() {
  return {
      {&kAutoRelate, py_auto_relate,
       "Relates entities that share memories (co_occurs_with claims), the `max_edges` most "
       "frequent pairs first. A dry run unless dry_run=False."},
      {&kSplitOversizedEpisodes, py_split_oversized_episodes,
       "Splits active episodic memories of at least `min_chars` characters into atomic facts "
       "linked back to them. A dry run unless dry_run=False."},
      {&kRepairToolCallArtifacts, py_repair_tool_call_artifacts,
       "Cuts leaked tool-call markup off stored texts, re-embeds them and audits each rewrite. "
       "A dry run unless dry_run=False."},
      {&kRecalibrateUnusedImportance, py_recalibrate_unused_importance,
       "Lowers the importance of memories that stay important without being used. A dry run "
       "unless dry_run=False."},
      {&kRefreshEmbeddings, py_refresh_embeddings,
       "Re-encodes, with the active embedder, the records whose vector is missing or unusable. "
       "A dry run unless dry_run=False."},
      {&kDetectEmbedderWindow, py_detect_embedder_window,
       "Measures the embedder's input window in characters; None when it reads every probe."},
  };
}

}  // namespace korvane::py
