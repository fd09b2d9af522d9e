// Memory methods of KorvaneDB: reads by rid, listings, corrections and their
// history, forgetting, the decay listing, label rejections and the task list.
//
// Every method has the same shape: bind the arguments to its signature,
// convert them, make the closed check, make one engine call (two for a
// `correct` whose new text the host's embedder has to embed first), raise an
// engine error through `map_err`, and convert the result to plain values.
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/lifecycle/lifecycle.h"
#include "engine/sessions/tasks.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

// Gives Python access to single memories, listings, corrections, forgetting, label rejections and
// tasks. A method declares its C++ values, fills them from the arguments, and passes the
// conversion flag and a body to `with_engine`; the body captures those values by reference, makes
// the engine call and builds the Python result. A missing memory or task is None and an unchanged
// one is False, while a failed engine result is raised as an exception. `py_correct` is the one
// method that may call the host's embedder, and it does so before it changes anything.
const Signature kGet("KorvaneDB", "get", {{"rid"}},
                     "The memory with this rid as a dict (in any status), or None. Counts as the "
                     "caller using the record for the learned ranking.");
const Signature kGetMemory("KorvaneDB", "get_memory", {{"rid"}},
                           "The memory with this rid as a dict (in any status), or None; no side "
                           "effect.");
const Signature kChainHead("KorvaneDB", "chain_head", {{"namespace"}},
                           "The newest active memory of the namespace (greatest rid), or None.");
// This listing pages by rid: the position of the next page is a cursor handed back by the caller.
// `list_memories` pages by a numeric offset instead, so the two kinds of position cannot be
// exchanged.
const Signature kListRecords("KorvaneDB", "list_records",
                             {{"namespace", "None"},
                              {"kind", "None"},
                              {"drive_id", "None"},
                              {"memory_type", "None"},
                              {"domain", "None"},
                              {"since_rid", "None"},
                              {"limit", "50"},
                              {"order", "\"asc\""}},
                             "Active memories in rid order (creation order), filtered by exact "
                             "equality; returns {'records', 'next_cursor', 'limit'}. Pass "
                             "next_cursor back as since_rid for the next page; order='desc' lists "
                             "newest first.");
const Signature kListMemories("KorvaneDB", "list_memories",
                              {{"limit", "50"},
                               {"offset", "0"},
                               {"domain", "None"},
                               {"memory_type", "None"},
                               {"namespace", "None"},
                               {"sort_by", "\"created_at\""}},
                              "Active memories by offset, sorted by 'created_at', 'importance' or "
                              "'last_access' (largest first); returns {'memories', 'total', "
                              "'offset'}.");
// For the four optional values None means "leave as it is". A correction can therefore replace a
// value but cannot ask for it to be set to None.
const Signature kCorrect("KorvaneDB", "correct",
                         {{"rid"},
                          {"reason"},
                          {"new_text", "None"},
                          {"metadata_merge", "None"},
                          {"new_importance", "None"},
                          {"new_valence", "None"}},
                         "Correct a memory in place; every replaced value is kept in its history. "
                         "A new text is re-embedded. Returns {'original_rid', 'corrected_rid', "
                         "'original_tombstoned', 'revision_num'}.");
const Signature kHistory("KorvaneDB", "history", {{"rid"}},
                         "The revisions of a memory, oldest first: the values each correction "
                         "replaced, and why.");
const Signature kForget("KorvaneDB", "forget", {{"rid"}},
                        "Tombstone a memory: it stays stored but is no longer listed or recalled. "
                        "True when this call changed it.");
const Signature kDecay("KorvaneDB", "decay", {{"threshold", "0.01"}},
                       "Active memories whose importance, decayed since their last access, is "
                       "below the threshold.");
const Signature kRejectRecalled("KorvaneDB", "reject_recalled", {{"rids"}},
                                "Record that the caller rejected these recalled memories; the "
                                "number of labels written.");
const Signature kTaskAdd("KorvaneDB", "task_add",
                         {{"namespace"}, {"title"}, {"priority", "\"medium\""}, {"parent_id", "None"}},
                         "Add an open task to the namespace's task list; its id.");
const Signature kTaskGet("KorvaneDB", "task_get", {{"id"}},
                         "The task with this id as a dict, or None.");
const Signature kTaskList("KorvaneDB", "task_list", {{"namespace"}, {"status", "None"}},
                          "The namespace's tasks (only those with this status when given), "
                          "critical first, then high, medium and the rest; newest first within "
                          "each.");
const Signature kTaskUpdate("KorvaneDB", "task_update",
                            {{"id"}, {"status", "None"}, {"priority", "None"}},
                            "Set a task's status and/or priority; True when a task was changed.");
const Signature kTaskDelete("KorvaneDB", "task_delete", {{"id"}},
                            "Delete a task; True when one was removed.");

// Shared by the three methods that look up one memory. Having no match is an ordinary answer here,
// so Python gets None and no exception.
PyObject* optional_memory(const std::optional<Memory>& m) {
  if (!m) Py_RETURN_NONE;
  return memory_to_dict(*m);
}

// Used for a single task and, through `to_py_list`, for each element of a task list, so both calls
// give dicts with the same keys. `parent_id` is the one optional value.
PyObject* task_to_dict(const Task& t) {
  return DictBuilder()
      .str("id", t.id)
      .str("namespace", t.namespace_)
      .str("title", t.title)
      .str("status", t.status)
      .str("priority", t.priority)
      .opt_str("parent_id", t.parent_id)
      .f64("created_at", t.created_at)
      .f64("updated_at", t.updated_at)
      .done();
}

// ------------------------------------------------------------ reads

PyObject* py_get(PyKorvaneDB* self, const Args& args) {
  std::string rid;
  // The conversion is an argument of `with_engine`, so it has been done before the body can read
  // `rid`. The string lives in this function and outlasts the body, which makes the capture by
  // reference valid.
  return with_engine(self, args.get("rid", rid), [&](KorvaneDB* db) -> PyObject* {
    // This call differs from the one in `py_get_memory` only in the engine method. `get` counts as
    // a use of the record, so code that merely inspects memories should go through `get_memory` to
    // leave the learned ranking alone.
    auto m = db->get(rid);
    if (!m.ok()) return raise_error(m.error());
    return optional_memory(*m);
  });
}

PyObject* py_get_memory(PyKorvaneDB* self, const Args& args) {
  std::string rid;
  return with_engine(self, args.get("rid", rid), [&](KorvaneDB* db) -> PyObject* {
    auto m = db->get_memory(rid);
    if (!m.ok()) return raise_error(m.error());
    return optional_memory(*m);
  });
}

PyObject* py_chain_head(PyKorvaneDB* self, const Args& args) {
  std::string ns;
  return with_engine(self, args.get("namespace", ns), [&](KorvaneDB* db) -> PyObject* {
    // An empty optional, for a namespace without an active memory, passes through
    // `optional_memory` and becomes None.
    auto m = db->chain_head(ns);
    if (!m.ok()) return raise_error(m.error());
    return optional_memory(*m);
  });
}

PyObject* py_list_records(PyKorvaneDB* self, const Args& args) {
  ListRecordsQuery q;
  // The filters are written straight into the query struct. A filter left at None does not
  // restrict the listing, and those given have to match together with one another.
  const bool converted = args.get("namespace", q.namespace_) && args.get("kind", q.kind) &&
                         args.get("drive_id", q.drive_id) &&
                         args.get("memory_type", q.memory_type) && args.get("domain", q.domain) &&
                         args.get("since_rid", q.since_rid) && args.get("limit", q.limit) &&
                         args.get("order", q.order);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto page = db->list_records(q);
    if (!page.ok()) return raise_error(page.error());
    // 'limit' is the limit of the query and not the number of records: with the default of 50 and
    // 12 matching memories it still says 50. The end of the listing is to be read from
    // 'next_cursor'.
    return DictBuilder()
        .set("records", memories_to_list(page->records))
        .opt_str("next_cursor", page->next_cursor)
        .u64("limit", q.limit)
        .done();
  });
}

PyObject* py_list_memories(PyKorvaneDB* self, const Args& args) {
  // The zeros are overwritten by the conversion; a call without arguments lists with limit 50 from
  // offset 0, as the signature says.
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> domain, memory_type, ns;
  std::string sort_by;
  const bool converted = args.get("limit", limit) && args.get("offset", offset) &&
                         args.get("domain", domain) && args.get("memory_type", memory_type) &&
                         args.get("namespace", ns) && args.get("sort_by", sort_by);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // `sort_by` goes to the engine as text and is not checked here, so an unknown sort key is the
    // engine's to judge.
    auto page = db->list_memories(limit, offset, domain, memory_type, ns, sort_by);
    if (!page.ok()) return raise_error(page.error());
    // 'offset' repeats the argument. A caller gets the next page by adding its limit: after offset
    // 0 with limit 50 comes offset 50, then 100.
    return DictBuilder()
        .set("memories", memories_to_list(page->memories))
        .u64("total", page->total)
        .u64("offset", offset)
        .done();
  });
}

// ------------------------------------------------------------ lifecycle

PyObject* py_correct(PyKorvaneDB* self, const Args& args) {
  std::string rid, reason;
  std::optional<std::string> new_text;
  PyObject* merge_obj = nullptr;
  std::optional<double> new_importance, new_valence;
  // The order of the chain fixes which argument is reported first. `merge_obj` stays null when
  // `metadata_merge` is None, and the test in the body relies on that.
  const bool converted = args.get("rid", rid) && args.get("reason", reason) &&
                         args.get("new_text", new_text) &&
                         args.get_dict("metadata_merge", merge_obj, /*allow_none=*/true) &&
                         args.get("new_importance", new_importance) &&
                         args.get("new_valence", new_valence);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // The optional keeps two cases apart: no merge requested, and a merge with an empty dict,
    // which reaches the engine as {}.
    std::optional<nlohmann::json> merge;
    if (merge_obj != nullptr) {
      nlohmann::json value;
      // The merge is converted first because it can fail. A dict with a value that JSON cannot
      // hold ends the call here, before any embedding is made and before the memory is touched.
      if (!py_to_json(merge_obj, value)) return nullptr;
      merge = std::move(value);
    }
    std::optional<CallerEmbedding> caller;
    // Three things must hold before the host's embedder is asked: there is a new text, the engine
    // has no embedder of its own, and the host has supplied one. A correction of the importance
    // alone skips this block, and so does a new text when the engine can embed it. Without either
    // embedder the plain `correct` call below decides what happens.
    if (new_text && !db->has_embedder() && self->embedder != nullptr) {
      // The host's embedder makes the vector; the generation read before it
      // lets the engine refuse a vector of a space that was replaced meanwhile.
      const std::uint64_t generation = db->search_generation();
      std::vector<float> vector;
      // On failure the Python error is set and the memory keeps its old values, because no
      // correcting call has been made yet.
      if (!embed_text(self, *new_text, vector)) return nullptr;
      // Vector and generation travel as a pair. If the generation was 7 when it was read and a new
      // vector space has replaced the old one by the time of the correction, the engine can tell
      // from the 7 that the vector does not fit.
      caller = CallerEmbedding{std::move(vector), generation};
    }
    // Only one of the two calls runs. With a caller's vector the text is still passed, since it is
    // the text that gets stored and the vector merely belongs to it; `caller` is moved because it
    // is not used again.
    Result<CorrectionResult> result =
        caller ? db->correct_with_embedding(rid, new_text, merge, new_importance, new_valence,
                                            reason, std::move(*caller))
               : db->correct(rid, new_text, merge, new_importance, new_valence, reason);
    if (!result.ok()) return raise_error(result.error());
    // The answer carries both rids and a flag for the original, so Python code can read which
    // record to use from now on without assuming that the two rids are equal.
    return DictBuilder()
        .str("original_rid", result->original_rid)
        .str("corrected_rid", result->corrected_rid)
        .boolean("original_tombstoned", result->original_tombstoned)
        .i64("revision_num", result->revision_num)
        .done();
  });
}

PyObject* py_history(PyKorvaneDB* self, const Args& args) {
  std::string rid;
  return with_engine(self, args.get("rid", rid), [&](KorvaneDB* db) -> PyObject* {
    // The revisions arrive as one list and are converted in the engine's order; nothing is sorted
    // or filtered here.
    auto revisions = db->history(rid);
    if (!revisions.ok()) return raise_error(revisions.error());
    return revisions_to_list(*revisions);
  });
}

PyObject* py_forget(PyKorvaneDB* self, const Args& args) {
  std::string rid;
  return with_engine(self, args.get("rid", rid), [&](KorvaneDB* db) -> PyObject* {
    // Forgetting the same rid twice is not treated as an error by this method: it passes on
    // whether this call changed something, so a second call can tell "already done" from a
    // failure, which raises.
    auto changed = db->forget(rid);
    if (!changed.ok()) return raise_error(changed.error());
    return PyBool_FromLong(*changed);
  });
}

PyObject* py_decay(PyKorvaneDB* self, const Args& args) {
  // The 0.0 is a placeholder; without an argument the threshold is 0.01 from the signature.
  double threshold = 0.0;
  return with_engine(self, args.get("threshold", threshold), [&](KorvaneDB* db) -> PyObject* {
    // The call lists memories and returns them; the decayed value is compared with the threshold,
    // so a memory with a high stored importance can appear when its last access is long ago.
    auto decayed = db->decay(threshold);
    if (!decayed.ok()) return raise_error(decayed.error());
    return decayed_to_list(*decayed);
  });
}

PyObject* py_reject_recalled(PyKorvaneDB* self, const Args& args) {
  // The rids are copied into C++ strings before the engine call, so the body works without the
  // Python list.
  std::vector<std::string> rids;
  return with_engine(self, args.get("rids", rids), [&](KorvaneDB* db) -> PyObject* {
    auto written = db->reject_recalled(rids);
    if (!written.ok()) return raise_error(written.error());
    // The number comes from the engine and counts labels written. It should not be taken for the
    // length of the list that was passed in.
    return PyLong_FromUnsignedLongLong(*written);
  });
}

// ------------------------------------------------------------ tasks

PyObject* py_task_add(PyKorvaneDB* self, const Args& args) {
  std::string ns, title, priority;
  std::optional<std::string> parent_id;
  // `priority` has the text default "medium" and is therefore a plain string, while `parent_id`
  // may be missing and is optional. Neither is checked against known values here; both go to the
  // engine as given.
  const bool converted = args.get("namespace", ns) && args.get("title", title) &&
                         args.get("priority", priority) && args.get("parent_id", parent_id);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto id = db->task_add(ns, title, priority, parent_id);
    if (!id.ok()) return raise_error(id.error());
    return from_string(*id);
  });
}

PyObject* py_task_get(PyKorvaneDB* self, const Args& args) {
  std::string id;
  return with_engine(self, args.get("id", id), [&](KorvaneDB* db) -> PyObject* {
    auto task = db->task_get(id);
    if (!task.ok()) return raise_error(task.error());
    // Two layers are opened here: the first * takes the optional out of the successful result, and
    // the second takes the task out of the optional. The test in between is needed because reading
    // an empty optional is undefined behaviour.
    if (!*task) Py_RETURN_NONE;
    return task_to_dict(**task);
  });
}

PyObject* py_task_list(PyKorvaneDB* self, const Args& args) {
  std::string ns;
  std::optional<std::string> status;
  const bool converted = args.get("namespace", ns) && args.get("status", status);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // An empty `status` optional asks for tasks of any status. The order by priority and age is
    // made by the engine and kept by the conversion.
    auto tasks = db->task_list(ns, status);
    if (!tasks.ok()) return raise_error(tasks.error());
    return to_py_list(*tasks, task_to_dict);
  });
}

PyObject* py_task_update(PyKorvaneDB* self, const Args& args) {
  std::string id;
  std::optional<std::string> status, priority;
  // Both values are optional so that either can be changed alone: `task_update(id, status=...)`
  // passes an empty priority, which leaves the priority as it was.
  const bool converted = args.get("id", id) && args.get("status", status) &&
                         args.get("priority", priority);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto changed = db->task_update(id, status, priority);
    if (!changed.ok()) return raise_error(changed.error());
    // True and False tell whether a task was changed, so False is how a caller notices that the
    // update had no effect.
    return PyBool_FromLong(*changed);
  });
}

PyObject* py_task_delete(PyKorvaneDB* self, const Args& args) {
  std::string id;
  return with_engine(self, args.get("id", id), [&](KorvaneDB* db) -> PyObject* {
    // The bool tells whether a task was removed; an id that matches nothing is reported by False.
    auto removed = db->task_delete(id);
    if (!removed.ok()) return raise_error(removed.error());
    return PyBool_FromLong(*removed);
  });
}

}  // namespace

// Each entry ties a signature to its function at compile time. The pairing must be right, because
// a function reads its arguments by the names its signature declares; `py_forget` under the
// signature of `decay`, for example, would ask for a `rid` that is not there.
std::vector<MethodEntry> memory_methods() {
  return {
      method<kGet, py_get>(),
      method<kGetMemory, py_get_memory>(),
      method<kChainHead, py_chain_head>(),
      method<kListRecords, py_list_records>(),
      method<kListMemories, py_list_memories>(),
      method<kCorrect, py_correct>(),
      method<kHistory, py_history>(),
      method<kForget, py_forget>(),
      method<kDecay, py_decay>(),
      method<kRejectRecalled, py_reject_recalled>(),
      method<kTaskAdd, py_task_add>(),
      method<kTaskGet, py_task_get>(),
      method<kTaskList, py_task_list>(),
      method<kTaskUpdate, py_task_update>(),
      method<kTaskDelete, py_task_delete>(),
  };
}

}  // namespace korvane::py
