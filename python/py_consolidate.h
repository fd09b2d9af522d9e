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

PyObject* py_consolidate(const Args& args);
PyObject* py_find_consolidation_candidates(const Args& args);
PyObject* py_consolidate_cluster(const Args& args);
PyObject* py_summarize_cluster(const Args& args);
PyObject* py_record_synthesis(const Args& args);
PyObject* py_cosine_similarity(const Args& args);
PyObject* py_extractive_summary(const Args& args);
PyObject* py_find_clusters(const Args& args);

}  // namespace korvane::py
