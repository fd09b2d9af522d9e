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

// Exposes the engine's knowledge-graph calls as KorvaneDB methods. A call converts its Python
// arguments into locals, passes through `with_engine` for the closed check, runs one engine
// function and turns the result into Python values: strings, counts, lists of dicts or JSON
// reports. Engine failures come back through `raise_error`. The signatures below hold the
// parameter names and defaults; the bodies fetch arguments by those same names, so the two must
// change together. `graph_methods` pairs signatures with bodies for the type's method table.
const Signature kRelate("KorvaneDB", "relate",
                        {{"src"}, {"dst"}, {"rel_type", "\"related_to\""}, {"weight", "1.0"}},
                        "Relate two entities with a manual edge (default relation 'related_to', "
                        "weight 1.0); returns the edge id.");
const Signature kGetEdges("KorvaneDB", "get_edges", {{"entity"}},
                          "The live edges touching an entity, as dictionaries.");
const Signature kGetClaims("KorvaneDB", "get_claims", {{"entity"}, {"namespace", "None"}},
                           "The live claims touching an entity, newest first, each with its "
                           "qualifiers and a status suggestion; `namespace` narrows them to one "
                           "namespace.");
const Signature kAttachClaims("KorvaneDB", "attach_claims", {{"memory_rid"}, {"claims"}},
                              "State claims (dicts with src/rel_type/dst, optional polarity and "
                              "validity) about an active memory; returns which were accepted and "
                              "why others were rejected.");
const Signature kSearchEntities("KorvaneDB", "search_entities",
                                {{"pattern", "None"}, {"entity_type", "None"}, {"limit", "20"}},
                                "Entities whose name contains `pattern` (SQL LIKE wildcards "
                                "apply) and of `entity_type`, most recently seen first.");
const Signature kLinkMemoryEntity("KorvaneDB", "link_memory_entity",
                                  {{"memory_rid"}, {"entity_name"}},
                                  "Link a memory to an entity.");
const Signature kBackfillMemoryEntities("KorvaneDB", "backfill_memory_entities", {},
                                        "Link every active memory to every known entity its text "
                                        "names; returns the number of matches.");
// The inner quotes belong to the default: its text reads as the Python string "default". An
// unquoted None, as in `kReextractClaims`, means that no namespace was given, which is why that
// body reads an optional and this one a plain string.
const Signature kLearnedPatterns("KorvaneDB", "learned_relation_patterns",
                                 {{"namespace", "\"default\""}},
                                 "The relation phrasings this namespace has learned from stated "
                                 "claims.");
const Signature kForgetPatterns("KorvaneDB", "forget_learned_relation_patterns",
                                {{"namespace", "\"default\""}},
                                "Forget a namespace's learned relation phrasings; returns how "
                                "many were removed.");
const Signature kReextractClaims("KorvaneDB", "reextract_claims",
                                 {{"namespace", "None"}, {"dry_run", "False"}},
                                 "Drop the claims the extractors minted (in one namespace when "
                                 "given) and extract them again from every active memory; returns "
                                 "a report.");
const Signature kReextractEntities("KorvaneDB", "reextract_entities", {{"dry_run", "False"}},
                                   "Rebuild the token-case lexicon and remove stored entities the "
                                   "admission rules now refuse, unless a stated or manual claim "
                                   "asserts them; returns a report.");

// Used by `to_py_list` on each edge in turn. The key names are what Python callers index by, so
// renaming one changes the method's result.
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
  // The try spans both steps, so an exception thrown while `build` assembles the JSON is caught as
  // well as one from the conversion. That is why callers pass a callable and not a finished value.
  // Errors the engine reports in its result are handled before this point.
  try {
    return json_to_py(build());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

// The value under the first of `keys` present in the dict, or an empty Ref
// when none is.
Ref first_key(PyObject* dict, std::initializer_list<const char*> keys) {
  // Presence decides, not the value: a key holding None still ends the search. With keys src and
  // subject, {"src": None, "subject": "a"} yields the None and never looks at "subject".
  for (const char* k : keys) {
    if (Ref v = dict_item(dict, k)) return v;
  }
  return Ref();
}

// Reads a mandatory text field that may go by several names. `missing` is the ValueError text when
// no name is present; a value that is present but does not convert fails in `to_string` instead.
bool required_text(PyObject* dict, std::initializer_list<const char*> keys, const char* missing,
                   std::string& out) {
  Ref v = first_key(dict, keys);
  if (!v) {
    PyErr_SetString(PyExc_ValueError, missing);
    return false;
  }
  return to_string(v.get(), out);
}

// An absent key and an explicit None both succeed and leave `out` as it was, so false only ever
// means a failed conversion. The number goes through a local first, so a failure does not leave
// `out` half set.
bool optional_f64(PyObject* dict, const char* key, std::optional<double>& out) {
  Ref v = dict_item(dict, key);
  if (!v || v.get() == Py_None) return true;
  double d = 0.0;
  if (!to_f64(v.get(), d)) return false;
  out = d;
  return true;
}

// Fills `c` from one claim dict, taking the engine's own field name before its aliases:
// {"subject": "a", "rel": "knows", "object": "b"} gives src "a", rel_type "knows", dst "b". Checks
// stop at the first problem, so `c` may be partly filled on false and the caller must drop it.
bool stated_claim_from(PyObject* dict, StatedClaim& c) {
  if (!required_text(dict, {"src", "subject"}, "claim needs 'src' (or 'subject')", c.src) ||
      !required_text(dict, {"rel_type", "relation", "rel"}, "claim needs 'rel_type' (or 'relation')",
                     c.rel_type) ||
      !required_text(dict, {"dst", "object"}, "claim needs 'dst' (or 'object')", c.dst)) {
    return false;
  }
  // Without the key, `c.polarity` keeps the value a new StatedClaim has. Unlike the validity
  // bounds, a None here is not treated as absent; it goes on to the integer conversion.
  if (Ref p = dict_item(dict, "polarity")) {
    std::int64_t polarity = 0;
    if (!to_i64(p.get(), polarity)) return false;
    // Checked at 64 bits before narrowing: 2147483648 raises OverflowError here, where the bare
    // cast would turn it into -2147483648.
    if (polarity < INT32_MIN || polarity > INT32_MAX) {
      PyErr_SetString(PyExc_OverflowError, "polarity out of range for a 32-bit integer");
      return false;
    }
    c.polarity = static_cast<std::int32_t>(polarity);
  }
  return optional_f64(dict, "valid_from", c.valid_from) &&
         optional_f64(dict, "valid_to", c.valid_to);
}

PyObject* py_relate(PyKorvaneDB* self, const Args& args) {
  std::string src, dst, rel_type;
  double weight = 1.0;
  // The && chain stops at the first argument that fails, so its error is the one left pending and
  // later arguments are not converted over it. `with_engine` then returns without running the
  // body.
  const bool converted = args.get("src", src) && args.get("dst", dst) &&
                         args.get("rel_type", rel_type) && args.get("weight", weight);
  // Capturing by reference is fine because `with_engine` runs the body before it returns, while
  // these locals still exist.
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto id = relate(*db, src, dst, rel_type, weight);
    if (!id.ok()) return raise_error(id.error());
    return from_string(*id);
  });
}

PyObject* py_get_edges(PyKorvaneDB* self, const Args& args) {
  std::string entity;
  return with_engine(self, args.get("entity", entity), [&](KorvaneDB* db) -> PyObject* {
    auto edges = get_edges(*db, entity);
    if (!edges.ok()) return raise_error(edges.error());
    return to_py_list(*edges, edge_to_dict);
  });
}

PyObject* py_get_claims(PyKorvaneDB* self, const Args& args) {
  std::string entity;
  std::optional<std::string> ns;
  const bool converted = args.get("entity", entity) && args.get("namespace", ns);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto claims = get_claims(*db, entity, ns);
    if (!claims.ok()) return raise_error(claims.error());
    // The engine's result is converted directly, with no `to_json` step to build it first, so this
    // does not go through `json_result`.
    return json_to_py(*claims);
  });
}

PyObject* py_attach_claims(PyKorvaneDB* self, const Args& args) {
  std::string rid;
  DictList dicts;
  const bool converted = args.get("memory_rid", rid) && args.get("claims", dicts);
  // Claim fields are read inside the body, after the closed check: on a closed store a claim
  // without 'src' reports "KorvaneDB is closed", while a `claims` argument that fails to convert
  // still reports its own error first.
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // Every dictionary is read before the engine sees any claim, so one
    // malformed claim stores nothing.
    std::vector<StatedClaim> claims;
    for (PyObject* d : dicts.items) {
      StatedClaim c;
      // The exception is already set by `stated_claim_from`; the claims gathered so far are simply
      // dropped with the vector.
      if (!stated_claim_from(d, c)) return nullptr;
      claims.push_back(std::move(c));
    }
    auto report = attach_claims(*db, rid, claims);
    // An error here means the whole call failed. Claims turned down one by one are part of a
    // successful report and raise nothing.
    if (!report.ok()) return raise_error(report.error());
    return json_result([&] { return report->to_json(); });
  });
}

PyObject* py_search_entities(PyKorvaneDB* self, const Args& args) {
  std::optional<std::string> pattern, entity_type;
  // The zero is only a starting value; the default of 20 stands in `kSearchEntities`.
  std::uint64_t limit = 0;
  const bool converted = args.get("pattern", pattern) && args.get("entity_type", entity_type) &&
                         args.get("limit", limit);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto found = search_entities(*db, pattern, entity_type, limit);
    if (!found.ok()) return raise_error(found.error());
    return to_py_list(*found, entity_to_dict);
  });
}

PyObject* py_link_memory_entity(PyKorvaneDB* self, const Args& args) {
  std::string rid, name;
  const bool converted = args.get("memory_rid", rid) && args.get("entity_name", name);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    Status st = link_memory_entity(*db, rid, name);
    if (!st.ok()) return raise_error(st.error());
    Py_RETURN_NONE;
  });
}

PyObject* py_backfill_memory_entities(PyKorvaneDB* self, const Args&) {
  // With no arguments to convert, this uses the overload that goes straight to the closed check.
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto n = backfill_memory_entities(*db);
    if (!n.ok()) return raise_error(n.error());
    return PyLong_FromUnsignedLongLong(*n);
  });
}

PyObject* py_learned_relation_patterns(PyKorvaneDB* self, const Args& args) {
  std::string ns;
  return with_engine(self, args.get("namespace", ns), [&](KorvaneDB* db) -> PyObject* {
    auto patterns = learned_relation_patterns(*db, ns);
    if (!patterns.ok()) return raise_error(patterns.error());
    return json_result([&] {
      // Starts as an explicit array because a default-constructed json is null: a namespace with
      // no learned patterns then gives an empty list, not None. The loop sits inside the callable
      // so that a throwing `to_json` is caught by `json_result`.
      nlohmann::json list = nlohmann::json::array();
      for (const LearnedRelationPattern& p : *patterns) list.push_back(p.to_json());
      return list;
    });
  });
}

PyObject* py_forget_learned_relation_patterns(PyKorvaneDB* self, const Args& args) {
  std::string ns;
  return with_engine(self, args.get("namespace", ns), [&](KorvaneDB* db) -> PyObject* {
    auto n = forget_learned_relation_patterns(*db, ns);
    if (!n.ok()) return raise_error(n.error());
    return PyLong_FromUnsignedLongLong(*n);
  });
}

PyObject* py_reextract_claims(PyKorvaneDB* self, const Args& args) {
  // Stays empty when the caller gives None, which asks for every namespace; a string limits the
  // pass to that one.
  std::optional<std::string> ns;
  bool dry_run = false;
  const bool converted = args.get("namespace", ns) && args.get("dry_run", dry_run);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto report = reextract_claims(*db, ns, dry_run);
    if (!report.ok()) return raise_error(report.error());
    // `report` is captured by reference and `json_result` calls the lambda at once, so it is still
    // alive when serialized.
    return json_result([&] { return report->to_json(); });
  });
}

PyObject* py_reextract_entities(PyKorvaneDB* self, const Args& args) {
  bool dry_run = false;
  return with_engine(self, args.get("dry_run", dry_run), [&](KorvaneDB* db) -> PyObject* {
    auto report = reextract_entities(*db, dry_run);
    if (!report.ok()) return raise_error(report.error());
    return json_result([&] { return report->to_json(); });
  });
}

}  // namespace

// Called by `all_methods` when the type object is built. A signature and body defined above become
// reachable from Python only through an entry here. Both are template arguments, so they must be
// objects and functions with static storage, not locals.
std::vector<MethodEntry> graph_methods() {
  return {
      method<kRelate, py_relate>(),
      method<kGetEdges, py_get_edges>(),
      method<kGetClaims, py_get_claims>(),
      method<kAttachClaims, py_attach_claims>(),
      method<kSearchEntities, py_search_entities>(),
      method<kLinkMemoryEntity, py_link_memory_entity>(),
      method<kBackfillMemoryEntities, py_backfill_memory_entities>(),
      method<kLearnedPatterns, py_learned_relation_patterns>(),
      method<kForgetPatterns, py_forget_learned_relation_patterns>(),
      method<kReextractClaims, py_reextract_claims>(),
      method<kReextractEntities, py_reextract_entities>(),
  };
}

}  // namespace korvane::py
