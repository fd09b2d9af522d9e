// Conversions between engine values and Python objects: the JSON bridge and
// the one dictionary form of each engine record the module returns.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/types.h"
#include "engine/store/stats.h"
#include "binding.h"

namespace korvane {
struct DecayedMemory;   // engine/lifecycle/lifecycle.h
struct RecordRevision;  // engine/lifecycle/lifecycle.h
struct RecallResponse;  // engine/recall/recall_response.h
struct RecallExplain;   // engine/recall/recall_explain.h
}  // namespace korvane

namespace korvane::py {

// JSON value -> Python object (new reference), or nullptr with an exception
// (ValueError for a value nested deeper than kMaxJsonDepth).
// Objects come out with their keys in ascending byte order.
PyObject* json_to_py(const nlohmann::json& value);
// The same with another bound on the nesting (an op-log payload's).
PyObject* json_to_py_at_most(const nlohmann::json& value, int max_depth);

// Python object -> JSON value. None, bool, int, float, str, list and dict map
// to their JSON kinds (NaN and infinities to null); any other object becomes
// its str() text. Returns false with an exception set on failure (a dict key
// that is not a str, a failing str(), ValueError for nesting deeper than
// kMaxJsonDepth or a container that contains itself).
bool py_to_json(PyObject* o, nlohmann::json& out);
// The same with another bound on the nesting (an op-log payload's).
bool py_to_json_at_most(PyObject* o, nlohmann::json& out, int max_depth);

// Builds a dict with its keys in insertion order, e.g.
// `DictBuilder().str("rid", r).f64("score", s).done()`; the first failed
// insertion drops the dict and `done()` returns nullptr with the exception set.
class DictBuilder {
 public:
  DictBuilder() : dict_(PyDict_New()) { ok_ = static_cast<bool>(dict_); }
  DictBuilder& set(const char* key, PyObject* value) {
    if (ok_) {
      ok_ = dict_set(dict_.get(), key, value);
    } else {
      Py_XDECREF(value);
    }
    return *this;
  }
  DictBuilder& str(const char* key, std::string_view v) { return set(key, from_string(v)); }
  DictBuilder& opt_str(const char* key, const std::optional<std::string>& v) {
    return set(key, from_opt_string(v));
  }
  DictBuilder& f64(const char* key, double v) { return set(key, PyFloat_FromDouble(v)); }
  DictBuilder& opt_f64(const char* key, const std::optional<double>& v) {
    if (!v) return set(key, Py_NewRef(Py_None));
    return f64(key, *v);
  }
  DictBuilder& i64(const char* key, std::int64_t v) { return set(key, PyLong_FromLongLong(v)); }
  DictBuilder& u64(const char* key, std::uint64_t v) {
    return set(key, PyLong_FromUnsignedLongLong(v));
  }
  DictBuilder& boolean(const char* key, bool v) { return set(key, PyBool_FromLong(v)); }
  DictBuilder& json(const char* key, const nlohmann::json& v) { return set(key, json_to_py(v)); }
  PyObject* done() { return ok_ ? dict_.release() : nullptr; }

 private:
  Ref dict_;
  bool ok_;
};

// The one dictionary form of each record (new references, nullptr with an
// exception on failure; nothing partial reaches the caller).
PyObject* memory_to_dict(const Memory& m);
PyObject* recall_result_to_dict(const RecallResult& r);
// The 41 keys of the statistics report, in their fixed order.
PyObject* stats_to_dict(const Stats& s);

PyObject* memories_to_list(const std::vector<Memory>& v);
// The decay listing's dicts (`text` before `type`) and the revision history's.
PyObject* decayed_to_dict(const DecayedMemory& d);
PyObject* decayed_to_list(const std::vector<DecayedMemory>& v);
PyObject* revisions_to_list(const std::vector<RecordRevision>& v);
PyObject* recall_results_to_list(const std::vector<RecallResult>& v);

// The recall-response dict (results, confidence, certainty_reasons,
// retrieval_summary, retrieval_limits, hints, coverage).
PyObject* recall_response_to_dict(const RecallResponse& r);
// The explain report through its JSON form (keys sorted); RuntimeError
// "explain serialization failed: ..." when it cannot be serialised.
PyObject* recall_explain_to_py(const RecallExplain& report);


// Stores `serialize()` (a JSON value, or its text) in `out`. The JSON library
// throws on what it cannot write (text that is not UTF-8); that becomes
// RuntimeError "<what> serialization failed<when>: <reason>" and false.
template <typename Out, typename Fn>
bool serialize_or_raise(const char* what, Out& out, Fn&& serialize, const char* when = "") {
  try {
    out = serialize();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "%s serialization failed%s: %s", what, when, e.what());
    return false;
  }
  return true;
}

// A record through its JSON form (keys in byte order), or nullptr with the
// serialization error of `serialize_or_raise`.
template <typename Fn>
PyObject* json_or_raise(const char* what, Fn&& to_json) {
  nlohmann::json value;
  if (!serialize_or_raise(what, value, std::forward<Fn>(to_json))) return nullptr;
  return json_to_py(value);
}

// Builds a list by converting each element with `conv`; the first failure
// releases what was built.
template <typename T, typename Conv>
PyObject* to_py_list(const std::vector<T>& v, Conv conv) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* o = conv(v[i]);
    if (!o) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), o);
  }
  return list;
}

}  // namespace korvane::py
