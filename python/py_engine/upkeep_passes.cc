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

// The defaults are Python source text and stand only in this table: py_auto_relate starts its own
// max_edges at 0, not 500. The argument names are plain strings, so a rename here must be repeated
// in the handler's args.get calls; the compiler cannot match the two.
const Signature kAutoRelate("KorvaneDB", "auto_relate", {{"dry_run", "True"}, {"max_edges", "500"}},
                            "Relates entities that share memories (co_occurs_with claims), the "
                            "`max_edges` most frequent pairs first. A dry run unless "
                            "dry_run=False.");
const Signature kSplitOversizedEpisodes("KorvaneDB", "split_oversized_episodes",
                                        {{"dry_run", "True"}, {"min_chars", "1500"}},
                                        "Splits active episodic memories of at least `min_chars` "
                                        "characters into atomic facts linked back to them. A dry "
                                        "run unless dry_run=False.");
const Signature kRepairToolCallArtifacts("KorvaneDB", "repair_tool_call_artifacts",
                                         {{"dry_run", "True"}},
                                         "Cuts leaked tool-call markup off stored texts, "
                                         "re-embeds them and audits each rewrite. A dry run "
                                         "unless dry_run=False.");
const Signature kRecalibrateUnusedImportance("KorvaneDB", "recalibrate_unused_importance",
                                             {{"dry_run", "True"}},
                                             "Lowers the importance of memories that stay "
                                             "important without being used. A dry run unless "
                                             "dry_run=False.");
// The namespace comes first here, ahead of dry_run. In the other passes that take dry_run it is
// the first argument, so a call by position means something different for this one.
const Signature kRefreshEmbeddings("KorvaneDB", "refresh_embeddings",
                                   {{"namespace", "None"}, {"dry_run", "True"}},
                                   "Re-encodes, with the active embedder, the records whose "
                                   "vector is missing or unusable. A dry run unless "
                                   "dry_run=False.");
const Signature kDetectEmbedderWindow("KorvaneDB", "detect_embedder_window", {},
                                      "Measures the embedder's input window in characters; None "
                                      "when it reads every probe.");

// Turns the failures of single records into data, one dict for each, and an empty list when there
// were none. The markup repair and the vector refresh share it: their reports carry such failures,
// while a failure of the pass as a whole raises an exception instead.
PyObject* repair_errors_to_list(const std::vector<RepairError>& errors) {
  return to_py_list(errors, [](const RepairError& e) {
    return DictBuilder().str("rid", e.rid).str("message", e.message).done();
  });
}

PyObject* py_auto_relate(PyKorvaneDB* self, const Args& args) {
  bool dry_run = true;
  std::uint64_t max_edges = 0;
  // The && stops at the first argument that fails to convert, so the error left pending belongs to
  // that argument and later ones are not looked at. If both are bad, dry_run is the one reported.
  const bool converted = args.get("dry_run", dry_run) && args.get("max_edges", max_edges);
  // The body captures the locals by reference, so it has to run before this function returns. It
  // hands back either a new Python object or nullptr with an exception set.
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto report = auto_relate(*db, dry_run, max_edges);
    if (!report.ok()) return raise_error(report.error());
    // The dry_run value in the dict is read from the report, not from the local, so the caller
    // sees what the pass says it did.
    return DictBuilder()
        .boolean("dry_run", report->dry_run)
        .u64("pairs_considered", report->pairs_considered)
        .u64("edges_upserted", report->edges_upserted)
        .done();
  });
}

PyObject* py_split_oversized_episodes(PyKorvaneDB* self, const Args& args) {
  bool dry_run = true;
  std::uint64_t min_chars = 0;
  const bool converted = args.get("dry_run", dry_run) && args.get("min_chars", min_chars);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto report = split_oversized_episodes(*db, dry_run, min_chars);
    if (!report.ok()) return raise_error(report.error());
    // The errors here are plain strings, so they go through from_string_vec and reach Python as a
    // list of str. The repair and refresh passes return dicts under the same key; code that reads
    // both must tell them apart.
    return DictBuilder()
        .boolean("dry_run", report->dry_run)
        .u64("episodes_scanned", report->episodes_scanned)
        .u64("episodes_split", report->episodes_split)
        .u64("atomic_facts_created", report->atomic_facts_created)
        .set("sample_parent_rids", from_string_vec(report->sample_parent_rids))
        .set("errors", from_string_vec(report->errors))
        .done();
  });
}

PyObject* py_repair_tool_call_artifacts(PyKorvaneDB* self, const Args& args) {
  bool dry_run = true;
  // C++ fixes no order between the arguments of a call, so the lambda may be built before args.get
  // has written dry_run. Capturing by reference makes the order irrelevant, because the body reads
  // the variable only when it runs. A capture by value could keep the initial true even when the
  // caller passed False.
  return with_engine(self, args.get("dry_run", dry_run), [&](KorvaneDB* db) -> PyObject* {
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
  });
}

PyObject* py_recalibrate_unused_importance(PyKorvaneDB* self, const Args& args) {
  bool dry_run = true;
  return with_engine(self, args.get("dry_run", dry_run), [&](KorvaneDB* db) -> PyObject* {
    // This pass is a member of the engine, where the three above it are free functions taking the
    // engine. Its report has no error list, so a failure can reach Python only as an exception.
    auto report = db->recalibrate_unused_importance(dry_run);
    if (!report.ok()) return raise_error(report.error());
    return DictBuilder()
        .boolean("dry_run", report->dry_run)
        .u64("scanned", report->scanned)
        .u64("adjusted", report->adjusted)
        .f64("total_drift", report->total_drift)
        .set("sample_rids", from_string_vec(report->sample_rids))
        .done();
  });
}

PyObject* py_refresh_embeddings(PyKorvaneDB* self, const Args& args) {
  std::optional<std::string> ns;
  bool dry_run = true;
  // A namespace of None leaves ns empty, and the empty optional goes to the pass unchanged; no
  // default namespace is put in its place here.
  const bool converted = args.get("namespace", ns) && args.get("dry_run", dry_run);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto report = refresh_embeddings(*db, ns, dry_run);
    if (!report.ok()) return raise_error(report.error());
    // The report's field ends in an underscore because namespace is a C++ keyword; the key that
    // Python sees has none.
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
  });
}

PyObject* py_detect_embedder_window(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    // The result has two layers, an error or a success, and inside the success a number or
    // nothing. That gives three outcomes: an exception, None, or an int.
    auto window = db->detect_embedder_window();
    if (!window.ok()) return raise_error(window.error());
    // This tests whether a number is present, not its value, so a measured 0 would still come back
    // as the int 0 and not as None.
    if (!*window) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(**window);
  });
}

}  // namespace

// Each entry ties a signature to its handler at compile time. The handlers all have the same C++
// type, so pairing one with the wrong signature still compiles; the handler would then ask for
// names that the signature does not declare.
std::vector<MethodEntry> upkeep_pass_methods() {
  return {
      method<kAutoRelate, py_auto_relate>(),
      method<kSplitOversizedEpisodes, py_split_oversized_episodes>(),
      method<kRepairToolCallArtifacts, py_repair_tool_call_artifacts>(),
      method<kRecalibrateUnusedImportance, py_recalibrate_unused_importance>(),
      method<kRefreshEmbeddings, py_refresh_embeddings>(),
      method<kDetectEmbedderWindow, py_detect_embedder_window>(),
  };
}

}  // namespace korvane::py
