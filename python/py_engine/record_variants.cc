// The write variants of KorvaneDB: `record_batch` (many memories in one
// all-or-nothing engine call) and the procedural-memory methods
// (`record_procedural`, `surface_procedural`, `reinforce_procedural`,
// `procedural_stats`). Each converts its arguments, makes the closed check,
// obtains vectors where the caller gave none and calls one engine operation;
// every check of the memories themselves belongs to the engine.
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/write/write_variants.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

// Turns Python arguments into engine calls for memory batches and procedural memories, and engine
// results back into Python objects. Arguments are fetched by the parameter names in the
// signatures, so a name changed there must change in the matching `args.get` too. The two
// recording methods work in stages: convert the arguments and check that the store is open, obtain
// missing vectors, which may run host Python code, and then take the engine through `with_engine`.
// No engine pointer is held across the embedder. The other methods embed nothing, so one
// `with_engine` call covers conversion result, closed check and engine call.
const Signature kRecordBatch("KorvaneDB", "record_batch", {{"inputs"}},
                             "Record a list of memories, one dict per memory with the keys of "
                             "`record` (\"text\" required), in one all-or-nothing write; returns "
                             "their rids in input order. Items without \"embedding\" are embedded "
                             "first; an item with \"idempotency_key\" must carry its own "
                             "\"embedding\".");
const Signature kRecordProcedural("KorvaneDB", "record_procedural",
                                  {{"text"},
                                   {"embedding", "None"},
                                   {"domain", "\"general\""},
                                   {"task_context", "\"\""},
                                   {"effectiveness", "0.5"},
                                   {"namespace", "\"default\""}},
                                  "Record how a task was done and how well it worked: a memory of "
                                  "type \"procedural\" whose importance and certainty are "
                                  "`effectiveness` clamped to 0..1. Returns its rid.");
const Signature kSurfaceProcedural("KorvaneDB", "surface_procedural",
                                   {{"query_embedding"},
                                    {"query_text", "None"},
                                    {"domain", "None"},
                                    {"top_k", "5"},
                                    {"namespace", "None"}},
                                   "Recall the procedural memories closest to the query, best "
                                   "first, without reinforcing them.");
// By the formula in this text, an old importance of 0.5 and an outcome of 1.0 give 0.35 + 0.3 =
// 0.65; a second outcome of 1.0 then gives 0.755.
const Signature kReinforceProcedural("KorvaneDB", "reinforce_procedural",
                                     {{"rid"}, {"outcome"}},
                                     "Fold an outcome into a procedural memory: importance and "
                                     "certainty become 0.7 x the old importance + 0.3 x "
                                     "`outcome`, clamped to 0..1. False when `rid` is not an "
                                     "active procedural memory.");
const Signature kProceduralStats("KorvaneDB", "procedural_stats", {{"namespace", "None"}},
                                 "Active procedural memories per domain, most first: dicts with "
                                 "\"domain\", \"count\" and \"avg_effectiveness\".");

constexpr const char* kMissingText = "Each input must have a 'text' key";
// Raised by `convert_item` before the embedder is called, so a refused keyed item costs no
// embedding.
constexpr const char* kBatchKeyNeedsVector =
    "idempotency_key on a record_batch item requires an explicit 'embedding': the batch digest "
    "includes the caller's vector (API-byte identity), and a wrapper-generated vector would make "
    "an honest retry a false conflict. Pass the embedding, or use record(text, "
    "idempotency_key=...) for an engine-embedded keyed write.";

// One batch key: absent keeps `out` (its default); present is converted
// (None included, which the strict converters refuse).
template <typename T, typename Conv>
bool item_value(PyObject* dict, const char* key, T& out, Conv conv) {
  Ref v = dict_item(dict, key);
  if (!v) return true;
  // The converter writes straight into `out`, so after a failure the field must not be relied on;
  // the caller abandons the whole item.
  if (!conv(v.get(), out)) return prefix_type_error(key);
  return true;
}

// An optional batch key: absent or None gives no value.
template <typename T, typename Conv>
bool item_optional(PyObject* dict, const char* key, std::optional<T>& out, Conv conv) {
  Ref v = dict_item(dict, key);
  if (!v || v.get() == Py_None) return true;
  // Converting into a local first means `out` gains a value only after the conversion succeeded. A
  // failed or missing key leaves the optional empty.
  T value{};
  if (!conv(v.get(), value)) return prefix_type_error(key);
  out = std::move(value);
  return true;
}

// One batch item, its keys read in a fixed order. Its vector comes from the
// item, else from the embedder (never for a keyed item).
bool convert_item(PyKorvaneDB* self, PyObject* dict, RecordInput& in) {
  // Text is read first because the embedder may need it further down. A missing key is a
  // ValueError, while a key that is present with the wrong type goes through `prefix_type_error`.
  Ref text = dict_item(dict, "text");
  if (!text) {
    PyErr_SetString(PyExc_ValueError, kMissingText);
    return false;
  }
  if (!to_string(text.get(), in.text)) return prefix_type_error("text");
  if (!item_value(dict, "memory_type", in.memory_type, to_string) ||
      !item_value(dict, "importance", in.importance, to_f64) ||
      !item_value(dict, "valence", in.valence, to_f64) ||
      !item_value(dict, "half_life", in.half_life, to_f64) ||
      !item_value(dict, "metadata", in.metadata, py_to_json)) {
    return false;
  }
  // Here the key is only tested for presence; its conversion comes at the end. So {"text": "a",
  // "idempotency_key": 5} without a vector fails with the missing-embedding message, not with a
  // type error for the key.
  Ref key = dict_item(dict, "idempotency_key");
  const bool keyed = key && key.get() != Py_None;
  Ref embedding = dict_item(dict, "embedding");
  // An explicit None counts as no embedding, just like an absent key. It then leads to the refusal
  // for a keyed item or to the embedder for an unkeyed one.
  if (embedding && embedding.get() != Py_None) {
    if (!to_f32_vec(embedding.get(), in.embedding)) return prefix_type_error("embedding");
  } else if (keyed) {
    PyErr_SetString(PyExc_ValueError, kBatchKeyNeedsVector);
    return false;
  } else if (!embed_text(self, in.text, in.embedding)) {
    return false;
  }
  // These keys are converted after the vector is obtained, so a bad "certainty" on an unkeyed item
  // is reported only once the embedder has run. The `&&` chain stops at the first failure, which
  // keeps that key's exception as the one raised.
  return item_value(dict, "namespace", in.namespace_, to_string) &&
         item_value(dict, "certainty", in.certainty, to_f64) &&
         item_value(dict, "domain", in.domain, to_string) &&
         item_value(dict, "source", in.source, to_string) &&
         item_optional(dict, "emotional_state", in.emotional_state, to_string) &&
         item_optional(dict, "idempotency_key", in.idempotency_key, to_string) &&
         item_optional(dict, "created_at", in.created_at, to_f64);
}

PyObject* py_record_batch(PyKorvaneDB* self, const Args& args) {
  DictList dicts;
  // The closed check comes before the items are converted, so a store that is already closed never
  // causes an embedder call.
  if (!converted_and_open(self, args.get("inputs", dicts))) return nullptr;
  // The inputs are default-constructed, and those defaults are what an item keeps for its absent
  // keys. Item k fills slot k, which keeps the engine's input in the caller's order.
  std::vector<RecordInput> inputs(dicts.items.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    // Returning here comes before any engine write. If the third of three items lacks "text", the
    // first two may already have been embedded, but nothing is stored.
    if (!convert_item(self, dicts.items[k], inputs[k])) return nullptr;
  }
  // A host embedder may have closed the store while it ran.
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    Result<std::vector<std::string>> rids = db->record_batch(inputs);
    if (!rids.ok()) return raise_error(rids.error());
    return from_string_vec(*rids);
  });
}

PyObject* py_record_procedural(PyKorvaneDB* self, const Args& args) {
  std::string text, domain, task_context, ns;
  std::optional<std::vector<float>> embedding;
  double effectiveness = 0.0;
  // Conversion stops at the first failing argument and the later variables keep their initial
  // values. Nothing may read them until the check below has passed.
  const bool converted =
      args.get("text", text) && args.get("embedding", embedding) && args.get("domain", domain) &&
      args.get("task_context", task_context) && args.get("effectiveness", effectiveness) &&
      args.get("namespace", ns);
  if (!converted_and_open(self, converted)) return nullptr;
  std::vector<float> vector;
  // The test is for presence, not length: a vector given by the caller goes to the engine as it
  // is, and only None asks for embedding.
  if (embedding) {
    vector = std::move(*embedding);
  } else if (!embed_text(self, text, vector)) {
    return nullptr;
  }
  // The engine is fetched anew here because `embed_text` may have run host code that closed the
  // store since the first check.
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    Result<std::string> rid =
        db->record_procedural(text, std::move(vector), effectiveness, domain, task_context, ns);
    if (!rid.ok()) return raise_error(rid.error());
    return from_string(*rid);
  });
}

PyObject* py_surface_procedural(PyKorvaneDB* self, const Args& args) {
  std::vector<float> query;
  std::optional<std::string> query_text, domain, ns;
  std::uint64_t top_k = 0;
  const bool converted = args.get("query_embedding", query) &&
                         args.get("query_text", query_text) && args.get("domain", domain) &&
                         args.get("top_k", top_k) && args.get("namespace", ns);
  // One combined check is enough here: the query vector is required, so no embedder runs between
  // conversion and the engine call.
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    Result<std::vector<RecallResult>> results =
        db->surface_procedural(query, query_text, domain, static_cast<std::size_t>(top_k), ns);
    if (!results.ok()) return raise_error(results.error());
    return recall_results_to_list(*results);
  });
}

PyObject* py_reinforce_procedural(PyKorvaneDB* self, const Args& args) {
  std::string rid;
  double outcome = 0.0;
  const bool converted = args.get("rid", rid) && args.get("outcome", outcome);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // Two outcomes stay separate: an engine error raises, while a successful result holding false
    // becomes Python's False.
    Result<bool> updated = db->reinforce_procedural(rid, outcome);
    if (!updated.ok()) return raise_error(updated.error());
    return PyBool_FromLong(*updated);
  });
}

PyObject* py_procedural_stats(PyKorvaneDB* self, const Args& args) {
  std::optional<std::string> ns;
  // The argument is converted before `with_engine` is entered, so the lambda, which captures `ns`
  // by reference, sees the converted value.
  return with_engine(self, args.get("namespace", ns), [&](KorvaneDB* db) -> PyObject* {
    Result<std::vector<ProceduralStat>> stats = db->procedural_stats(ns);
    if (!stats.ok()) return raise_error(stats.error());
    return to_py_list(*stats, [](const ProceduralStat& s) {
      return DictBuilder()
          .str("domain", s.domain)
          .i64("count", s.count)
          .f64("avg_effectiveness", s.avg_importance)
          .done();
    });
  });
}

}  // namespace

// Pairs each signature with its function at compile time. The function must be the one that reads
// that signature's parameter names, since `args.get` looks them up by name.
std::vector<MethodEntry> record_variants_methods() {
  return {
      method<kRecordBatch, py_record_batch>(),
      method<kRecordProcedural, py_record_procedural>(),
      method<kSurfaceProcedural, py_surface_procedural>(),
      method<kReinforceProcedural, py_reinforce_procedural>(),
      method<kProceduralStats, py_procedural_stats>(),
  };
}

}  // namespace korvane::py
