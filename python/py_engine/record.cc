// The record methods of KorvaneDB: `record` (the caller's vector, the
// engine's embedder or the host's) and `record_text` (always embedded here).
// Every check of the memory's content belongs to the engine; these methods
// only convert arguments, pick where the vector comes from and call one
// engine write.
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/write/record.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

// `embedding` and `idempotency_key` are what set this apart from kRecordText. They also interact:
// without a vector, a key is accepted only if the engine has its own embedder, a rule py_record
// enforces since a signature cannot express it.
const Signature kRecord("KorvaneDB", "record",
                        {{"text"},
                         {"memory_type", "\"episodic\""},
                         {"importance", "0.5"},
                         {"valence", "0.0"},
                         {"half_life", "604800.0"},
                         {"metadata", "None"},
                         {"embedding", "None"},
                         {"namespace", "\"default\""},
                         {"certainty", "0.8"},
                         {"domain", "\"general\""},
                         {"source", "\"user\""},
                         {"emotional_state", "None"},
                         {"idempotency_key", "None"},
                         {"created_at", "None"}},
                        "Record one memory and return its rid. The vector is `embedding` when "
                        "given, else the engine's embedder (or the host embedder) embeds "
                        "`text`.\n\n"
                        "With `idempotency_key`, a retry with the same key and the same payload "
                        "returns the rid of the first write and writes nothing, while the same "
                        "key with a different payload raises IdempotencyConflict. `created_at` is "
                        "a caller-supplied event time in epoch seconds for historical import: it "
                        "is stored as the creation, update and last-access time and is part of "
                        "the idempotency digest, so a retry with another `created_at` is a "
                        "different write.");

// With no `idempotency_key` to pass, a repeated call cannot be tied to an earlier one by its key.
// The other defaults match those of kRecord and have to be changed in both places to stay equal.
const Signature kRecordText("KorvaneDB", "record_text",
                            {{"text"},
                             {"memory_type", "\"episodic\""},
                             {"importance", "0.5"},
                             {"valence", "0.0"},
                             {"half_life", "604800.0"},
                             {"metadata", "None"},
                             {"namespace", "\"default\""},
                             {"certainty", "0.8"},
                             {"domain", "\"general\""},
                             {"source", "\"user\""},
                             {"emotional_state", "None"},
                             {"created_at", "None"}},
                            "Embed `text` (with the engine's embedder, else the host embedder) "
                            "and record it; returns the rid.");

constexpr const char* kKeyNeedsVector =
    "idempotency_key with a Python-side fallback embedder is not supported: the wrapper "
    "generates the vector outside the engine, so a drift across retries would fake a conflict. "
    "Pass an explicit `embedding`, or attach an engine embedder (bundled/named).";

// Metadata as the engine stores it: None is the empty object.
bool metadata_json(PyObject* dict, nlohmann::json& out) {
  // A null pointer is how a metadata argument of None arrives. Giving the engine an object instead
  // of JSON null means omitted metadata and an empty dict look the same to it.
  if (dict == nullptr) {
    out = nlohmann::json::object();
    return true;
  }
  return py_to_json(dict, out);
}

// Picks the source of the vector in a fixed order: the caller's `embedding`, then the engine's
// embedder, then the host's. For example, a call with a key and no vector succeeds through an
// engine embedder, but raises ValueError when only a host embedder could serve.
PyObject* py_record(PyKorvaneDB* self, const Args& args) {
  RecordRequest req;
  PyObject* metadata = nullptr;
  std::optional<std::vector<float>> embedding;
  const bool converted = args.get("text", req.text) && args.get("memory_type", req.memory_type) &&
                         args.get("importance", req.importance) &&
                         args.get("valence", req.valence) &&
                         args.get("half_life", req.half_life) &&
                         args.get_dict("metadata", metadata, /*allow_none=*/true) &&
                         args.get("embedding", embedding) &&
                         args.get("namespace", req.namespace_) &&
                         args.get("certainty", req.certainty) && args.get("domain", req.domain) &&
                         args.get("source", req.source) &&
                         args.get("emotional_state", req.emotional_state) &&
                         args.get("idempotency_key", req.idempotency_key) &&
                         args.get("created_at", req.created_at);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // Converted before any branch, so metadata that cannot be expressed as JSON fails the call
    // before an embedding is computed or anything is written.
    if (!metadata_json(metadata, req.metadata)) return nullptr;

    // A starting value only: each branch below either assigns the engine's answer or returns, so
    // the empty string never reaches the caller.
    Result<std::string> rid = std::string();
    // The test is whether a vector was given, not how long it is. The engine's embedder is not
    // consulted in this case, even if there is one.
    if (embedding) {
      req.embedding = std::move(*embedding);
      rid = db->record_with_idempotency(req);
    } else if (db->has_embedder()) {
      // Here `req.embedding` is left unfilled, because this call has the engine make the vector
      // from `req.text` itself.
      rid = db->record_text_with_idempotency(req);
    } else if (req.idempotency_key) {
      // Decided before any embedding: a host-made vector could drift between
      // retries and turn an honest retry into a conflict.
      PyErr_SetString(PyExc_ValueError, kKeyNeedsVector);
      return nullptr;
    } else {
      // Reached only without a key, so a vector that differs between two runs cannot clash with an
      // earlier write under the same key.
      if (!embed_text(self, req.text, req.embedding)) return nullptr;
      // The host embedder may have closed the store while it ran.
      db = self->engine_or_raise();
      if (!db) return nullptr;
      rid = db->record_with_idempotency(req);
    }
    // All three writes end here, and a repeat recognised by its key returns the first rid through
    // the same path as a fresh write.
    if (!rid.ok()) return raise_error(rid.error());
    return from_string(*rid);
  });
}

// Always embeds through embed_text and then uses the same engine write as `record` with a given
// vector. The key in `req` keeps its default, since the signature offers none.
PyObject* py_record_text(PyKorvaneDB* self, const Args& args) {
  RecordRequest req;
  PyObject* metadata = nullptr;
  const bool converted =
      args.get("text", req.text) && args.get("memory_type", req.memory_type) &&
      args.get("importance", req.importance) && args.get("valence", req.valence) &&
      args.get("half_life", req.half_life) &&
      args.get_dict("metadata", metadata, /*allow_none=*/true) &&
      args.get("namespace", req.namespace_) && args.get("certainty", req.certainty) &&
      args.get("domain", req.domain) && args.get("source", req.source) &&
      args.get("emotional_state", req.emotional_state) && args.get("created_at", req.created_at);
  // Makes the conversion and closed checks up front, so a bad argument or a closed store ends the
  // call before the cost of an embedding.
  if (!converted_and_open(self, converted)) return nullptr;
  // Embedding comes before the metadata conversion.
  if (!embed_text(self, req.text, req.embedding)) return nullptr;
  // The engine is fetched only now, after the embedding, which may have run host code. Taking `db`
  // earlier and keeping it across that step would risk using a store closed in the meantime.
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    // Because this follows the embedding, bad metadata is reported only after the text was
    // embedded, the reverse of the order in py_record. Nothing has been written by then in either
    // method.
    if (!metadata_json(metadata, req.metadata)) return nullptr;
    Result<std::string> rid = db->record_with_idempotency(req);
    if (!rid.ok()) return raise_error(rid.error());
    return from_string(*rid);
  });
}

}  // namespace

// Both entries return the rid as a string, so callers can switch between them without changing how
// they read the result.
std::vector<MethodEntry> record_methods() {
  return {
      method<kRecord, py_record>(),
      method<kRecordText, py_record_text>(),
  };
}

}  // namespace korvane::py
