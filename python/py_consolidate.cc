// Consolidation from Python. Unlike the methods of KorvaneDB, these functions
// raise every engine error as a plain RuntimeError with the engine's text.
#include "py_consolidate.h"

#include "vector/similarity.h"
#include "py_engine/engine_object.h"

namespace korvane::py {

const Signature kConsolidate(nullptr, "consolidate",
                             {{"db"}, {"sim_threshold", "0.6"}, {"time_window_days", "7.0"},
                              {"min_cluster_size", "2"}, {"limit", "100"}, {"dry_run", "False"}},
                             "Consolidate clusters of similar, close-in-time memories into "
                             "synthesis memories.", false);
const Signature kFindConsolidationCandidates(
    nullptr, "find_consolidation_candidates",
    {{"db"}, {"sim_threshold", "0.6"}, {"time_window_days", "7.0"}, {"min_cluster_size", "2"},
     {"limit", "100"}},
    "Return the clusters a consolidation would form, without writing.", false);
const Signature kConsolidateCluster(nullptr, "consolidate_cluster",
                                    {{"db"}, {"source_rids"}, {"text"}, {"embedding", "None"}},
                                    "Write a synthesis memory for the given sources and retire "
                                    "them.", false);
const Signature kSummarizeCluster(nullptr, "summarize_cluster",
                                  {{"db"}, {"source_rids"}, {"text"}, {"embedding", "None"}},
                                  "Write a synthesis memory for the given sources, leaving them "
                                  "active.", false);
const Signature kRecordSynthesis(nullptr, "record_synthesis",
                                 {{"db"}, {"source_rids"}, {"text"}, {"axis"},
                                  {"idempotency_key"}, {"granularity", "\"atomic\""},
                                  {"embedding", "None"}, {"metadata", "None"}},
                                 "Write an explicit synthesis memory under an idempotency "
                                 "key.", false);
const Signature kCosineSimilarity(nullptr, "_cosine_similarity", {{"a"}, {"b"}},
                                  "Cosine similarity of two vectors (0.0 when either has norm "
                                  "0).", false);
const Signature kExtractiveSummary(nullptr, "_extractive_summary", {{"memories"}},
                                   "The extractive summary the engine would store for these "
                                   "memory dicts.", false);
const Signature kFindClusters(nullptr, "_find_clusters",
                              {{"memories"}, {"sim_threshold", "0.6"}, {"time_window_days", "7.0"},
                               {"min_cluster_size", "2"}, {"max_cluster_size", "10"}},
                              "Cluster memory dicts by similarity and time, as consolidation "
                              "does.", false);

namespace {

bool convert_scan_args(const Args& args, PyKorvaneDB*& db) {
  double sim = 0, days = 0;
  std::uint64_t min_size = 0, limit = 0;
  return get_db(args, "db", db) && args.get("sim_threshold", sim) &&
         args.get("time_window_days", days) && args.get("min_cluster_size", min_size) &&
         args.get("limit", limit);
}

bool convert_cluster_args(const Args& args, PyKorvaneDB*& db) {
  std::vector<std::string> rids;
  std::string text;
  std::optional<std::vector<float>> embedding;
  return get_db(args, "db", db) && args.get("source_rids", rids) && args.get("text", text) &&
         args.get("embedding", embedding);
}

}  // namespace

PyObject* py_consolidate(const Args& args) {
  PyKorvaneDB* db = nullptr;
  bool dry_run = false;
  const bool converted = convert_scan_args(args, db) && args.get("dry_run", dry_run);
  if (!converted_and_open(db, converted)) return nullptr;
  return not_implemented(kConsolidate);
}

PyObject* py_find_consolidation_candidates(const Args& args) {
  PyKorvaneDB* db = nullptr;
  const bool converted = convert_scan_args(args, db);
  if (!converted_and_open(db, converted)) return nullptr;
  return not_implemented(kFindConsolidationCandidates);
}

PyObject* py_consolidate_cluster(const Args& args) {
  PyKorvaneDB* db = nullptr;
  const bool converted = convert_cluster_args(args, db);
  if (!converted_and_open(db, converted)) return nullptr;
  return not_implemented(kConsolidateCluster);
}

PyObject* py_summarize_cluster(const Args& args) {
  PyKorvaneDB* db = nullptr;
  const bool converted = convert_cluster_args(args, db);
  if (!converted_and_open(db, converted)) return nullptr;
  return not_implemented(kSummarizeCluster);
}

PyObject* py_record_synthesis(const Args& args) {
  PyKorvaneDB* db = nullptr;
  std::vector<std::string> rids;
  std::string text, axis, key, granularity;
  std::optional<std::vector<float>> embedding;
  PyObject* metadata = nullptr;
  const bool converted =
      get_db(args, "db", db) && args.get("source_rids", rids) && args.get("text", text) &&
      args.get("axis", axis) && args.get("idempotency_key", key) &&
      args.get("granularity", granularity) && args.get("embedding", embedding) &&
      args.get_dict("metadata", metadata, true);
  if (!converted_and_open(db, converted)) return nullptr;
  return not_implemented(kRecordSynthesis);
}

PyObject* py_cosine_similarity(const Args& args) {
  std::vector<float> a, b;
  if (!args.get("a", a) || !args.get("b", b)) return nullptr;
  return PyFloat_FromDouble(cosine_similarity(a, b));
}

PyObject* py_extractive_summary(const Args&) {
  return not_implemented(kExtractiveSummary);
}

PyObject* py_find_clusters(const Args& args) {
  double sim = 0, days = 0;
  std::uint64_t min_size = 0, max_size = 0;
  if (!args.get("sim_threshold", sim) || !args.get("time_window_days", days) ||
      !args.get("min_cluster_size", min_size) || !args.get("max_cluster_size", max_size)) {
    return nullptr;
  }
  return not_implemented(kFindClusters);
}

}  // namespace korvane::py
