// The module-level functions, in the order the module registers them.
#include "binding.h"
#include "module_parts.h"
#include "py_consolidate.h"
#include "py_triggers.h"

#include "base/tuning.h"

namespace korvane::py {
namespace {

// Builds the table of functions that module initialisation walks to its sentinel, adding each row
// to the module under its signature's name. The tuning fingerprint is defined here; the other rows
// take their signature and body from elsewhere, and a row pairs the two through a trampoline.
const Signature kTuningFingerprint(nullptr, "tuning_fingerprint", {},
                                   "The ranking tuning in force in this process, as one line of "
                                   "text.", false);

PyObject* py_tuning_fingerprint(const Args&) {
  // Read once per process on first use; later environment changes are not seen.
  return from_string(tuning().fingerprint());
}

}  // namespace

PyMethodDef* module_functions() {
  // Built by the first call and shared by later ones. The rows must stay alive for the process,
  // because the function objects made from them keep pointing at them.
  static PyMethodDef* table = method_table({
      function<kCheckDecayTriggers, py_check_decay_triggers>(),
      function<kCheckConsolidationTriggers, py_check_consolidation_triggers>(),
      function<kCheckAllTriggers, py_check_all_triggers>(),
      function<kConsolidate, py_consolidate>(),
      function<kFindConsolidationCandidates, py_find_consolidation_candidates>(),
      function<kConsolidateCluster, py_consolidate_cluster>(),
      function<kSummarizeCluster, py_summarize_cluster>(),
      function<kRecordSynthesis, py_record_synthesis>(),
      function<kCosineSimilarity, py_cosine_similarity>(),
      function<kTuningFingerprint, py_tuning_fingerprint>(),
      function<kExtractiveSummary, py_extractive_summary>(),
      function<kFindClusters, py_find_clusters>(),
  });
  return table;
}

}  // namespace korvane::py
