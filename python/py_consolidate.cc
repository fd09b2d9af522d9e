// Consolidation from Python. Unlike the methods of KorvaneDB, these functions
// raise every engine error as a plain RuntimeError with the engine's text.
#include "py_consolidate.h"

#include "engine/cognition/think.h"
#include "engine/consolidation/consolidate.h"
#include "engine/engine.h"
#include "py_engine/engine_object.h"
#include "py_types.h"
#include "vector/similarity.h"

namespace korvane::py {

// Carries Python calls into the engine's consolidation operations and hands the results back as
// Python objects. The trampoline has already bound the arguments; each body converts them in
// signature order into locals. Functions that take a `db` then pass the outcome of the conversion
// to with_db, together with a callback that runs the engine operation and builds the result. The
// helpers without a `db` work on plain vectors or on memory dicts read by get_memories. No state
// is kept here between calls.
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
// Defaults are Python literals, so the string default carries its own inner quotes: "\"atomic\""
// evaluates to the str atomic, where a bare atomic would be read as a name.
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

// Module functions raise every engine error as a plain RuntimeError with its
// text, never as the typed exceptions of the KorvaneDB methods.
PyObject* raise_plain(const Error& e) {
  // Returns nullptr so that a caller can set the error and leave in one statement, `return
  // raise_plain(...)`.
  PyErr_SetString(PyExc_RuntimeError, e.message().c_str());
  return nullptr;
}

PyObject* json_list(const std::vector<nlohmann::json>& items) {
  return to_py_list(items, [](const nlohmann::json& j) { return json_to_py(j); });
}

// One memory dict into the engine's form. A key that is present must hold a
// convertible value; "namespace" falls back to "default" instead.
bool dict_to_mem_with_embedding(PyObject* dict, MemoryWithEmbedding& m) {
  auto item = [dict](const char* key) { return dict_item(dict, key); };
  // Defaults go in first, so an absent key simply keeps its value: {"rid": "a"} yields empty text,
  // type "episodic", importance 0.5 and namespace "default". The embedding is not reset, so `m`
  // should arrive newly made, as get_memories provides it.
  m.rid.clear();
  m.text.clear();
  m.type = "episodic";
  m.created_at = 0.0;
  m.importance = 0.5;
  m.valence = 0.0;
  m.half_life = 604800.0;
  m.last_access = 0.0;
  m.metadata = nlohmann::json::object();
  m.namespace_ = "default";
  if (Ref v = item("rid"); v && !to_string(v.get(), m.rid)) return false;
  if (Ref v = item("text"); v && !to_string(v.get(), m.text)) return false;
  if (Ref v = item("type"); v && !to_string(v.get(), m.type)) return false;
  if (Ref v = item("embedding"); v && !to_f32_vec(v.get(), m.embedding)) return false;
  // Pairs each key with the address of its field, so that one loop converts them all. A failure
  // returns at once and leaves `m` partly filled, so it must not be used after false.
  const std::pair<const char*, double*> reals[] = {{"created_at", &m.created_at},
                                                   {"importance", &m.importance},
                                                   {"valence", &m.valence},
                                                   {"half_life", &m.half_life},
                                                   {"last_access", &m.last_access}};
  for (const auto& [key, out] : reals) {
    if (Ref v = item(key); v && !to_f64(v.get(), *out)) return false;
  }
  if (Ref v = item("metadata"); v && !py_to_json(v.get(), m.metadata)) return false;
  // A namespace that is not a str is skipped without an error, which keeps the default set above.
  if (Ref v = item("namespace"); v && PyUnicode_Check(v.get())) {
    if (!to_string(v.get(), m.namespace_)) {
      // The error has to be cleared because the function goes on to return true, and success must
      // not be reported with an exception pending. The default is written again in case the failed
      // conversion changed the field.
      PyErr_Clear();
      m.namespace_ = "default";
    }
  }
  return true;
}

// The argument `name` as a list of dicts (the caller's objects, kept by
// `dicts`) and their engine form.
bool get_memories(const Args& args, std::string_view name, DictList& dicts,
                  std::vector<MemoryWithEmbedding>& out) {
  if (!args.get(name, dicts)) return false;
  // Keeps out[k] and dicts.items[k] describing the same memory. py_find_clusters relies on this to
  // turn positions in `out` back into the caller's dicts.
  out.resize(dicts.items.size());
  for (std::size_t k = 0; k < dicts.items.size(); ++k) {
    if (!dict_to_mem_with_embedding(dicts.items[k], out[k])) return false;
  }
  return true;
}

// Writes the keys that dict_to_mem_with_embedding reads, except "namespace".
PyObject* mem_with_emb_to_dict(const MemoryWithEmbedding& m) {
  return DictBuilder()
      .str("rid", m.rid)
      .str("type", m.type)
      .str("text", m.text)
      .set("embedding", from_f32_vec(m.embedding))
      .f64("created_at", m.created_at)
      .f64("importance", m.importance)
      .f64("valence", m.valence)
      .f64("half_life", m.half_life)
      .f64("last_access", m.last_access)
      .json("metadata", m.metadata)
      .done();
}

// The arguments shared by consolidate and find_consolidation_candidates. `db` starts as nullptr
// because with_db is handed it even when conversion stopped before setting it.
struct ScanArgs {
  PyKorvaneDB* db = nullptr;
  double sim = 0;
  double days = 0;
  std::uint64_t min_size = 0;
  std::uint64_t limit = 0;
};

bool convert_scan_args(const Args& args, ScanArgs& out) {
  // The && chain stops at the first failure, so the exception raised belongs to the first bad
  // argument in signature order and no later getter runs with it pending. A negative
  // min_cluster_size or limit gives OverflowError, as both are unsigned.
  return get_db(args, "db", out.db) && args.get("sim_threshold", out.sim) &&
         args.get("time_window_days", out.days) && args.get("min_cluster_size", out.min_size) &&
         args.get("limit", out.limit);
}

struct ClusterArgs {
  PyKorvaneDB* db = nullptr;
  std::vector<std::string> rids;
  std::string text;
  std::optional<std::vector<float>> embedding;
};

bool convert_cluster_args(const Args& args, ClusterArgs& out) {
  return get_db(args, "db", out.db) && args.get("source_rids", out.rids) &&
         args.get("text", out.text) && args.get("embedding", out.embedding);
}

using ClusterOp = Result<nlohmann::json> (*)(KorvaneDB&, const std::vector<std::string>&,
                                             std::string_view,
                                             const std::optional<std::vector<float>>&);

// Shared body of consolidate_cluster and summarize_cluster, whose Python parameters and engine
// signatures match; only `op` differs. A failed conversion is not returned here but passed on to
// with_db.
PyObject* run_cluster_op(const Args& args, ClusterOp op) {
  ClusterArgs a;
  const bool converted = convert_cluster_args(args, a);
  return with_db(a.db, converted, [&](KorvaneDB* engine) -> PyObject* {
    Result<nlohmann::json> report = op(*engine, a.rids, a.text, a.embedding);
    if (!report.ok()) return raise_plain(report.error());
    return json_to_py(*report);
  });
}

}  // namespace

PyObject* py_consolidate(const Args& args) {
  ScanArgs a;
  bool dry_run = false;
  // dry_run comes last in the signature, so it is converted after the scan arguments.
  const bool converted = convert_scan_args(args, a) && args.get("dry_run", dry_run);
  return with_db(a.db, converted, [&](KorvaneDB* engine) -> PyObject* {
    // The entity test reads the links the background drain writes: before
    // it, a memory just recorded names nobody yet and clusters with memories
    // about anyone.
    if (a.limit > 0) cognition::drain_pending(*engine);
    // The engine's order differs from the Python one: the counts come first and the thresholds
    // last. With the defaults this passes 2, 100, true, false, 0.6, 7.0. Swapping the two counts
    // or the two thresholds would still compile.
    auto reports = consolidate::consolidate(*engine, a.min_size, a.limit,
                                            /*require_entity_overlap=*/true, dry_run, a.sim,
                                            a.days);
    if (!reports.ok()) return raise_plain(reports.error());
    return json_list(*reports);
  });
}

PyObject* py_find_consolidation_candidates(const Args& args) {
  ScanArgs a;
  const bool converted = convert_scan_args(args, a);
  return with_db(a.db, converted, [&](KorvaneDB* engine) -> PyObject* {
    if (a.limit > 0) cognition::drain_pending(*engine);  // as in py_consolidate
    auto clusters = consolidate::find_consolidation_candidates(
        *engine, a.min_size, a.limit, /*require_entity_overlap=*/true, a.sim, a.days);
    if (!clusters.ok()) return raise_plain(clusters.error());
    // Gives a list of clusters, each a list of dicts newly built from the engine's memories,
    // unlike py_find_clusters, which returns the caller's objects.
    return to_py_list(*clusters, [](const consolidate::Cluster& c) {
      return to_py_list(c, mem_with_emb_to_dict);
    });
  });
}

PyObject* py_consolidate_cluster(const Args& args) {
  return run_cluster_op(args, consolidate::consolidate_cluster);
}

PyObject* py_summarize_cluster(const Args& args) {
  return run_cluster_op(args, consolidate::summarize_cluster);
}

PyObject* py_record_synthesis(const Args& args) {
  PyKorvaneDB* db = nullptr;
  std::vector<std::string> rids;
  std::string text, axis, key, granularity;
  std::optional<std::vector<float>> embedding;
  // Borrowed, and still nullptr when None was passed.
  PyObject* metadata = nullptr;
  const bool converted =
      get_db(args, "db", db) && args.get("source_rids", rids) && args.get("text", text) &&
      args.get("axis", axis) && args.get("idempotency_key", key) &&
      args.get("granularity", granularity) && args.get("embedding", embedding) &&
      args.get_dict("metadata", metadata, /*allow_none=*/true);
  return with_db(db, converted, [&](KorvaneDB* engine) -> PyObject* {
    nlohmann::json meta = nlohmann::json::object();
    // None leaves `meta` as the empty object, so the engine receives a JSON object either way. A
    // value that cannot be converted ends the call before anything is recorded.
    if (metadata != nullptr && !py_to_json(metadata, meta)) return nullptr;
    // axis and granularity are neighbouring strings here and the idempotency key moves to the end,
    // so check the order when adding a parameter; a swap of the two would compile.
    auto report = consolidate::record_synthesis(*engine, rids, text, embedding, axis,
                                                granularity, meta, key);
    if (!report.ok()) return raise_plain(report.error());
    return json_to_py(*report);
  });
}

PyObject* py_cosine_similarity(const Args& args) {
  std::vector<float> a, b;
  if (!args.get("a", a) || !args.get("b", b)) return nullptr;
  return PyFloat_FromDouble(cosine_similarity(a, b));
}

PyObject* py_extractive_summary(const Args& args) {
  // `dicts` is only needed to keep the caller's objects alive while they are converted.
  DictList dicts;
  std::vector<MemoryWithEmbedding> mems;
  if (!get_memories(args, "memories", dicts, mems)) return nullptr;
  // An empty list summarises to the empty text.
  return from_string(consolidate::extractive_summary(mems));
}

PyObject* py_find_clusters(const Args& args) {
  DictList dicts;
  std::vector<MemoryWithEmbedding> mems;
  double sim = 0, days = 0;
  std::uint64_t min_size = 0, max_size = 0;
  // The memories are converted first, as in the signature, so a bad memory is reported before a
  // bad threshold.
  if (!get_memories(args, "memories", dicts, mems) || !args.get("sim_threshold", sim) ||
      !args.get("time_window_days", days) || !args.get("min_cluster_size", min_size) ||
      !args.get("max_cluster_size", max_size)) {
    return nullptr;
  }
  // find_clusters returns positions rather than a Result, so the window is checked beforehand. The
  // names passed are those of the Python call, and a refusal is raised as RuntimeError.
  if (Status window = consolidate::check_time_window("find_clusters", "time_window_days", days);
      !window.ok()) {
    return raise_plain(window.error());
  }
  const auto clusters = consolidate::find_clusters(mems, nullptr, min_size, max_size, sim, days);
  // The caller's own dict objects, not copies.
  return to_py_list(clusters, [&dicts](const std::vector<std::size_t>& positions) {
    // The items are borrowed from `dicts`, so each one placed in a list needs a reference of its
    // own. A cluster with positions {0, 2} becomes a list of the first and third dicts passed in.
    return to_py_list(positions, [&dicts](std::size_t p) { return Py_NewRef(dicts.items[p]); });
  });
}

}  // namespace korvane::py
