// Knowledge-graph methods of KorvaneDB: manual relations, edges and claims,
// stated-claim attachment, entity search and links, learned relation
// templates, and the re-extraction passes.
#include <climits>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/graph/graph_ops.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

const Signature kRelate("KorvaneDB", "relate",
                        {{"src"}, {"dst"}, {"rel_type", "\"related_to\""}, {"weight", "1.0"}});
const Signature kGetEdges("KorvaneDB", "get_edges", {{"entity"}});
const Signature kGetClaims("KorvaneDB", "get_claims", {{"entity"}, {"namespace", "None"}});
const Signature kAttachClaims("KorvaneDB", "attach_claims", {{"memory_rid"}, {"claims"}});
const Signature kSearchEntities("KorvaneDB", "search_entities",
                                {{"pattern", "None"}, {"entity_type", "None"}, {"limit", "20"}});
const Signature kLinkMemoryEntity("KorvaneDB", "link_memory_entity",
                                  {{"memory_rid"}, {"entity_name"}});
const Signature kBackfillMemoryEntities("KorvaneDB", "backfill_memory_entities", {});
const Signature kLearnedPatterns("KorvaneDB", "learned_relation_patterns",
                                 {{"namespace", "\"default\""}});
const Signature kForgetPatterns("KorvaneDB", "forget_learned_relation_patterns",
                                {{"namespace", "\"default\""}});
const Signature kReextractClaims("KorvaneDB", "reextract_claims",
                                 {{"namespace", "None"}, {"dry_run", "False"}});
const Signature kReextractEntities("KorvaneDB", "reextract_entities", {{"dry_run", "False"}});

PyObject* edge_to_dict(const Edge& e) {
  return DictBuilder()
      .str("edge_id", e.edge_id)
      .str("src", e.src)
      .str("dst", e.dst)
      .str("rel_type", e.rel_type)
      .f64("weight", e.weight)
      .done();
}

PyObject* entity_to_dict(const Entity& e) {
  return DictBuilder()
      .str("name", e.name)
      .str("entity_type", e.entity_type)
      .f64("first_seen", e.first_seen)
      .f64("last_seen", e.last_seen)
      .i64("mention_count", e.mention_count)
      .done();
}

// A JSON report as Python values; a serializer failure is a RuntimeError.
template <typename Fn>
PyObject* json_result(Fn&& build) {
  try {
    return json_to_py(build());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

// The value under the first of `keys` present in the dict (borrowed), or
// nullptr when none is.
PyObject* first_key(PyObject* dict, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (PyObject* v = PyDict_GetItemString(dict, k)) return v;
  }
  return nullptr;
}

bool required_text(PyObject* dict, std::initializer_list<const char*> keys, const char* missing,
                   std::string& out) {
  PyObject* v = first_key(dict, keys);
  if (!v) {
    PyErr_SetString(PyExc_ValueError, missing);
    return false;
  }
  return to_string(v, out);
}

bool optional_f64(PyObject* dict, const char* key, std::optional<double>& out) {
  PyObject* v = PyDict_GetItemString(dict, key);
  if (!v || v == Py_None) return true;
  double d = 0.0;
  if (!to_f64(v, d)) return false;
  out = d;
  return true;
}

bool stated_claim_from(PyObject* dict, StatedClaim& c) {
  if (!required_text(dict, {"src", "subject"}, "claim needs 'src' (or 'subject')", c.src) ||
      !required_text(dict, {"rel_type", "relation", "rel"}, "claim needs 'rel_type' (or 'relation')",
                     c.rel_type) ||
      !required_text(dict, {"dst", "object"}, "claim needs 'dst' (or 'object')", c.dst)) {
    return false;
  }
  if (PyObject* p = PyDict_GetItemString(dict, "polarity")) {
    std::int64_t polarity = 0;
    if (!to_i64(p, polarity)) return false;
    if (polarity < INT32_MIN || polarity > INT32_MAX) {
      PyErr_SetString(PyExc_OverflowError, "polarity out of range for a 32-bit integer");
      return false;
    }
    c.polarity = static_cast<std::int32_t>(polarity);
  }
  return optional_f64(dict, "valid_from", c.valid_from) &&
         optional_f64(dict, "valid_to", c.valid_to);
}

// `claims` as a list of dictionaries (borrowed from `holder`): a sequence,
// not a text, whose every element is a dictionary.
bool claim_dicts(const Args& args, int i, Ref& holder, std::vector<PyObject*>& dicts) {
  PyObject* seq = args.raw(i);
  const char* name = args.signature().param(i).name;
  if (PyUnicode_Check(seq) || PyBytes_Check(seq) || !PySequence_Check(seq)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'Sequence'",
                 name, Py_TYPE(seq)->tp_name);
    return false;
  }
  holder = Ref(PySequence_Fast(seq, "claims must be a sequence"));
  if (!holder) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(holder.get());
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* item = PySequence_Fast_GET_ITEM(holder.get(), k);
    if (!PyDict_Check(item)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'PyDict'",
                   name, Py_TYPE(item)->tp_name);
      return false;
    }
    dicts.push_back(item);
  }
  return true;
}

KV_PY_METHOD(PyKorvaneDB, py_relate, kRelate, Borrow::kShared)
static PyObject* py_relate_impl(PyKorvaneDB* self, const Args& args) {
  std::string src, dst, rel_type;
  double weight = 1.0;
  if (!args.get(0, src) || !args.get(1, dst) || !args.get(2, rel_type) || !args.get(3, weight)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto id = relate(*db, src, dst, rel_type, weight);
  if (!id.ok()) return raise_error(id.error());
  return from_string(*id);
}

KV_PY_METHOD(PyKorvaneDB, py_get_edges, kGetEdges, Borrow::kShared)
static PyObject* py_get_edges_impl(PyKorvaneDB* self, const Args& args) {
  std::string entity;
  if (!args.get(0, entity)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto edges = get_edges(*db, entity);
  if (!edges.ok()) return raise_error(edges.error());
  return to_py_list(*edges, edge_to_dict);
}

KV_PY_METHOD(PyKorvaneDB, py_get_claims, kGetClaims, Borrow::kShared)
static PyObject* py_get_claims_impl(PyKorvaneDB* self, const Args& args) {
  std::string entity;
  std::optional<std::string> ns;
  if (!args.get(0, entity) || !args.get(1, ns)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto claims = get_claims(*db, entity, ns);
  if (!claims.ok()) return raise_error(claims.error());
  return json_to_py(*claims);
}

KV_PY_METHOD(PyKorvaneDB, py_attach_claims, kAttachClaims, Borrow::kShared)
static PyObject* py_attach_claims_impl(PyKorvaneDB* self, const Args& args) {
  std::string rid;
  Ref holder;
  std::vector<PyObject*> dicts;
  if (!args.get(0, rid) || !claim_dicts(args, 1, holder, dicts)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  // Every dictionary is read before the engine sees any claim, so one
  // malformed claim stores nothing.
  std::vector<StatedClaim> claims;
  for (PyObject* d : dicts) {
    StatedClaim c;
    if (!stated_claim_from(d, c)) return nullptr;
    claims.push_back(std::move(c));
  }
  auto report = attach_claims(*db, rid, claims);
  if (!report.ok()) return raise_error(report.error());
  return json_result([&] { return report->to_json(); });
}

KV_PY_METHOD(PyKorvaneDB, py_search_entities, kSearchEntities, Borrow::kShared)
static PyObject* py_search_entities_impl(PyKorvaneDB* self, const Args& args) {
  std::optional<std::string> pattern, entity_type;
  std::uint64_t limit = 0;
  if (!args.get(0, pattern) || !args.get(1, entity_type) || !args.get(2, limit)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto found = search_entities(*db, pattern, entity_type, limit);
  if (!found.ok()) return raise_error(found.error());
  return to_py_list(*found, entity_to_dict);
}

KV_PY_METHOD(PyKorvaneDB, py_link_memory_entity, kLinkMemoryEntity, Borrow::kShared)
static PyObject* py_link_memory_entity_impl(PyKorvaneDB* self, const Args& args) {
  std::string rid, name;
  if (!args.get(0, rid) || !args.get(1, name)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  Status st = link_memory_entity(*db, rid, name);
  if (!st.ok()) return raise_error(st.error());
  Py_RETURN_NONE;
}

KV_PY_METHOD(PyKorvaneDB, py_backfill_memory_entities, kBackfillMemoryEntities, Borrow::kShared)
static PyObject* py_backfill_memory_entities_impl(PyKorvaneDB* self, const Args&) {
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto n = backfill_memory_entities(*db);
  if (!n.ok()) return raise_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

KV_PY_METHOD(PyKorvaneDB, py_learned_relation_patterns, kLearnedPatterns, Borrow::kShared)
static PyObject* py_learned_relation_patterns_impl(PyKorvaneDB* self, const Args& args) {
  std::string ns;
  if (!args.get(0, ns)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto patterns = learned_relation_patterns(*db, ns);
  if (!patterns.ok()) return raise_error(patterns.error());
  return json_result([&] {
    nlohmann::json list = nlohmann::json::array();
    for (const LearnedRelationPattern& p : *patterns) list.push_back(p.to_json());
    return list;
  });
}

KV_PY_METHOD(PyKorvaneDB, py_forget_learned_relation_patterns, kForgetPatterns, Borrow::kShared)
static PyObject* py_forget_learned_relation_patterns_impl(PyKorvaneDB* self, const Args& args) {
  std::string ns;
  if (!args.get(0, ns)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto n = forget_learned_relation_patterns(*db, ns);
  if (!n.ok()) return raise_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

KV_PY_METHOD(PyKorvaneDB, py_reextract_claims, kReextractClaims, Borrow::kShared)
static PyObject* py_reextract_claims_impl(PyKorvaneDB* self, const Args& args) {
  std::optional<std::string> ns;
  bool dry_run = false;
  if (!args.get(0, ns) || !args.get(1, dry_run)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto report = reextract_claims(*db, ns, dry_run);
  if (!report.ok()) return raise_error(report.error());
  return json_result([&] { return report->to_json(); });
}

KV_PY_METHOD(PyKorvaneDB, py_reextract_entities, kReextractEntities, Borrow::kShared)
static PyObject* py_reextract_entities_impl(PyKorvaneDB* self, const Args& args) {
  bool dry_run = false;
  if (!args.get(0, dry_run)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto report = reextract_entities(*db, dry_run);
  if (!report.ok()) return raise_error(report.error());
  return json_result([&] { return report->to_json(); });
}

}  // namespace

std::vector<MethodEntry> graph_methods() {
  return {
      {&kRelate, py_relate,
       "Relate two entities with a manual edge (default relation 'related_to', weight 1.0); "
       "returns the edge id."},
      {&kGetEdges, py_get_edges, "The live edges touching an entity, as dictionaries."},
      {&kGetClaims, py_get_claims,
       "The live claims touching an entity, newest first, each with its qualifiers and a "
       "status suggestion; `namespace` narrows them to one namespace."},
      {&kAttachClaims, py_attach_claims,
       "State claims (dicts with src/rel_type/dst, optional polarity and validity) about an "
       "active memory; returns which were accepted and why others were rejected."},
      {&kSearchEntities, py_search_entities,
       "Entities whose name contains `pattern` (SQL LIKE wildcards apply) and of `entity_type`, "
       "most recently seen first."},
      {&kLinkMemoryEntity, py_link_memory_entity, "Link a memory to an entity."},
      {&kBackfillMemoryEntities, py_backfill_memory_entities,
       "Link every active memory to every known entity its text names; returns the number "
       "of matches."},
      {&kLearnedPatterns, py_learned_relation_patterns,
       "The relation phrasings this namespace has learned from stated claims."},
      {&kForgetPatterns, py_forget_learned_relation_patterns,
       "Forget a namespace's learned relation phrasings; returns how many were removed."},
      {&kReextractClaims, py_reextract_claims,
       "Drop the claims the extractors minted (in one namespace when given) and extract them "
       "again from every active memory; returns a report."},
      {&kReextractEntities, py_reextract_entities,
       "Rebuild the token-case lexicon and remove stored entities the admission rules now "
       "refuse, unless a stated or manual claim asserts them; returns a report."},
  };
}

}  // namespace korvane::py
