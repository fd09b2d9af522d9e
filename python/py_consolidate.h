// The consolidation module functions: five act on a store through `db`, three
// are utilities over plain values.
#pragma once

#include "binding.h"

namespace korvane::py {

extern const Signature kConsolidate;
extern const Signature kFindConsolidationCandidates;
extern const Signature kConsolidateCluster;
extern const Signature kSummarizeCluster;
extern const Signature kRecordSynthesis;
extern const Signature kCosineSimilarity;
extern const Signature kExtractiveSummary;
extern const Signature kFindClusters;

KV_PY_ENTRY(py_consolidate);
KV_PY_ENTRY(py_find_consolidation_candidates);
KV_PY_ENTRY(py_consolidate_cluster);
KV_PY_ENTRY(py_summarize_cluster);
KV_PY_ENTRY(py_record_synthesis);
KV_PY_ENTRY(py_cosine_similarity);
KV_PY_ENTRY(py_extractive_summary);
KV_PY_ENTRY(py_find_clusters);

}  // namespace korvane::py
