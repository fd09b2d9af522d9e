// The rollup telemetry methods of KorvaneDB: a caller-side organiser notes
// each served rollup, the children its expansion returned and the ones the
// caller used, closes the impression with its final outcome, and reads the
// readiness reports and labelled example exports. Each method converts its
// arguments, makes the closed check and calls one engine operation; the
// engine does every check of values. Reports and examples reach Python
// through their JSON form, so their dicts list keys in byte order.
#include <cstdint>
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

const Signature kNoteImpression("KorvaneDB", "note_rollup_impression",
                                {{"rollup_rid"},
                                 {"query_text"},
                                 {"namespace", "None"},
                                 {"rank", "0"},
                                 {"score", "0.0"},
                                 {"impression_id", "None"}},
                                "Note a served rollup record for a query; returns the impression "
                                "id (the one given, or a new one). A repeat with the same values "
                                "is accepted, other values under the same id are refused.");
const Signature kNoteImpressionFeatures("KorvaneDB", "note_rollup_impression_features",
                                        {{"rollup_rid"},
                                         {"query_text"},
                                         {"namespace", "None"},
                                         {"rank", "0"},
                                         {"score", "0.0"},
                                         {"requested_count", "None"},
                                         {"query_shape", "None"},
                                         {"impression_id", "None"}},
                                        "`note_rollup_impression` with how many items the caller "
                                        "asked for and the query's shape (point, list, "
                                        "ordered_list, summary or other).");
const Signature kNoteExpansion("KorvaneDB", "note_rollup_expansion",
                               {{"impression_id"}, {"returned_child_rids"}},
                               "Note the children a rollup's expansion returned, in order; "
                               "returns how many were recorded. Only the same list may be noted "
                               "again.");
const Signature kNoteExpansionFeatures(
    "KorvaneDB", "note_rollup_expansion_features",
    {{"impression_id"}, {"returned_child_rids"}, {"returned_child_scores"}},
    "`note_rollup_expansion` with a score (or None) per child.");
const Signature kNoteSelection("KorvaneDB", "note_rollup_selection",
                               {{"impression_id"}, {"child_rid"}, {"source", "\"selected\""}},
                               "Label a returned child \"selected\" or \"corrected\"; True when "
                               "a label was added.");
const Signature kFinalize("KorvaneDB", "finalize_rollup_outcome",
                          {{"impression_id"},
                           {"selected_child_rids"},
                           {"corrected_child_rids", "..."},
                           {"omitted_child_rids", "..."}},
                          "Close an expanded rollup impression with the children the caller "
                          "selected, corrected or found missing; returns the number of positive "
                          "plus omitted children. An identical retry changes nothing; a "
                          "different outcome is refused.");
const Signature kOutcomeReport("KorvaneDB", "rollup_outcome_report",
                               {{"namespace", "None"}, {"since", "None"}},
                               "Counts of served, expanded and finalised rollup impressions and "
                               "their used children, with the readiness gates for offline "
                               "evaluation.");
const Signature kMembershipReport("KorvaneDB", "rollup_membership_report",
                                  {{"namespace", "None"}, {"since", "None"}},
                                  "Counts of the children callers reported as missing from "
                                  "rollup expansions, with their readiness gates.");
const Signature kOutcomeExamples("KorvaneDB", "rollup_outcome_examples",
                                 {{"namespace", "None"},
                                  {"since", "None"},
                                  {"until", "None"},
                                  {"limit", "1000"}},
                                 "One labelled row per returned child of each finalised "
                                 "impression (at most 10,000).");
const Signature kMembershipExamples("KorvaneDB", "rollup_membership_examples",
                                    {{"namespace", "None"},
                                     {"finalized_since", "None"},
                                     {"finalized_until", "None"},
                                     {"limit_impressions", "1000"}},
                                    "Returned and added children of finalised impressions, one "
                                    "row each, for at most `limit_impressions` impressions (at "
                                    "most 10,000).");

// A list whose items are floats or None; a str is refused as for any list.
bool get_opt_scores(const Args& args, std::string_view name,
                    std::vector<std::optional<double>>& out) {
  const auto score = [](PyObject* item, std::optional<double>& v) {
    if (item == Py_None) {
      v.reset();
      return true;
    }
    double d = 0.0;
    if (!to_f64(item, d)) return false;
    v = d;
    return true;
  };
  return to_vec<std::optional<double>>(args.raw(name), out, score) || args.fail(name);
}

PyObject* py_note_rollup_impression(PyKorvaneDB* self, const Args& args) {
  std::string rollup_rid, query_text;
  std::optional<std::string> ns, impression_id;
  std::uint64_t rank = 0;
  double score = 0.0;
  const bool converted = args.get("rollup_rid", rollup_rid) &&
                         args.get("query_text", query_text) && args.get("namespace", ns) &&
                         args.get("rank", rank) && args.get("score", score) &&
                         args.get("impression_id", impression_id);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto id = db->note_rollup_impression(rollup_rid, query_text, ns, rank, score, impression_id);
    if (!id.ok()) return raise_error(id.error());
    return from_string(*id);
  });
}

PyObject* py_note_rollup_impression_features(PyKorvaneDB* self, const Args& args) {
  std::string rollup_rid, query_text;
  std::optional<std::string> ns, query_shape, impression_id;
  std::uint64_t rank = 0;
  double score = 0.0;
  std::optional<std::uint64_t> requested_count;
  const bool converted =
      args.get("rollup_rid", rollup_rid) && args.get("query_text", query_text) &&
      args.get("namespace", ns) && args.get("rank", rank) && args.get("score", score) &&
      args.get("requested_count", requested_count) && args.get("query_shape", query_shape) &&
      args.get("impression_id", impression_id);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto id = db->note_rollup_impression_with_features(
        rollup_rid, query_text, ns, rank, score, requested_count, query_shape, impression_id);
    if (!id.ok()) return raise_error(id.error());
    return from_string(*id);
  });
}

PyObject* py_note_rollup_expansion(PyKorvaneDB* self, const Args& args) {
  std::string impression_id;
  std::vector<std::string> rids;
  const bool converted =
      args.get("impression_id", impression_id) && args.get("returned_child_rids", rids);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto n = db->note_rollup_expansion(impression_id, rids);
    if (!n.ok()) return raise_error(n.error());
    return PyLong_FromUnsignedLongLong(*n);
  });
}

PyObject* py_note_rollup_expansion_features(PyKorvaneDB* self, const Args& args) {
  std::string impression_id;
  std::vector<std::string> rids;
  std::vector<std::optional<double>> scores;
  if (!args.get("impression_id", impression_id) || !args.get("returned_child_rids", rids) ||
      !get_opt_scores(args, "returned_child_scores", scores)) {
    return nullptr;
  }
  // Checked before the closed check: a caller error whatever the object's state.
  if (rids.size() != scores.size()) {
    PyErr_SetString(PyExc_ValueError,
                    "returned_child_rids and returned_child_scores must have equal length");
    return nullptr;
  }
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    std::vector<std::pair<std::string, std::optional<double>>> children;
    children.reserve(rids.size());
    for (std::size_t i = 0; i < rids.size(); ++i) {
      children.emplace_back(std::move(rids[i]), scores[i]);
    }
    auto n = db->note_rollup_expansion_with_scores(impression_id, children);
    if (!n.ok()) return raise_error(n.error());
    return PyLong_FromUnsignedLongLong(*n);
  });
}

PyObject* py_note_rollup_selection(PyKorvaneDB* self, const Args& args) {
  std::string impression_id, child_rid, source;
  const bool converted = args.get("impression_id", impression_id) &&
                         args.get("child_rid", child_rid) && args.get("source", source);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto added = db->note_rollup_selection(impression_id, child_rid, source);
    if (!added.ok()) return raise_error(added.error());
    return PyBool_FromLong(*added);
  });
}

PyObject* py_finalize_rollup_outcome(PyKorvaneDB* self, const Args& args) {
  std::string impression_id;
  std::vector<std::string> selected, corrected, omitted;
  const bool converted = args.get("impression_id", impression_id) &&
                         args.get("selected_child_rids", selected) &&
                         args.get_or_empty("corrected_child_rids", corrected) &&
                         args.get_or_empty("omitted_child_rids", omitted);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto n =
        db->finalize_rollup_outcome_with_omissions(impression_id, selected, corrected, omitted);
    if (!n.ok()) return raise_error(n.error());
    return PyLong_FromUnsignedLongLong(*n);
  });
}

// The reports: (namespace, since) in, the record through its JSON form out.
template <typename Call, typename ToJson>
PyObject* report_method(PyKorvaneDB* self, const Args& args, const char* what, Call call,
                        ToJson to_json) {
  std::optional<std::string> ns;
  std::optional<double> since;
  const bool converted = args.get("namespace", ns) && args.get("since", since);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto report = call(*db, ns, since);
    if (!report.ok()) return raise_error(report.error());
    return json_or_raise(what, [&] { return to_json(*report); });
  });
}

// The exports: (namespace, lower bound, upper bound, limit) in, the list
// through its JSON form out. The bounds and the limit are named by each
// export's own signature.
struct ExportNames {
  const char* lower;
  const char* upper;
  const char* limit;
};

template <typename Call, typename ToJson>
PyObject* export_method(PyKorvaneDB* self, const Args& args, const ExportNames& names,
                        const char* what, Call call, ToJson to_json) {
  std::optional<std::string> ns;
  std::optional<double> lower, upper;
  std::uint64_t limit = 0;
  const bool converted = args.get("namespace", ns) && args.get(names.lower, lower) &&
                         args.get(names.upper, upper) && args.get(names.limit, limit);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto examples = call(*db, ns, lower, upper, limit);
    if (!examples.ok()) return raise_error(examples.error());
    return json_or_raise(what, [&] { return to_json(*examples); });
  });
}

PyObject* py_rollup_outcome_report(PyKorvaneDB* self, const Args& args) {
  return report_method(
      self, args, "rollup outcome report",
      [](KorvaneDB& db, const auto& ns, auto since) { return db.rollup_outcome_report(ns, since); },
      rollup_outcome_report_to_json);
}

PyObject* py_rollup_membership_report(PyKorvaneDB* self, const Args& args) {
  return report_method(
      self, args, "rollup membership report",
      [](KorvaneDB& db, const auto& ns, auto since) {
        return db.rollup_membership_report(ns, since);
      },
      rollup_membership_report_to_json);
}

PyObject* py_rollup_outcome_examples(PyKorvaneDB* self, const Args& args) {
  return export_method(
      self, args, {"since", "until", "limit"}, "rollup outcome example",
      [](KorvaneDB& db, const auto& ns, auto since, auto until, std::uint64_t limit) {
        return db.rollup_outcome_examples(ns, since, until, limit);
      },
      rollup_outcome_examples_to_json);
}

PyObject* py_rollup_membership_examples(PyKorvaneDB* self, const Args& args) {
  return export_method(
      self, args, {"finalized_since", "finalized_until", "limit_impressions"},
      "rollup membership example",
      [](KorvaneDB& db, const auto& ns, auto since, auto until, std::uint64_t limit) {
        return db.rollup_membership_examples(ns, since, until, limit);
      },
      rollup_membership_examples_to_json);
}

}  // namespace

std::vector<MethodEntry> rollup_methods() {
  return {
      method<kNoteImpression, py_note_rollup_impression>(),
      method<kNoteImpressionFeatures, py_note_rollup_impression_features>(),
      method<kNoteExpansion, py_note_rollup_expansion>(),
      method<kNoteExpansionFeatures, py_note_rollup_expansion_features>(),
      method<kNoteSelection, py_note_rollup_selection>(),
      method<kFinalize, py_finalize_rollup_outcome>(),
      method<kOutcomeReport, py_rollup_outcome_report>(),
      method<kMembershipReport, py_rollup_membership_report>(),
      method<kOutcomeExamples, py_rollup_outcome_examples>(),
      method<kMembershipExamples, py_rollup_membership_examples>(),
  };
}

}  // namespace korvane::py
