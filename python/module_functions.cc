// The module-level functions, in the order the module registers them.
#include "binding.h"
#include "module_parts.h"
#include "py_consolidate.h"
#include "py_triggers.h"

#include "base/tuning.h"

namespace korvane::py {
namespace {

const Signature kTuningFingerprint(nullptr, "tuning_fingerprint", {}, false);

KV_PY_FUNCTION(py_tuning_fingerprint, kTuningFingerprint)
static PyObject* py_tuning_fingerprint_impl(const Args&) {
  // Read once per process on first use; later environment changes are not seen.
  return from_string(tuning().fingerprint());
}

}  // namespace

PyMethodDef* module_functions() {
  static PyMethodDef* table = method_table({
      {&kCheckDecayTriggers, py_check_decay_triggers,
       "Run the decay detector over the store and return its triggers, unsaved."},
      {&kCheckConsolidationTriggers, py_check_consolidation_triggers,
       "Run the consolidation-readiness detector and return its triggers, unsaved."},
      {&kCheckAllTriggers, py_check_all_triggers,
       "Run every standing detector and return their triggers, unsaved."},
      {&kConsolidate, py_consolidate,
       "Consolidate clusters of similar, close-in-time memories into synthesis memories."},
      {&kFindConsolidationCandidates, py_find_consolidation_candidates,
       "Return the clusters a consolidation would form, without writing."},
      {&kConsolidateCluster, py_consolidate_cluster,
       "Write a synthesis memory for the given sources and retire them."},
      {&kSummarizeCluster, py_summarize_cluster,
       "Write a synthesis memory for the given sources, leaving them active."},
      {&kRecordSynthesis, py_record_synthesis,
       "Write an explicit synthesis memory under an idempotency key."},
      {&kCosineSimilarity, py_cosine_similarity,
       "Cosine similarity of two vectors (0.0 when either has norm 0)."},
      {&kTuningFingerprint, py_tuning_fingerprint,
       "The ranking tuning in force in this process, as one line of text."},
      {&kExtractiveSummary, py_extractive_summary,
       "The extractive summary the engine would store for these memory dicts."},
      {&kFindClusters, py_find_clusters,
       "Cluster memory dicts by similarity and time, as consolidation does."},
  });
  return table;
}

}  // namespace korvane::py
