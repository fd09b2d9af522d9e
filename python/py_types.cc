/*
 * Converts values in both directions between Python and the engine's JSON type, and turns engine
 * records into Python dicts and lists. Both JSON directions are recursive walks with a nesting
 * limit: the one towards Python counts its depth, while the one from Python keeps a path of open
 * containers so that it can also detect cycles. The record functions chain DictBuilder calls, so
 * the order of the calls is the order of the keys, and their JSON fields go through the same walk.
 * Nested records are built first and handed to the outer builder, which takes over their
 * references. A null result means that a Python exception is set.
 */
#include "py_types.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "binding.h"
#include "engine/lifecycle/lifecycle.h"
#include "engine/recall/recall_explain.h"
#include "engine/recall/recall_response.h"

namespace korvane::py {

namespace {

// Declared ahead because the public wrappers below use it before its definition.
PyObject* json_to_py_at(const nlohmann::json& v, int depth, int max_depth);

// A stored value nested deeper than the store accepts (a damaged file or an
// older version's row) comes back as an error for its call, never as a
// recursion that runs off the native stack.
PyObject* too_deep(int max_depth) {
  PyErr_Format(PyExc_ValueError, "JSON value nested deeper than %d levels", max_depth);
  return nullptr;
}

}  // namespace

PyObject* json_to_py(const nlohmann::json& v) { return json_to_py_at(v, 0, kMaxJsonDepth); }

PyObject* json_to_py_at_most(const nlohmann::json& v, int max_depth) {
  return json_to_py_at(v, 0, max_depth);
}

namespace {

// The depth is the number of containers around this value, so only arrays and objects are tested
// against the limit. With max_depth 2, [[1]] passes, as its containers sit at depths 0 and 1,
// while the innermost list of [[[]]] is at depth 2 and is refused.
PyObject* json_to_py_at(const nlohmann::json& v, int depth, int max_depth) {
  using T = nlohmann::json::value_t;
  if ((v.is_array() || v.is_object()) && depth >= max_depth) return too_deep(max_depth);
  switch (v.type()) {
    case T::null:
    case T::discarded:
      Py_RETURN_NONE;
    case T::boolean:
      return PyBool_FromLong(v.get<bool>());
    case T::number_integer:
      return PyLong_FromLongLong(v.get<std::int64_t>());
    // Values up to 9223372036854775807 stay exact ints. Larger ones become floats and may be
    // rounded: 9223372036854775809 comes back as 9223372036854775808.0. This differs from
    // DictBuilder::u64, which makes an exact int across the whole unsigned range.
    case T::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        return PyLong_FromLongLong(static_cast<long long>(u));
      }
      return PyFloat_FromDouble(static_cast<double>(u));
    }
    case T::number_float:
      return PyFloat_FromDouble(v.get<double>());
    case T::string:
      return from_string(v.get_ref<const std::string&>());
    case T::array: {
      // The slots of a new list start out null, and a list can be released in that state, so
      // returning early on a failed item frees just the items already stored.
      Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (const auto& item : v) {
        PyObject* o = json_to_py_at(item, depth + 1, max_depth);
        if (!o) return nullptr;
        // PyList_SET_ITEM takes over the reference, which is why the item is not wrapped in a Ref.
        PyList_SET_ITEM(list.get(), i++, o);
      }
      return list.release();
    }
    case T::object: {
      Ref dict(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [key, item] : v.items()) {
        // PyDict_SetItem adds its own references to key and value, so both are held in Refs that
        // drop theirs at the end of each pass.
        Ref k(from_string(key));
        Ref o(json_to_py_at(item, depth + 1, max_depth));
        if (!k || !o || PyDict_SetItem(dict.get(), k.get(), o.get()) != 0) return nullptr;
      }
      return dict.release();
    }
    // Binary values have no Python form here and come out as None.
    case T::binary:
      break;
  }
  Py_RETURN_NONE;
}

// Step 3 of the conversion: an int in the signed 64-bit range, or any object
// offering an integer index. Returns false (no exception) when it does not
// apply.
bool as_integer(PyObject* o, nlohmann::json& out) {
  // Besides int and its subclasses, this admits any object with __index__. Floats and strings have
  // none and go on to the later steps.
  if (!PyLong_Check(o) && !PyIndex_Check(o)) return false;
  Ref idx(PyNumber_Index(o));
  if (!idx) {
    clear_conversion_error();
    return false;
  }
  int overflow = 0;
  // A result of -1 can be the real number or a sign of failure, and only the pending exception
  // tells them apart. An int outside the signed 64-bit range sets the overflow flag without an
  // exception, so 2**63 returns false here and is then taken by as_float.
  long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  if (overflow || (v == -1 && PyErr_Occurred())) {
    if (PyErr_Occurred()) clear_conversion_error();
    return false;
  }
  // Zero and positive numbers are stored as unsigned and negative ones as signed, the same kinds
  // the JSON library's parser gives: 5 becomes number_unsigned and -5 number_integer.
  if (v >= 0) {
    out = static_cast<std::uint64_t>(v);
  } else {
    out = static_cast<std::int64_t>(v);
  }
  return true;
}

// Step 4: a float, an int beyond 64 bits, or an object with __float__.
bool as_float(PyObject* o, nlohmann::json& out) {
  const bool floaty = PyFloat_Check(o) || PyLong_Check(o) ||
                      (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float);
  if (!floaty) return false;
  double d = PyFloat_AsDouble(o);
  // As with the integers, -1.0 is a failure only when an exception is pending.
  if (d == -1.0 && PyErr_Occurred()) {
    clear_conversion_error();
    return false;
  }
  // JSON has no way to write NaN or an infinity, so these are stored as null and the step still
  // counts as a success.
  if (std::isfinite(d)) {
    out = d;
  } else {
    out = nullptr;
  }
  return true;
}

// The containers on the path from the root to the value being converted:
// one met again is a cycle, and the path's length is the nesting depth.
struct JsonPath {
  int max_depth;
  // These pointers own nothing. Each container is kept alive by a Ref in the caller that is
  // converting it: the root by py_to_json_at_most, the nested ones by the loops below.
  std::vector<PyObject*> open;

  // The depth is tested first, so the path searched for a cycle is never longer than max_depth.
  // With a limit of 1, a list that contains itself is therefore reported as too deep and not as a
  // cycle.
  bool enter(PyObject* container) {
    if (open.size() >= static_cast<std::size_t>(max_depth)) {
      PyErr_Format(PyExc_ValueError, "value nested deeper than %d levels", max_depth);
      return false;
    }
    if (std::find(open.begin(), open.end(), container) != open.end()) {
      PyErr_SetString(PyExc_ValueError, "value contains a reference cycle");
      return false;
    }
    open.push_back(container);
    return true;
  }
  // Taking a finished container off the path lets it appear again beside itself: [a, a] converts
  // twice, and only an a inside a is a cycle. Failed conversions skip this call, because the whole
  // walk ends and the path is dropped with it.
  void leave() { open.pop_back(); }
};

// The order of the tests decides the result. Numbers come before str, list and dict, so a list
// subclass that defines __float__ becomes a number. `out` receives a container only once all its
// items have converted.
bool py_to_json_at(PyObject* o, nlohmann::json& out, JsonPath& path) {
  if (o == Py_None) {
    out = nullptr;
    return true;
  }
  // This must come before the integer step, because bool is a subclass of int and True would
  // otherwise be stored as 1.
  if (PyBool_Check(o)) {
    out = (o == Py_True);
    return true;
  }
  // An interrupt raised by an __index__ or __float__ ends the conversion.
  if (as_integer(o, out)) return true;
  // A false result without an exception means only that the step did not apply, whereas a pending
  // exception must reach the caller instead of being hidden by the next step.
  if (PyErr_Occurred()) return false;
  if (as_float(o, out)) return true;
  if (PyErr_Occurred()) return false;
  if (PyUnicode_Check(o)) {
    std::string s;
    if (!to_string(o, s)) return false;
    out = std::move(s);
    return true;
  }
  // Subclasses of list are accepted, but tuples and sets are not lists and end as text: (1, 2)
  // becomes the string "(1, 2)".
  if (PyList_Check(o)) {
    if (!path.enter(o)) return false;
    nlohmann::json arr = nlohmann::json::array();
    // The list may change while an item's conversion runs Python code, so its
    // size is read afresh and each item is held while it converts.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      Ref held = Ref::borrow(PyList_GET_ITEM(o, i));
      nlohmann::json item;
      if (!py_to_json_at(held.get(), item, path)) return false;
      arr.push_back(std::move(item));
    }
    path.leave();
    out = std::move(arr);
    return true;
  }
  if (PyDict_Check(o)) {
    if (!path.enter(o)) return false;
    nlohmann::json obj = nlohmann::json::object();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
      // PyDict_Next lends the key and value without giving references, so both are held while the
      // value's conversion may run Python code.
      Ref held_key = Ref::borrow(key);
      Ref held_value = Ref::borrow(value);
      std::string k;
      if (!to_string(key, k)) return false;
      nlohmann::json item;
      if (!py_to_json_at(value, item, path)) return false;
      // The JSON object sorts its keys, so Python's insertion order is lost: {"b": 1, "a": 2}
      // comes back with "a" first.
      obj[std::move(k)] = std::move(item);
    }
    path.leave();
    out = std::move(obj);
    return true;
  }
  // The fallback for every other type. An exception raised by the object's __str__ fails the whole
  // conversion.
  Ref text(PyObject_Str(o));
  if (!text) return false;
  std::string s;
  if (!to_string(text.get(), s)) return false;
  out = std::move(s);
  return true;
}

}  // namespace

bool py_to_json(PyObject* o, nlohmann::json& out) {
  return py_to_json_at_most(o, out, kMaxJsonDepth);
}

bool py_to_json_at_most(PyObject* o, nlohmann::json& out, int max_depth) {
  // Callers may pass a borrowed value (an item of a dict) that a value's
  // __str__ can drop from its container while the walk is inside it.
  Ref held = Ref::borrow(o);
  // Each top-level call starts with an empty path, so nothing carries over from one conversion to
  // the next.
  JsonPath path{max_depth, {}};
  return py_to_json_at(held.get(), out, path);
}

namespace {

PyObject* contributions_to_dict(const ScoreContributions& c) {
  return DictBuilder()
      .f64("similarity", c.similarity)
      .f64("decay", c.decay)
      .f64("recency", c.recency)
      .f64("importance", c.importance)
      .f64("graph_proximity", c.graph_proximity)
      .done();
}

// contributions_to_dict returns a new reference and set() takes it over, so no release is needed
// here, even when an earlier insertion has failed.
PyObject* scores_to_dict(const ScoreParts& s) {
  return DictBuilder()
      .f64("similarity", s.similarity)
      .f64("decay", s.decay)
      .f64("recency", s.recency)
      .f64("importance", s.importance)
      .f64("graph_proximity", s.graph_proximity)
      .f64("valence_multiplier", s.valence_multiplier)
      .set("contributions", contributions_to_dict(s.contributions))
      .done();
}

// A result without a pack gets None, so the "pack" key is there either way and callers test its
// value, not its presence.
PyObject* pack_to_py(const std::optional<PackProvenance>& p) {
  if (!p) Py_RETURN_NONE;
  return DictBuilder()
      .str("pack_id", p->pack_id)
      .str("name", p->name)
      .str("version", p->version)
      .str("trust", p->trust)
      .opt_str("content_digest", p->content_digest)
      .done();
}

// The "n" format reads a Py_ssize_t from a variable argument list, where nothing is converted
// automatically, so the casts must stay. A span of 3 and 9 becomes the tuple (3, 9).
PyObject* span_to_py(const std::optional<std::pair<std::size_t, std::size_t>>& span) {
  if (!span) Py_RETURN_NONE;
  return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(span->first),
                       static_cast<Py_ssize_t>(span->second));
}

}  // namespace

// Missing optional strings become None, so the set of keys is the same for every memory.
PyObject* memory_to_dict(const Memory& m) {
  return DictBuilder()
      .str("rid", m.rid)
      .str("type", m.type)
      .str("text", m.text)
      .f64("created_at", m.created_at)
      .f64("importance", m.importance)
      .f64("valence", m.valence)
      .f64("half_life", m.half_life)
      .f64("last_access", m.last_access)
      .i64("access_count", m.access_count)
      .str("consolidation_status", m.consolidation_status)
      .str("storage_tier", m.storage_tier)
      .opt_str("consolidated_into", m.consolidated_into)
      .json("metadata", m.metadata)
      .str("namespace", m.namespace_)
      .f64("certainty", m.certainty)
      .str("domain", m.domain)
      .str("source", m.source)
      .opt_str("emotional_state", m.emotional_state)
      .done();
}

// The status text is derived from the superseded flag alone. superseded_by is converted separately
// and may be None whatever the status says.
PyObject* recall_result_to_dict(const RecallResult& r) {
  return DictBuilder()
      .str("rid", r.rid)
      .str("type", r.type)
      .str("text", r.text)
      .f64("created_at", r.created_at)
      .f64("importance", r.importance)
      .f64("valence", r.valence)
      .f64("score", r.score)
      .set("scores", scores_to_dict(r.scores))
      .set("why_retrieved", from_string_vec(r.why_retrieved))
      .json("metadata", r.metadata)
      .str("namespace", r.namespace_)
      .f64("certainty", r.certainty)
      .str("domain", r.domain)
      .str("source", r.source)
      .opt_str("emotional_state", r.emotional_state)
      .str("current_status", r.superseded ? "superseded" : "active")
      .opt_str("superseded_by", r.superseded_by)
      .set("disputed_with", from_string_vec(r.disputed_with))
      .opt_f64("aged_last_verified", r.aged_last_verified)
      .set("best_span", span_to_py(r.best_span))
      .set("pack", pack_to_py(r.pack))
      .done();
}

namespace {

// The keys enter the dict in the map's own iteration order. A failure part way releases the
// entries made so far and returns null.
PyObject* count_map_to_dict(const CountMap& m) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, count] : m) {
    Ref k(from_string(key));
    Ref v(PyLong_FromUnsignedLongLong(count));
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) != 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

// The builder is a named variable here, not a single chain, because one key in the middle needs a
// branch and must still keep its place in the order.
PyObject* stats_to_dict(const Stats& s) {
  DictBuilder d;
  d.i64("active_memories", s.active_memories)
      .i64("consolidated_memories", s.consolidated_memories)
      .i64("tombstoned_memories", s.tombstoned_memories)
      .i64("archived_memories", s.archived_memories)
      .i64("edges", s.edges)
      .i64("entities", s.entities)
      .i64("operations", s.operations)
      .i64("open_conflicts", s.open_conflicts)
      .i64("resolved_conflicts", s.resolved_conflicts)
      .i64("pending_triggers", s.pending_triggers)
      .i64("active_patterns", s.active_patterns)
      .u64("scoring_cache_entries", s.scoring_cache_entries)
      .u64("vec_index_entries", s.vec_index_entries)
      .u64("graph_index_entities", s.graph_index_entities)
      .u64("graph_index_edges", s.graph_index_edges)
      .str("status_read_policy", s.status_read_policy)
      .i64("superseded_records", s.superseded_records)
      .u64("superseded_served_since_boot", s.superseded_served_since_boot)
      .u64("recall_candidate_cap", s.recall_candidate_cap)
      .u64("recall_candidate_cap_namespace_capacity", s.recall_candidate_cap_namespace_capacity)
      .u64("recall_candidate_cap_bound_since_boot", s.recall_candidate_cap_bound_since_boot)
      .set("recall_candidate_cap_bound_by_namespace_since_boot",
           count_map_to_dict(s.recall_candidate_cap_bound_by_namespace_since_boot))
      .boolean("recall_candidate_cap_namespace_stats_truncated_since_boot",
               s.recall_candidate_cap_namespace_stats_truncated_since_boot)
      .u64("synthesis_fanout_cap", s.synthesis_fanout_cap)
      .u64("synthesis_fanout_refused_since_boot", s.synthesis_fanout_refused_since_boot)
      .u64("synthesis_fanout_current_high_water", s.synthesis_fanout_current_high_water)
      .i64("synthesis_fanout_sources_at_cap", s.synthesis_fanout_sources_at_cap)
      .i64("synthesis_fanout_sources_over_cap", s.synthesis_fanout_sources_over_cap)
      .str("provenance_gate_mode", s.provenance_gate_mode)
      .u64("provenance_flagged_since_boot", s.provenance_flagged_since_boot)
      .u64("non_finite_vectors_skipped", s.non_finite_vectors_skipped)
      .i64("provenance_verified_records", s.provenance_verified_records)
      .i64("unverified_user_source_records", s.unverified_user_source_records)
      .set("provenance_source_counts", count_map_to_dict(s.provenance_source_counts))
      .set("provenance_method_counts", count_map_to_dict(s.provenance_method_counts))
      .set("unverified_source_counts", count_map_to_dict(s.unverified_source_counts));
  // DictBuilder has no optional form for unsigned numbers, so the missing case is written out.
  // Both branches add the same key, which keeps the report's keys fixed.
  if (s.embedder_window_chars) {
    d.u64("embedder_window_chars", *s.embedder_window_chars);
  } else {
    // set() consumes a reference, so None has to be passed as a new one.
    d.set("embedder_window_chars", Py_NewRef(Py_None));
  }
  return d.u64("embedder_truncated_writes", s.embedder_truncated_writes)
      .u64("embedder_chunked_writes", s.embedder_chunked_writes)
      .u64("chunk_vectors", s.chunk_vectors)
      .u64("apostrophe_entities", s.apostrophe_entities)
      .u64("possessive_aliases", s.possessive_aliases)
      .done();
}

// The list keeps the vector's order, and one record that fails to convert discards the whole list.
// The other list functions below work the same way.
PyObject* memories_to_list(const std::vector<Memory>& v) { return to_py_list(v, memory_to_dict); }

PyObject* decayed_to_dict(const DecayedMemory& d) {
  return DictBuilder()
      .str("rid", d.rid)
      .str("text", d.text)
      .str("type", d.type)
      .f64("original_importance", d.original_importance)
      .f64("current_score", d.current_score)
      .f64("days_since_access", d.days_since_access)
      .done();
}

PyObject* decayed_to_list(const std::vector<DecayedMemory>& v) {
  return to_py_list(v, decayed_to_dict);
}

namespace {

// Only the text, metadata and two numbers from before the change are given, with the embedding's
// model and hash but not its vector. The two embedding fields are None when they were not
// recorded.
PyObject* revision_to_dict(const RecordRevision& r) {
  return DictBuilder()
      .str("revision_id", r.revision_id)
      .str("rid", r.rid)
      .i64("revision_num", r.revision_num)
      .str("prior_text", r.prior_text)
      .json("prior_metadata", r.prior_metadata)
      .f64("prior_importance", r.prior_importance)
      .f64("prior_valence", r.prior_valence)
      .str("reason", r.reason)
      .f64("applied_at", r.applied_at)
      .str("origin_actor", r.origin_actor)
      .opt_str("prior_embedding_model", r.prior_embedding_model)
      .opt_str("prior_embedding_hash", r.prior_embedding_hash)
      .done();
}

}  // namespace

PyObject* revisions_to_list(const std::vector<RecordRevision>& v) {
  return to_py_list(v, revision_to_dict);
}

PyObject* recall_results_to_list(const std::vector<RecallResult>& v) {
  return to_py_list(v, recall_result_to_dict);
}

namespace {

PyObject* hint_to_dict(const RefinementHint& h) {
  return DictBuilder()
      .str("hint_type", h.hint_type)
      .str("suggestion", h.suggestion)
      .set("related_entities", from_string_vec(h.related_entities))
      .done();
}

PyObject* retrieval_limits_to_dict(const RetrievalLimits& l) {
  return DictBuilder()
      .u64("requested_top_k", l.requested_top_k)
      .u64("requested_candidates", l.requested_candidates)
      .u64("candidate_cap", l.candidate_cap)
      .u64("fetch_k", l.fetch_k)
      .u64("index_len", l.index_len)
      .boolean("has_post_filters", l.has_post_filters)
      .boolean("cap_bound", l.cap_bound)
      .done();
}

// The outcome is given by name and not by its number, so Python code does not depend on the enum's
// numbering. A namespace or memory type that is not set appears as None.
PyObject* coverage_to_dict(const SearchCoverage& c) {
  return DictBuilder()
      .opt_str("namespace", c.namespace_)
      .opt_str("memory_type", c.memory_type)
      .u64("candidate_count", c.candidate_count)
      .f64("threshold_tau", c.threshold_tau)
      .f64("top_similarity", c.top_similarity)
      .str("outcome", coverage_outcome_name(c.outcome))
      .set("label_request", from_string_vec(c.label_request))
      .done();
}

}  // namespace

// Each section is a complete object before it is attached. If one fails, the later sections are
// still converted, and set() releases them instead of storing them, so nothing leaks and done()
// returns null.
PyObject* recall_response_to_dict(const RecallResponse& r) {
  const RetrievalSummary& s = r.retrieval_summary;
  return DictBuilder()
      .set("results", recall_results_to_list(r.results))
      .f64("confidence", r.confidence)
      .set("certainty_reasons", from_string_vec(r.certainty_reasons))
      .set("retrieval_summary", DictBuilder()
                                    .f64("top_similarity", s.top_similarity)
                                    .f64("score_spread", s.score_spread)
                                    .set("sources_used", from_string_vec(s.sources_used))
                                    .u64("candidate_count", s.candidate_count)
                                    .done())
      .set("retrieval_limits", retrieval_limits_to_dict(r.retrieval_limits))
      .set("hints", to_py_list(r.hints, hint_to_dict))
      .set("coverage", coverage_to_dict(r.coverage))
      .done();
}

// The report is turned into JSON first and then into Python objects, so json_to_py's rules apply
// to it: it can fail on nesting depth, and unsigned numbers above the signed 64-bit range arrive
// as floats.
PyObject* recall_explain_to_py(const RecallExplain& report) {
  return json_or_raise("explain", [&] { return explain_to_json(report); });
}


}  // namespace korvane::py
