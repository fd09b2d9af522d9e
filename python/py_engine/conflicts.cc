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

const Signature kGetConflicts("KorvaneDB", "get_conflicts",
                              {{"status", "None"},
                               {"conflict_type", "None"},
                               {"entity", "None"},
                               {"priority", "None"},
                               {"namespace", "None"},
                               {"limit", "50"}});
const Signature kGetConflict("KorvaneDB", "get_conflict", {{"conflict_id"}});
const Signature kScanConflicts("KorvaneDB", "scan_conflicts", {});
const Signature kResolveConflict("KorvaneDB", "resolve_conflict",
                                 {{"conflict_id"},
                                  {"strategy"},
                                  {"winner_rid", "None"},
                                  {"new_text", "None"},
                                  {"resolution_note", "None"}});
const Signature kDismissConflict("KorvaneDB", "dismiss_conflict",
                                 {{"conflict_id"}, {"note", "None"}});
const Signature kAutoResolveConflicts("KorvaneDB", "auto_resolve_conflicts",
                                      {{"dry_run", "True"}});
const Signature kReclassifyConflict("KorvaneDB", "reclassify_conflict",
                                    {{"conflict_id"}, {"new_type"}});
const Signature kSubstitutionCategories("KorvaneDB", "substitution_categories", {});
const Signature kSubstitutionMembers("KorvaneDB", "substitution_members", {{"category_name"}});
const Signature kLearnCategoryMembers("KorvaneDB", "learn_category_members",
                                      {{"category_name"},
                                       {"members"},
                                       {"source", "\"llm_suggested\""}});
const Signature kResetCategoryToSeed("KorvaneDB", "reset_category_to_seed", {{"category_name"}});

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
bool member_pairs(const Args& args, int i, std::vector<std::pair<std::string, double>>& out) {
  PyObject* seq = args.raw(i);
  if (PyUnicode_Check(seq)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return args.fail(i);
  }
  Ref fast(PySequence_Fast(seq, "object cannot be converted to 'Sequence'"));
  if (!fast) return args.fail(i);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), k);
    if (!PyTuple_Check(item)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyTuple'",
                   Py_TYPE(item)->tp_name);
      return args.fail(i);
    }
    if (PyTuple_GET_SIZE(item) != 2) {
      PyErr_Format(PyExc_TypeError, "expected tuple of length 2, but got tuple of length %zd",
                   PyTuple_GET_SIZE(item));
      return args.fail(i);
    }
    std::pair<std::string, double> pair;
    if (!to_string(PyTuple_GET_ITEM(item, 0), pair.first) ||
        !to_f64(PyTuple_GET_ITEM(item, 1), pair.second)) {
      return args.fail(i);
    }
    out.push_back(std::move(pair));
  }
  return true;
}

KV_PY_METHOD(PyKorvaneDB, py_get_conflicts, kGetConflicts, Borrow::kShared)
static PyObject* py_get_conflicts_impl(PyKorvaneDB* self, const Args& args) {
  ConflictFilter filter;
  std::uint64_t limit = 0;
  if (!args.get(0, filter.status) || !args.get(1, filter.conflict_type) ||
      !args.get(2, filter.entity) || !args.get(3, filter.priority) || !args.get(4, filter.ns) ||
      !args.get(5, limit)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto conflicts = get_conflicts(*db, filter, limit);
  if (!conflicts.ok()) return raise_error(conflicts.error());
  return to_py_list(*conflicts, conflict_to_dict);
}

KV_PY_METHOD(PyKorvaneDB, py_get_conflict, kGetConflict, Borrow::kShared)
static PyObject* py_get_conflict_impl(PyKorvaneDB* self, const Args& args) {
  std::string id;
  if (!args.get(0, id)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto conflict = get_conflict(*db, id);
  if (!conflict.ok()) return raise_error(conflict.error());
  if (!*conflict) Py_RETURN_NONE;
  return conflict_to_dict(**conflict);
}

KV_PY_METHOD(PyKorvaneDB, py_scan_conflicts, kScanConflicts, Borrow::kShared)
static PyObject* py_scan_conflicts_impl(PyKorvaneDB* self, const Args&) {
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto filed = scan_conflicts(*db);
  if (!filed.ok()) return raise_error(filed.error());
  return to_py_list(*filed, conflict_to_dict);
}

// A merge needs the vector of its text. The engine embeds it when it has an
// embedder; a host embedder is asked here, and only for a conflict the
// engine will not refuse for its state, so a refused call never runs it.
bool host_merge_vector(PyKorvaneDB* self, KorvaneDB& db, ResolveRequest& req) {
  if (req.strategy != "merge" || !req.new_text || db.has_embedder() || !self->embedder) {
    return true;
  }
  auto conflict = get_conflict(db, req.conflict_id);
  if (!conflict.ok() || !*conflict || (*conflict)->status != "open" ||
      (*conflict)->conflict_type == kSupersedeMergeType) {
    return true;  // the engine reports it
  }
  std::vector<float> vector;
  if (!embed_text(self, *req.new_text, vector)) return false;
  req.merge_embedding = std::move(vector);
  return true;
}

KV_PY_METHOD(PyKorvaneDB, py_resolve_conflict, kResolveConflict, Borrow::kShared)
static PyObject* py_resolve_conflict_impl(PyKorvaneDB* self, const Args& args) {
  ResolveRequest req;
  if (!args.get(0, req.conflict_id) || !args.get(1, req.strategy) ||
      !args.get(2, req.winner_rid) || !args.get(3, req.new_text) ||
      !args.get(4, req.resolution_note)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  if (!host_merge_vector(self, *db, req)) return nullptr;
  auto result = resolve_conflict(*db, req);
  if (!result.ok()) return raise_error(result.error());
  return resolution_to_dict(*result);
}

KV_PY_METHOD(PyKorvaneDB, py_dismiss_conflict, kDismissConflict, Borrow::kShared)
static PyObject* py_dismiss_conflict_impl(PyKorvaneDB* self, const Args& args) {
  std::string id;
  std::optional<std::string> note;
  if (!args.get(0, id) || !args.get(1, note)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  Status done = dismiss_conflict(*db, id, note);
  if (!done.ok()) return raise_error(done.error());
  Py_RETURN_NONE;
}

KV_PY_METHOD(PyKorvaneDB, py_auto_resolve_conflicts, kAutoResolveConflicts, Borrow::kShared)
static PyObject* py_auto_resolve_conflicts_impl(PyKorvaneDB* self, const Args& args) {
  bool dry_run = true;
  if (!args.get(0, dry_run)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto report = auto_resolve_conflicts(*db, dry_run);
  if (!report.ok()) return raise_error(report.error());
  return burndown_to_dict(*report);
}

KV_PY_METHOD(PyKorvaneDB, py_reclassify_conflict, kReclassifyConflict, Borrow::kShared)
static PyObject* py_reclassify_conflict_impl(PyKorvaneDB* self, const Args& args) {
  std::string id, new_type;
  if (!args.get(0, id) || !args.get(1, new_type)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto result = reclassify_conflict(*db, id, new_type);
  if (!result.ok()) return raise_error(result.error());
  return reclassify_result_to_dict(*result);
}

KV_PY_METHOD(PyKorvaneDB, py_substitution_categories, kSubstitutionCategories, Borrow::kShared)
static PyObject* py_substitution_categories_impl(PyKorvaneDB* self, const Args&) {
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto categories = substitution_categories(*db);
  if (!categories.ok()) return raise_error(categories.error());
  return to_py_list(*categories, substitution_category_to_dict);
}

KV_PY_METHOD(PyKorvaneDB, py_substitution_members, kSubstitutionMembers, Borrow::kShared)
static PyObject* py_substitution_members_impl(PyKorvaneDB* self, const Args& args) {
  std::string name;
  if (!args.get(0, name)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto members = substitution_members(*db, name);
  if (!members.ok()) return raise_error(members.error());
  return to_py_list(*members, substitution_member_to_dict);
}

KV_PY_METHOD(PyKorvaneDB, py_learn_category_members, kLearnCategoryMembers, Borrow::kShared)
static PyObject* py_learn_category_members_impl(PyKorvaneDB* self, const Args& args) {
  std::string name, source;
  std::vector<std::pair<std::string, double>> members;
  if (!args.get(0, name) || !member_pairs(args, 1, members) || !args.get(2, source)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto added = learn_category_members(*db, name, members, source);
  if (!added.ok()) return raise_error(added.error());
  return PyLong_FromUnsignedLongLong(*added);
}

KV_PY_METHOD(PyKorvaneDB, py_reset_category_to_seed, kResetCategoryToSeed, Borrow::kShared)
static PyObject* py_reset_category_to_seed_impl(PyKorvaneDB* self, const Args& args) {
  std::string name;
  if (!args.get(0, name)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto removed = reset_category_to_seed(*db, name);
  if (!removed.ok()) return raise_error(removed.error());
  return PyLong_FromUnsignedLongLong(*removed);
}

}  // namespace

std::vector<MethodEntry> conflicts_methods() {
  return {
      {&kGetConflicts, py_get_conflicts,
       "Conflicts matching every given filter (namespace: either memory lives in it), critical "
       "first, newest first within a priority, at most `limit`."},
      {&kGetConflict, py_get_conflict, "The conflict with this id, or None."},
      {&kScanConflicts, py_scan_conflicts,
       "Look for contradicting values of single-valued relations and for concurrent "
       "consolidations, file each new contradiction as an open conflict (at most 50 value "
       "conflicts) and return the conflicts filed."},
      {&kResolveConflict, py_resolve_conflict,
       "Close an open conflict: keep_a / keep_b forget the other memory of the pair (winner_rid "
       "must be one of the pair), keep_both forgets nothing, merge records new_text as a new "
       "memory (embedded with the attached embedder) and forgets both."},
      {&kDismissConflict, py_dismiss_conflict,
       "Mark an open conflict dismissed, leaving its memories alone."},
      {&kAutoResolveConflicts, py_auto_resolve_conflicts,
       "Resolve the low-stakes open conflicts in favour of the newer memory and count the rest "
       "as left for an operator. A dry run (the default) only counts."},
      {&kReclassifyConflict, py_reclassify_conflict,
       "Give a conflict another type (and that type's priority) and learn substitution "
       "members from the words its two memories do not share."},
      {&kSubstitutionCategories, py_substitution_categories,
       "Every substitution category by name, with its number of active members."},
      {&kSubstitutionMembers, py_substitution_members,
       "The members of a category, highest confidence first; empty for an unknown name."},
      {&kLearnCategoryMembers, py_learn_category_members,
       "Add (token, confidence) members to a category, creating it when missing; an existing "
       "member is replaced only by a better-ranked source. Returns how many were added."},
      {&kResetCategoryToSeed, py_reset_category_to_seed,
       "Remove every member of a category that did not come with the built-in seed; returns "
       "how many were removed."},
  };
}

}  // namespace korvane::py
