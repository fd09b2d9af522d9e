// Consolidation from Python. Unlike the methods of KorvaneDB, these functions
// raise every engine error as a plain RuntimeError with the engine's text.
#include "py_consolidate.h"

#include "vector/similarity.h"
#include "py_engine/engine_object.h"

namespace korvane::py {

const Signature kConsolidate(nullptr, "consolidate",
                             {{"db"}, {"sim_threshold", "0.6"}, {"time_window_days", "7.0"},
                              {"min_cluster_size", "2"}, {"limit", "100"}, {"dry_run", "False"}},
                             false);
const Signature kFindConsolidationCandidates(
    nullptr, "find_consolidation_candidates",
    {{"db"}, {"sim_threshold", "0.6"}, {"time_window_days", "7.0"}, {"min_cluster_size", "2"},
     {"limit", "100"}},
    false);
const Signature kConsolidateCluster(nullptr, "consolidate_cluster",
                                    {{"db"}, {"source_rids"}, {"text"}, {"embedding", "None"}},
                                    false);
const Signature kSummarizeCluster(nullptr, "summarize_cluster",
                                  {{"db"}, {"source_rids"}, {"text"}, {"embedding", "None"}},
                                  false);
const Signature kRecordSynthesis(nullptr, "record_synthesis",
                                 {{"db"}, {"source_rids"}, {"text"}, {"axis"},
                                  {"idempotency_key"}, {"granularity", "\"atomic\""},
                                  {"embedding", "None"}, {"metadata", "None"}},
                                 false);
const Signature kCosineSimilarity(nullptr, "_cosine_similarity", {{"a"}, {"b"}}, false);
const Signature kExtractiveSummary(nullptr, "_extractive_summary", {{"memories"}}, false);
const Signature kFindClusters(nullptr, "_find_clusters",
                              {{"memories"}, {"sim_threshold", "0.6"}, {"time_window_days", "7.0"},
                               {"min_cluster_size", "2"}, {"max_cluster_size", "10"}},
                              false);

namespace {

bool convert_scan_args(const Args& args, PyKorvaneDB*& db) {
  double sim = 0, days = 0;
  std::uint64_t min_size = 0, limit = 0;
  return get_db(args, 0, db) && args.get(1, sim) && args.get(2, days) &&
         args.get(3, min_size) && args.get(4, limit);
}

bool convert_cluster_args(const Args& args, PyKorvaneDB*& db) {
  std::vector<std::string> rids;
  std::string text;
  std::optional<std::vector<float>> embedding;
  return get_db(args, 0, db) && args.get(1, rids) && args.get(2, text) &&
         args.get(3, embedding);
}

}  // namespace

KV_PY_FUNCTION(py_consolidate, kConsolidate)
static PyObject* py_consolidate_impl(const Args& args) {
  PyKorvaneDB* db = nullptr;
  bool dry_run = false;
  if (!convert_scan_args(args, db) || !args.get(5, dry_run)) return nullptr;
  if (!db->engine_or_raise()) return nullptr;
  return not_implemented(kConsolidate);
}

KV_PY_FUNCTION(py_find_consolidation_candidates, kFindConsolidationCandidates)
static PyObject* py_find_consolidation_candidates_impl(const Args& args) {
  PyKorvaneDB* db = nullptr;
  if (!convert_scan_args(args, db)) return nullptr;
  if (!db->engine_or_raise()) return nullptr;
  return not_implemented(kFindConsolidationCandidates);
}

KV_PY_FUNCTION(py_consolidate_cluster, kConsolidateCluster)
static PyObject* py_consolidate_cluster_impl(const Args& args) {
  PyKorvaneDB* db = nullptr;
  if (!convert_cluster_args(args, db)) return nullptr;
  if (!db->engine_or_raise()) return nullptr;
  return not_implemented(kConsolidateCluster);
}

KV_PY_FUNCTION(py_summarize_cluster, kSummarizeCluster)
static PyObject* py_summarize_cluster_impl(const Args& args) {
  PyKorvaneDB* db = nullptr;
  if (!convert_cluster_args(args, db)) return nullptr;
  if (!db->engine_or_raise()) return nullptr;
  return not_implemented(kSummarizeCluster);
}

KV_PY_FUNCTION(py_record_synthesis, kRecordSynthesis)
static PyObject* py_record_synthesis_impl(const Args& args) {
  PyKorvaneDB* db = nullptr;
  std::vector<std::string> rids;
  std::string text, axis, key, granularity;
  std::optional<std::vector<float>> embedding;
  PyObject* metadata = nullptr;
  if (!get_db(args, 0, db) || !args.get(1, rids) || !args.get(2, text) || !args.get(3, axis) ||
      !args.get(4, key) || !args.get(5, granularity) || !args.get(6, embedding) ||
      !args.get_dict(7, metadata, true)) {
    return nullptr;
  }
  if (!db->engine_or_raise()) return nullptr;
  return not_implemented(kRecordSynthesis);
}

KV_PY_FUNCTION(py_cosine_similarity, kCosineSimilarity)
static PyObject* py_cosine_similarity_impl(const Args& args) {
  std::vector<float> a, b;
  if (!args.get(0, a) || !args.get(1, b)) return nullptr;
  return PyFloat_FromDouble(cosine_similarity(a, b));
}

KV_PY_FUNCTION(py_extractive_summary, kExtractiveSummary)
static PyObject* py_extractive_summary_impl(const Args&) {
  return not_implemented(kExtractiveSummary);
}

KV_PY_FUNCTION(py_find_clusters, kFindClusters)
static PyObject* py_find_clusters_impl(const Args& args) {
  double sim = 0, days = 0;
  std::uint64_t min_size = 0, max_size = 0;
  if (!args.get(1, sim) || !args.get(2, days) || !args.get(3, min_size) ||
      !args.get(4, max_size)) {
    return nullptr;
  }
  return not_implemented(kFindClusters);
}

}  // namespace korvane::py
