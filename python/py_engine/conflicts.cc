// Conflict methods of KorvaneDB: listing, scanning, resolving, dismissing,
// burning down and re-typing conflicts, and the substitution categories the
// re-typing learns into.
#include "engine/conflicts/conflict_scan.h"
#include "engine/conflicts/conflict_store.h"
#include "engine/conflicts/substitution.h"
#include "engine/engine.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

// Each filter defaults to None, which leaves that condition out, so a call without arguments lists
// conflicts of every status, not just the open ones.
const Signature kGetConflicts("KorvaneDB", "get_conflicts",
                              {{"status", "None"},
                               {"conflict_type", "None"},
                               {"entity", "None"},
                               {"priority", "None"},
                               {"namespace", "None"},
                               {"limit", "50"}},
                              "Conflicts matching every given filter (namespace: either memory "
                              "lives in it), critical first, newest first within a priority, at "
                              "most `limit`.");
const Signature kGetConflict("KorvaneDB", "get_conflict", {{"conflict_id"}},
                             "The conflict with this id, or None.");
const Signature kScanConflicts("KorvaneDB", "scan_conflicts", {},
                               "Look for contradicting values of single-valued relations and for "
                               "concurrent consolidations, file each new contradiction as an "
                               "open conflict (at most 50 value conflicts) and return the "
                               "conflicts filed.");
// `new_text` is optional here although a merge needs it, because the other strategies do not use
// it. The handler does not check the combination; it passes the request to the engine as it
// stands.
const Signature kResolveConflict("KorvaneDB", "resolve_conflict",
                                 {{"conflict_id"},
                                  {"strategy"},
                                  {"winner_rid", "None"},
                                  {"new_text", "None"},
                                  {"resolution_note", "None"}},
                                 "Close an open conflict: keep_a / keep_b forget the other "
                                 "memory of the pair (winner_rid must be one of the pair), "
                                 "keep_both forgets nothing, merge records new_text as a new "
                                 "memory (embedded with the attached embedder) and forgets both.");
const Signature kDismissConflict("KorvaneDB", "dismiss_conflict",
                                 {{"conflict_id"}, {"note", "None"}},
                                 "Mark an open conflict dismissed, leaving its memories alone.");
const Signature kAutoResolveConflicts("KorvaneDB", "auto_resolve_conflicts",
                                      {{"dry_run", "True"}},
                                      "Resolve the low-stakes open conflicts in favour of the "
                                      "newer memory and count the rest as left for an operator. "
                                      "A dry run (the default) only counts.");
const Signature kReclassifyConflict("KorvaneDB", "reclassify_conflict",
                                    {{"conflict_id"}, {"new_type"}},
                                    "Give a conflict another type (and that type's priority) and "
                                    "learn substitution members from the words its two memories "
                                    "do not share.");
const Signature kSubstitutionCategories("KorvaneDB", "substitution_categories", {},
                                        "Every substitution category by name, with its number of "
                                        "active members.");
const Signature kSubstitutionMembers("KorvaneDB", "substitution_members", {{"category_name"}},
                                     "The members of a category, highest confidence first; empty "
                                     "for an unknown name.");
// The default of `source` carries its own quotes because defaults are written as Python literals,
// like None, True and 50 in the other signatures.
const Signature kLearnCategoryMembers("KorvaneDB", "learn_category_members",
                                      {{"category_name"},
                                       {"members"},
                                       {"source", "\"llm_suggested\""}},
                                      "Add (token, confidence) members to a category, creating "
                                      "it when missing; an existing member is replaced only by a "
                                      "better-ranked source. Returns how many were added.");
const Signature kResetCategoryToSeed("KorvaneDB", "reset_category_to_seed", {{"category_name"}},
                                     "Remove every member of a category that did not come with "
                                     "the built-in seed; returns how many were removed.");

// Listing, single lookup and scanning all return this shape, so a key added here shows up in all
// three. The fields about the resolution are optional, as an open conflict has none yet.
PyObject* conflict_to_dict(const Conflict& c) {
  return DictBuilder()
      .str("conflict_id", c.conflict_id)
      .str("conflict_type", c.conflict_type)
      .str("priority", c.priority)
      .str("status", c.status)
      .str("memory_a", c.memory_a)
      .str("memory_b", c.memory_b)
      .opt_str("entity", c.entity)
      .opt_str("rel_type", c.rel_type)
      .f64("detected_at", c.detected_at)
      .str("detected_by", c.detected_by)
      .str("detection_reason", c.detection_reason)
      .opt_f64("resolved_at", c.resolved_at)
      .opt_str("resolved_by", c.resolved_by)
      .opt_str("strategy", c.strategy)
      .opt_str("winner_rid", c.winner_rid)
      .opt_str("resolution_note", c.resolution_note)
      .done();
}

PyObject* resolution_to_dict(const ConflictResolutionResult& r) {
  return DictBuilder()
      .str("conflict_id", r.conflict_id)
      .str("strategy", r.strategy)
      .opt_str("winner_rid", r.winner_rid)
      .boolean("loser_tombstoned", r.loser_tombstoned)
      .opt_str("new_memory_rid", r.new_memory_rid)
      .done();
}

// `errors` is part of a successful report: auto_resolve_conflicts raises only when the call as a
// whole fails, so a caller has to read this list to notice anything less.
PyObject* burndown_to_dict(const ConflictBurndownReport& r) {
  return DictBuilder()
      .boolean("dry_run", r.dry_run)
      .u64("open_before", r.open_before)
      .u64("auto_resolved", r.auto_resolved)
      .u64("routed_to_operator", r.routed_to_operator)
      .set("sample_resolved", from_string_vec(r.sample_resolved))
      .set("errors", from_string_vec(r.errors))
      .done();
}

PyObject* learned_member_to_dict(const LearnedMember& m) {
  return DictBuilder()
      .str("token", m.token)
      .str("category_name", m.category_name)
      .boolean("is_new", m.is_new)
      .done();
}

// `category_created` is an optional text, not a flag, while each learned member says through
// is_new whether it was new.
PyObject* reclassify_result_to_dict(const ReclassifyResult& r) {
  return DictBuilder()
      .str("conflict_id", r.conflict_id)
      .str("old_type", r.old_type)
      .str("new_type", r.new_type)
      .set("learned_members", to_py_list(r.learned_members, learned_member_to_dict))
      .opt_str("category_created", r.category_created)
      .done();
}

PyObject* substitution_category_to_dict(const SubstitutionCategory& c) {
  return DictBuilder()
      .str("id", c.id)
      .str("name", c.name)
      .str("conflict_mode", c.conflict_mode)
      .str("status", c.status)
      .i64("member_count", c.member_count)
      .done();
}

PyObject* substitution_member_to_dict(const SubstitutionMember& m) {
  return DictBuilder()
      .str("id", m.id)
      .str("category_name", m.category_name)
      .str("token_normalized", m.token_normalized)
      .str("token_display", m.token_display)
      .f64("confidence", m.confidence)
      .str("source", m.source)
      .str("status", m.status)
      .done();
}

// `members` as (token, confidence) pairs: a sequence, not a text, of
// two-item tuples of a str and a number.
bool member_pairs(const Args& args, std::string_view name,
                  std::vector<std::pair<std::string, double>>& out) {
  // Converts one item in three steps and stops at the first that fails, so the token is not read
  // unless the item is a pair, nor the number unless the token is text. The tuple ("teal", 0.8)
  // becomes the pair teal and 0.8. The two pointers are not released here; they are borrowed from
  // the tuple.
  const auto pair = [](PyObject* item, std::pair<std::string, double>& v) {
    PyObject *token = nullptr, *confidence = nullptr;
    return to_tuple_pair(item, token, confidence) && to_string(token, v.first) &&
           to_f64(confidence, v.second);
  };
  // The right-hand side runs only after a failed conversion. It ties the error to the parameter's
  // name, and its result becomes this function's, which has to be false to stop the call.
  return to_vec<std::pair<std::string, double>>(args.raw(name), out, pair) || args.fail(name);
}

PyObject* py_get_conflicts(PyKorvaneDB* self, const Args& args) {
  ConflictFilter filter;
  std::uint64_t limit = 0;
  // The conversions write straight into the filter, whose fields stay unset when no value is
  // given. The Python name `namespace` maps to `ns` because the former is a C++ keyword.
  const bool converted =
      args.get("status", filter.status) && args.get("conflict_type", filter.conflict_type) &&
      args.get("entity", filter.entity) && args.get("priority", filter.priority) &&
      args.get("namespace", filter.ns) && args.get("limit", limit);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto conflicts = get_conflicts(*db, filter, limit);
    if (!conflicts.ok()) return raise_error(conflicts.error());
    return to_py_list(*conflicts, conflict_to_dict);
  });
}

PyObject* py_get_conflict(PyKorvaneDB* self, const Args& args) {
  std::string id;
  return with_engine(self, args.get("conflict_id", id), [&](KorvaneDB* db) -> PyObject* {
    auto conflict = get_conflict(*db, id);
    if (!conflict.ok()) return raise_error(conflict.error());
    // There are two layers to unwrap: the result, which may hold an error, and the optional inside
    // it, which is empty when no conflict has this id. The error test must come first, as there is
    // no optional to look at after a failure. An unknown id is thus None, not an exception.
    if (!*conflict) Py_RETURN_NONE;
    return conflict_to_dict(**conflict);
  });
}

PyObject* py_scan_conflicts(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto filed = scan_conflicts(*db);
    if (!filed.ok()) return raise_error(filed.error());
    return to_py_list(*filed, conflict_to_dict);
  });
}

// A merge needs the vector of its text. The engine embeds it when it has an
// embedder; a host embedder is asked here, and only for a conflict the
// engine will not refuse for its state, so a refused call never runs it.
bool host_merge_vector(PyKorvaneDB* self, ResolveRequest& req) {
  // A closed store has already raised its exception here, so false always means that the caller
  // can return null at once.
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return false;
  // In each of these cases there is nothing to embed here: the strategy needs no vector, the text
  // is absent, the engine embeds by itself, or there is no host embedder to ask. Returning true
  // with no vector set leaves it to resolve_conflict to accept or refuse the request.
  if (req.strategy != "merge" || !req.new_text || db->has_embedder() || !self->embedder) {
    return true;
  }
  auto conflict = get_conflict(*db, req.conflict_id);
  // Covers a failed read, an unknown id, a conflict that is no longer open and the one type that
  // is excluded from merging by text. For example, merging a conflict that was already dismissed
  // returns here without running the host embedder. The failed result is tested first, since the
  // later tests look inside it.
  if (!conflict.ok() || !*conflict || (*conflict)->status != "open" ||
      (*conflict)->conflict_type == kSupersedeMergeType) {
    return true;  // the engine reports it
  }
  std::vector<float> vector;
  // This runs the host's Python code, which may do anything, including closing the store, so `db`
  // must not be used after this call. On failure the exception is set and the request keeps no
  // half-made vector.
  if (!embed_text(self, *req.new_text, vector)) return false;
  req.merge_embedding = std::move(vector);
  return true;
}

PyObject* py_resolve_conflict(PyKorvaneDB* self, const Args& args) {
  // Collects all arguments in one request, since both host_merge_vector and resolve_conflict need
  // them. The optional fields stay unset for None, which lets the code below tell a missing text
  // from an empty one.
  ResolveRequest req;
  const bool converted = args.get("conflict_id", req.conflict_id) &&
                         args.get("strategy", req.strategy) &&
                         args.get("winner_rid", req.winner_rid) &&
                         args.get("new_text", req.new_text) &&
                         args.get("resolution_note", req.resolution_note);
  // The order matters: host_merge_vector reads the converted fields, so it may run only once the
  // conversion has succeeded. The embedding is done here, outside with_engine, unlike the work of
  // the other handlers, because it calls back into Python. Any failure has set an exception, hence
  // the bare null.
  if (!converted_and_open(self, converted) || !host_merge_vector(self, req)) return nullptr;
  // The host embedder may have closed the store while it ran.
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto result = resolve_conflict(*db, req);
    if (!result.ok()) return raise_error(result.error());
    return resolution_to_dict(*result);
  });
}

PyObject* py_dismiss_conflict(PyKorvaneDB* self, const Args& args) {
  std::string id;
  std::optional<std::string> note;
  const bool converted = args.get("conflict_id", id) && args.get("note", note);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // The engine reports only success or failure, with no value, so this method returns None where
    // the trigger moves of the cognition methods return a bool. Dismissing a conflict that cannot
    // be dismissed therefore shows up only if the engine reports an error.
    Status done = dismiss_conflict(*db, id, note);
    if (!done.ok()) return raise_error(done.error());
    Py_RETURN_NONE;
  });
}

PyObject* py_auto_resolve_conflicts(PyKorvaneDB* self, const Args& args) {
  // Starts as true, in step with the signature's default, so that changing the store takes an
  // explicit dry_run=False. Change both together.
  bool dry_run = true;
  return with_engine(self, args.get("dry_run", dry_run), [&](KorvaneDB* db) -> PyObject* {
    auto report = auto_resolve_conflicts(*db, dry_run);
    if (!report.ok()) return raise_error(report.error());
    return burndown_to_dict(*report);
  });
}

PyObject* py_reclassify_conflict(PyKorvaneDB* self, const Args& args) {
  std::string id, new_type;
  const bool converted = args.get("conflict_id", id) && args.get("new_type", new_type);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // `new_type` is not checked here; the engine gets it as given. The call does more than
    // relabel: the substitution members it learns are listed in the result and can be read back
    // through substitution_members.
    auto result = reclassify_conflict(*db, id, new_type);
    if (!result.ok()) return raise_error(result.error());
    return reclassify_result_to_dict(*result);
  });
}

PyObject* py_substitution_categories(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    // The categories carry only a member count; the members themselves take a second call to
    // substitution_members with the category's name.
    auto categories = substitution_categories(*db);
    if (!categories.ok()) return raise_error(categories.error());
    return to_py_list(*categories, substitution_category_to_dict);
  });
}

PyObject* py_substitution_members(PyKorvaneDB* self, const Args& args) {
  std::string name;
  return with_engine(self, args.get("category_name", name), [&](KorvaneDB* db) -> PyObject* {
    // By its contract an unknown name gives an empty list, so a caller cannot tell it from a
    // category without members; substitution_categories shows which names exist.
    auto members = substitution_members(*db, name);
    if (!members.ok()) return raise_error(members.error());
    return to_py_list(*members, substitution_member_to_dict);
  });
}

PyObject* py_learn_category_members(PyKorvaneDB* self, const Args& args) {
  std::string name, source;
  std::vector<std::pair<std::string, double>> members;
  // The whole list is converted before the engine is called, so one bad item refuses the call and
  // nothing is learned. With [("teal", 0.8), "navy"], the second item is not a tuple, and teal is
  // not stored either.
  const bool converted = args.get("category_name", name) &&
                         member_pairs(args, "members", members) && args.get("source", source);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto added = learn_category_members(*db, name, members, source);
    if (!added.ok()) return raise_error(added.error());
    // The count comes from the engine, not from the size of the list, and may be lower: a token
    // that the category already has is not necessarily an addition.
    return PyLong_FromUnsignedLongLong(*added);
  });
}

PyObject* py_reset_category_to_seed(PyKorvaneDB* self, const Args& args) {
  std::string name;
  return with_engine(self, args.get("category_name", name), [&](KorvaneDB* db) -> PyObject* {
    // The members at stake are those that came in later, for example through
    // learn_category_members or reclassify_conflict. The count lets a caller see whether there was
    // anything to remove.
    auto removed = reset_category_to_seed(*db, name);
    if (!removed.ok()) return raise_error(removed.error());
    return PyLong_FromUnsignedLongLong(*removed);
  });
}

}  // namespace

// Handlers fetch parameters by name at run time, so a rename in a signature needs the same change
// in its handler, and the compiler will not point out a mismatch. `category_name`, for instance,
// appears in three signatures and is read by three handlers.
std::vector<MethodEntry> conflicts_methods() {
  return {
      method<kGetConflicts, py_get_conflicts>(),
      method<kGetConflict, py_get_conflict>(),
      method<kScanConflicts, py_scan_conflicts>(),
      method<kResolveConflict, py_resolve_conflict>(),
      method<kDismissConflict, py_dismiss_conflict>(),
      method<kAutoResolveConflicts, py_auto_resolve_conflicts>(),
      method<kReclassifyConflict, py_reclassify_conflict>(),
      method<kSubstitutionCategories, py_substitution_categories>(),
      method<kSubstitutionMembers, py_substitution_members>(),
      method<kLearnCategoryMembers, py_learn_category_members>(),
      method<kResetCategoryToSeed, py_reset_category_to_seed>(),
  };
}

}  // namespace korvane::py
