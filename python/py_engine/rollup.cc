// The rollup telemetry methods of KorvaneDB: a caller-side organiser notes
// each served rollup, the children its expansion returned and the ones the
// caller used, closes the impression with its final outcome, and reads the
// readiness reports and labelled example exports. Each method converts its
// arguments, makes the closed check and calls one engine operation; the
// engine does every check of values. Reports and examples reach Python
// through their JSON form, so their dicts list keys in byte order.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/learning/rollup.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

// Passes rollup telemetry from Python to the engine and brings reports and examples back as Python
// objects. An impression id ties the calls together: noting an impression returns it, and
// expansion, selection and finalising take it. Arguments are read by position, so the order of
// parameters in a signature and the indices in its method must change together. Methods convert
// first, then fetch the engine, then call it, so a bad argument is reported ahead of a closed
// store. Reports and exports go through two shared templates that end in `json_or_raise`.
const Signature kNoteImpression("KorvaneDB", "note_rollup_impression",
                                {{"rollup_rid"},
                                 {"query_text"},
                                 {"namespace", "None"},
                                 {"rank", "0"},
                                 {"score", "0.0"},
                                 {"impression_id", "None"}});
// The two added parameters sit before `impression_id`, which moves from position 5 in the plain
// signature to position 7 here. The method's indices follow that order.
const Signature kNoteImpressionFeatures("KorvaneDB", "note_rollup_impression_features",
                                        {{"rollup_rid"},
                                         {"query_text"},
                                         {"namespace", "None"},
                                         {"rank", "0"},
                                         {"score", "0.0"},
                                         {"requested_count", "None"},
                                         {"query_shape", "None"},
                                         {"impression_id", "None"}});
const Signature kNoteExpansion("KorvaneDB", "note_rollup_expansion",
                               {{"impression_id"}, {"returned_child_rids"}});
const Signature kNoteExpansionFeatures(
    "KorvaneDB", "note_rollup_expansion_features",
    {{"impression_id"}, {"returned_child_rids"}, {"returned_child_scores"}});
// The inner quotes belong to the default's Python literal, so an omitted source arrives as the
// plain string selected.
const Signature kNoteSelection("KorvaneDB", "note_rollup_selection",
                               {{"impression_id"}, {"child_rid"}, {"source", "\"selected\""}});
// The two `...` defaults work only together with `get_rids_or_empty`, which recognises the
// Ellipsis object. `selected_child_rids` has no default and must be passed, even when it is empty.
const Signature kFinalize("KorvaneDB", "finalize_rollup_outcome",
                          {{"impression_id"},
                           {"selected_child_rids"},
                           {"corrected_child_rids", "..."},
                           {"omitted_child_rids", "..."}});
const Signature kOutcomeReport("KorvaneDB", "rollup_outcome_report",
                               {{"namespace", "None"}, {"since", "None"}});
const Signature kMembershipReport("KorvaneDB", "rollup_membership_report",
                                  {{"namespace", "None"}, {"since", "None"}});
const Signature kOutcomeExamples("KorvaneDB", "rollup_outcome_examples",
                                 {{"namespace", "None"},
                                  {"since", "None"},
                                  {"until", "None"},
                                  {"limit", "1000"}});
const Signature kMembershipExamples("KorvaneDB", "rollup_membership_examples",
                                    {{"namespace", "None"},
                                     {"finalized_since", "None"},
                                     {"finalized_until", "None"},
                                     {"limit_impressions", "1000"}});

// A list of rids whose published default (`...`) stands for the empty list;
// None is refused like any other non-list.
bool get_rids_or_empty(const Args& args, int i, std::vector<std::string>& out) {
  // Clearing first makes the Ellipsis path yield an empty list whatever `out` held before.
  out.clear();
  // This must come before `args.get`, because Ellipsis is not a list of strings. A caller who
  // passes `...` explicitly gets the same result as one who omits the argument.
  if (args.raw(i) == Py_Ellipsis) return true;
  return args.get(i, out);
}

// A list whose items are floats or None; a str is refused as for any list.
bool get_opt_scores(const Args& args, int i, std::vector<std::optional<double>>& out) {
  PyObject* o = args.raw(i);
  // A str is itself a sequence, so without this test it would be split into characters. The empty
  // string would even pass as a valid list of no scores.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return args.fail(i);
  }
  // PySequence_Fast returns a list or tuple as it is and builds a list from any other iterable, so
  // a generator works too. The Ref keeps that object alive while its items are read.
  Ref seq(PySequence_Fast(o, "expected a sequence"));
  if (!seq) return args.fail(i);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), k);
    if (item == Py_None) {
      // None becomes an empty optional instead of being dropped, which keeps positions aligned
      // with the rids. Scores [0.9, None] stay two entries, so the second child has no score.
      out.emplace_back();
      continue;
    }
    double v = 0.0;
    // One bad item fails the whole argument. `out` may then hold the scores before it, so callers
    // must not use it after false.
    if (!to_f64(item, v)) return args.fail(i);
    out.emplace_back(v);
  }
  return true;
}

// Runs a serializer and turns its C++ exception into a Python RuntimeError, since an exception
// must not unwind through the interpreter's C frames. `what` is the start of the message, for
// example "rollup outcome report serialization failed: ...".
template <typename Fn>
PyObject* json_or_raise(const char* what, Fn&& to_json) {
  nlohmann::json value;
  try {
    value = to_json();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "%s serialization failed: %s", what, e.what());
    return nullptr;
  }
  // This conversion is outside the try block, so a failure in it keeps its own Python exception
  // and is not relabelled as a serialization failure.
  return json_to_py(value);
}

// The macro line carries the name that the table at the end registers, and the code sits in the
// `_impl` function below it. The returned id is what the later expansion, selection and finalise
// calls need.
KV_PY_METHOD(PyKorvaneDB, py_note_rollup_impression, kNoteImpression, Borrow::kShared)
static PyObject* py_note_rollup_impression_impl(PyKorvaneDB* self, const Args& args) {
  std::string rollup_rid, query_text;
  std::optional<std::string> ns, impression_id;
  std::uint64_t rank = 0;
  double score = 0.0;
  if (!args.get(0, rollup_rid) || !args.get(1, query_text) || !args.get(2, ns) ||
      !args.get(3, rank) || !args.get(4, score) || !args.get(5, impression_id)) {
    return nullptr;
  }
  // A null engine means that `engine_or_raise` has already set the Python exception, so returning
  // nullptr is all that is left to do.
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto id = db->note_rollup_impression(rollup_rid, query_text, ns, rank, score, impression_id);
  if (!id.ok()) return raise_error(id.error());
  return from_string(*id);
}

KV_PY_METHOD(PyKorvaneDB, py_note_rollup_impression_features, kNoteImpressionFeatures,
             Borrow::kShared)
static PyObject* py_note_rollup_impression_features_impl(PyKorvaneDB* self, const Args& args) {
  std::string rollup_rid, query_text;
  std::optional<std::string> ns, query_shape, impression_id;
  std::uint64_t rank = 0;
  double score = 0.0;
  // Left optional so that an unstated count reaches the engine as absent and stays distinct from
  // an explicit 0.
  std::optional<std::uint64_t> requested_count;
  if (!args.get(0, rollup_rid) || !args.get(1, query_text) || !args.get(2, ns) ||
      !args.get(3, rank) || !args.get(4, score) || !args.get(5, requested_count) ||
      !args.get(6, query_shape) || !args.get(7, impression_id)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto id = db->note_rollup_impression_with_features(rollup_rid, query_text, ns, rank, score,
                                                     requested_count, query_shape, impression_id);
  if (!id.ok()) return raise_error(id.error());
  return from_string(*id);
}

// Passes the children on in the order given and returns the engine's count as a Python int. An
// empty list is not stopped here; whether it is acceptable is the engine's decision.
KV_PY_METHOD(PyKorvaneDB, py_note_rollup_expansion, kNoteExpansion, Borrow::kShared)
static PyObject* py_note_rollup_expansion_impl(PyKorvaneDB* self, const Args& args) {
  std::string impression_id;
  std::vector<std::string> rids;
  if (!args.get(0, impression_id) || !args.get(1, rids)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto n = db->note_rollup_expansion(impression_id, rids);
  if (!n.ok()) return raise_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

// Two parallel Python lists become one list of pairs for the engine. The pairing is purely by
// position, so both lists must be in the same order.
KV_PY_METHOD(PyKorvaneDB, py_note_rollup_expansion_features, kNoteExpansionFeatures,
             Borrow::kShared)
static PyObject* py_note_rollup_expansion_features_impl(PyKorvaneDB* self, const Args& args) {
  std::string impression_id;
  std::vector<std::string> rids;
  std::vector<std::optional<double>> scores;
  if (!args.get(0, impression_id) || !args.get(1, rids) || !get_opt_scores(args, 2, scores)) {
    return nullptr;
  }
  // Checked before the closed check: a caller error whatever the object's state.
  if (rids.size() != scores.size()) {
    PyErr_SetString(PyExc_ValueError,
                    "returned_child_rids and returned_child_scores must have equal length");
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  std::vector<std::pair<std::string, std::optional<double>>> children;
  children.reserve(rids.size());
  // Indexing `scores` with a rid's index relies on the equal-length check above: three rids with
  // two scores never get this far. The rids are moved out, so `rids` must not be read after this
  // loop.
  for (std::size_t i = 0; i < rids.size(); ++i) children.emplace_back(std::move(rids[i]), scores[i]);
  auto n = db->note_rollup_expansion_with_scores(impression_id, children);
  if (!n.ok()) return raise_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

KV_PY_METHOD(PyKorvaneDB, py_note_rollup_selection, kNoteSelection, Borrow::kShared)
static PyObject* py_note_rollup_selection_impl(PyKorvaneDB* self, const Args& args) {
  std::string impression_id, child_rid, source;
  if (!args.get(0, impression_id) || !args.get(1, child_rid) || !args.get(2, source)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  // `source` is passed on unchecked, so an unknown label is for the engine to judge. A false
  // result is returned as Python's False and is not an error.
  auto added = db->note_rollup_selection(impression_id, child_rid, source);
  if (!added.ok()) return raise_error(added.error());
  return PyBool_FromLong(*added);
}

// Omitting the corrected and omitted lists sends empty ones to the engine, so a single engine
// operation serves calls with and without them.
KV_PY_METHOD(PyKorvaneDB, py_finalize_rollup_outcome, kFinalize, Borrow::kShared)
static PyObject* py_finalize_rollup_outcome_impl(PyKorvaneDB* self, const Args& args) {
  std::string impression_id;
  std::vector<std::string> selected, corrected, omitted;
  // Only the last two lists use the helper that accepts the `...` default; the selected rids take
  // the ordinary list conversion.
  if (!args.get(0, impression_id) || !args.get(1, selected) ||
      !get_rids_or_empty(args, 2, corrected) || !get_rids_or_empty(args, 3, omitted)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto n = db->finalize_rollup_outcome_with_omissions(impression_id, selected, corrected, omitted);
  if (!n.ok()) return raise_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

// The reports: (namespace, since) in, the record through its JSON form out.
template <typename Call, typename ToJson>
PyObject* report_method(PyKorvaneDB* self, const Args& args, const char* what, Call call,
                        ToJson to_json) {
  std::optional<std::string> ns;
  // An absent bound stays an empty optional, so "no lower limit" is distinct from a bound of 0.0.
  std::optional<double> since;
  if (!args.get(0, ns) || !args.get(1, since)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  // `call` receives the engine by reference and must return a result with `ok()`, `error()` and a
  // value. That is the whole contract a new report has to meet, besides a serializer for the
  // value.
  auto report = call(*db, ns, since);
  if (!report.ok()) return raise_error(report.error());
  // The lambda borrows `report` by reference, which holds because `json_or_raise` runs it before
  // returning and does not store it.
  return json_or_raise(what, [&] { return to_json(*report); });
}

// The exports: (namespace, lower bound, upper bound, limit) in, the list
// through its JSON form out.
template <typename Call, typename ToJson>
PyObject* export_method(PyKorvaneDB* self, const Args& args, const char* what, Call call,
                        ToJson to_json) {
  std::optional<std::string> ns;
  // The bounds are called `since` and `until` in one signature and `finalized_since` and
  // `finalized_until` in the other. Reading by position lets one template serve both, as long as
  // both keep the order namespace, lower, upper, limit.
  std::optional<double> lower, upper;
  std::uint64_t limit = 0;
  if (!args.get(0, ns) || !args.get(1, lower) || !args.get(2, upper) || !args.get(3, limit)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  // The limit is handed over as given; no cap is applied at this level.
  auto examples = call(*db, ns, lower, upper, limit);
  if (!examples.ok()) return raise_error(examples.error());
  return json_or_raise(what, [&] { return to_json(*examples); });
}

// The lambda only selects the engine method, and the serializer passed last must match that
// method's record type. The label appears only in the error message of a failed serialization.
KV_PY_METHOD(PyKorvaneDB, py_rollup_outcome_report, kOutcomeReport, Borrow::kShared)
static PyObject* py_rollup_outcome_report_impl(PyKorvaneDB* self, const Args& args) {
  return report_method(
      self, args, "rollup outcome report",
      [](KorvaneDB& db, const auto& ns, auto since) { return db.rollup_outcome_report(ns, since); },
      rollup_outcome_report_to_json);
}

// Same path as the outcome report; the engine call and the serializer are a pair and must be
// changed together.
KV_PY_METHOD(PyKorvaneDB, py_rollup_membership_report, kMembershipReport, Borrow::kShared)
static PyObject* py_rollup_membership_report_impl(PyKorvaneDB* self, const Args& args) {
  return report_method(
      self, args, "rollup membership report",
      [](KorvaneDB& db, const auto& ns, auto since) {
        return db.rollup_membership_report(ns, since);
      },
      rollup_membership_report_to_json);
}

KV_PY_METHOD(PyKorvaneDB, py_rollup_outcome_examples, kOutcomeExamples, Borrow::kShared)
static PyObject* py_rollup_outcome_examples_impl(PyKorvaneDB* self, const Args& args) {
  return export_method(
      self, args, "rollup outcome example",
      [](KorvaneDB& db, const auto& ns, auto since, auto until, std::uint64_t limit) {
        return db.rollup_outcome_examples(ns, since, until, limit);
      },
      rollup_outcome_examples_to_json);
}

// The limit counts impressions here, not rows. By the published text a limit of 1 can still return
// four rows when that impression has four returned or added children.
KV_PY_METHOD(PyKorvaneDB, py_rollup_membership_examples, kMembershipExamples, Borrow::kShared)
static PyObject* py_rollup_membership_examples_impl(PyKorvaneDB* self, const Args& args) {
  return export_method(
      self, args, "rollup membership example",
      [](KorvaneDB& db, const auto& ns, auto since, auto until, std::uint64_t limit) {
        return db.rollup_membership_examples(ns, since, until, limit);
      },
      rollup_membership_examples_to_json);
}

}  // namespace

// The help texts stand here because these signatures carry none. Each entry names its signature
// again, and it must be the one given to the method's KV_PY_METHOD line, or the published
// parameters would differ from those the method reads. The table keeps the addresses of the
// signatures, which is sound because they are namespace-scope constants that outlive the returned
// vector.
std::vector<MethodEntry> rollup_methods() {
  return {
      {&kNoteImpression, py_note_rollup_impression,
       "Note a served rollup record for a query; returns the impression id (the one given, "
       "or a new one). A repeat with the same values is accepted, other values under the same "
       "id are refused."},
      {&kNoteImpressionFeatures, py_note_rollup_impression_features,
       "`note_rollup_impression` with how many items the caller asked for and the query's "
       "shape (point, list, ordered_list, summary or other)."},
      {&kNoteExpansion, py_note_rollup_expansion,
       "Note the children a rollup's expansion returned, in order; returns how many were "
       "recorded. Only the same list may be noted again."},
      {&kNoteExpansionFeatures, py_note_rollup_expansion_features,
       "`note_rollup_expansion` with a score (or None) per child."},
      {&kNoteSelection, py_note_rollup_selection,
       "Label a returned child \"selected\" or \"corrected\"; True when a label was added."},
      {&kFinalize, py_finalize_rollup_outcome,
       "Close an expanded rollup impression with the children the caller selected, corrected "
       "or found missing; returns the number of positive plus omitted children. An identical "
       "retry changes nothing; a different outcome is refused."},
      {&kOutcomeReport, py_rollup_outcome_report,
       "Counts of served, expanded and finalised rollup impressions and their used children, "
       "with the readiness gates for offline evaluation."},
      {&kMembershipReport, py_rollup_membership_report,
       "Counts of the children callers reported as missing from rollup expansions, with their "
       "readiness gates."},
      {&kOutcomeExamples, py_rollup_outcome_examples,
       "One labelled row per returned child of each finalised impression (at most 10,000)."},
      {&kMembershipExamples, py_rollup_membership_examples,
       "Returned and added children of finalised impressions, one row each, for at most "
       "`limit_impressions` impressions (at most 10,000)."},
  };
}

}  // namespace korvane::py
