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

const Signature kGet("KorvaneDB", "get", {{"rid"}});
const Signature kGetMemory("KorvaneDB", "get_memory", {{"rid"}});
const Signature kChainHead("KorvaneDB", "chain_head", {{"namespace"}});
const Signature kListRecords("KorvaneDB", "list_records",
                             {{"namespace", "None"},
                              {"kind", "None"},
                              {"drive_id", "None"},
                              {"memory_type", "None"},
                              {"domain", "None"},
                              {"since_rid", "None"},
                              {"limit", "50"},
                              {"order", "\"asc\""}});
const Signature kListMemories("KorvaneDB", "list_memories",
                              {{"limit", "50"},
                               {"offset", "0"},
                               {"domain", "None"},
                               {"memory_type", "None"},
                               {"namespace", "None"},
                               {"sort_by", "\"created_at\""}});
const Signature kCorrect("KorvaneDB", "correct",
                         {{"rid"},
                          {"reason"},
                          {"new_text", "None"},
                          {"metadata_merge", "None"},
                          {"new_importance", "None"},
                          {"new_valence", "None"}});
const Signature kHistory("KorvaneDB", "history", {{"rid"}});
const Signature kForget("KorvaneDB", "forget", {{"rid"}});
const Signature kDecay("KorvaneDB", "decay", {{"threshold", "0.01"}});
const Signature kRejectRecalled("KorvaneDB", "reject_recalled", {{"rids"}});
const Signature kTaskAdd("KorvaneDB", "task_add",
                         {{"namespace"}, {"title"}, {"priority", "\"medium\""}, {"parent_id", "None"}});
const Signature kTaskGet("KorvaneDB", "task_get", {{"id"}});
const Signature kTaskList("KorvaneDB", "task_list", {{"namespace"}, {"status", "None"}});
const Signature kTaskUpdate("KorvaneDB", "task_update",
                            {{"id"}, {"status", "None"}, {"priority", "None"}});
const Signature kTaskDelete("KorvaneDB", "task_delete", {{"id"}});

PyObject* optional_memory(const std::optional<Memory>& m) {
  if (!m) Py_RETURN_NONE;
  return memory_to_dict(*m);
}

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

KV_PY_METHOD(PyKorvaneDB, py_get, kGet, Borrow::kShared)
static PyObject* py_get_impl(PyKorvaneDB* self, const Args& args) {
  std::string rid;
  if (!args.get(0, rid)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto m = db->get(rid);
  if (!m.ok()) return raise_error(m.error());
  return optional_memory(*m);
}

KV_PY_METHOD(PyKorvaneDB, py_get_memory, kGetMemory, Borrow::kShared)
static PyObject* py_get_memory_impl(PyKorvaneDB* self, const Args& args) {
  std::string rid;
  if (!args.get(0, rid)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto m = db->get_memory(rid);
  if (!m.ok()) return raise_error(m.error());
  return optional_memory(*m);
}

KV_PY_METHOD(PyKorvaneDB, py_chain_head, kChainHead, Borrow::kShared)
static PyObject* py_chain_head_impl(PyKorvaneDB* self, const Args& args) {
  std::string ns;
  if (!args.get(0, ns)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto m = db->chain_head(ns);
  if (!m.ok()) return raise_error(m.error());
  return optional_memory(*m);
}

KV_PY_METHOD(PyKorvaneDB, py_list_records, kListRecords, Borrow::kShared)
static PyObject* py_list_records_impl(PyKorvaneDB* self, const Args& args) {
  ListRecordsQuery q;
  if (!args.get(0, q.namespace_) || !args.get(1, q.kind) || !args.get(2, q.drive_id) ||
      !args.get(3, q.memory_type) || !args.get(4, q.domain) || !args.get(5, q.since_rid) ||
      !args.get(6, q.limit) || !args.get(7, q.order)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto page = db->list_records(q);
  if (!page.ok()) return raise_error(page.error());
  return DictBuilder()
      .set("records", memories_to_list(page->records))
      .opt_str("next_cursor", page->next_cursor)
      .u64("limit", q.limit)
      .done();
}

KV_PY_METHOD(PyKorvaneDB, py_list_memories, kListMemories, Borrow::kShared)
static PyObject* py_list_memories_impl(PyKorvaneDB* self, const Args& args) {
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> domain, memory_type, ns;
  std::string sort_by;
  if (!args.get(0, limit) || !args.get(1, offset) || !args.get(2, domain) ||
      !args.get(3, memory_type) || !args.get(4, ns) || !args.get(5, sort_by)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto page = db->list_memories(limit, offset, domain, memory_type, ns, sort_by);
  if (!page.ok()) return raise_error(page.error());
  return DictBuilder()
      .set("memories", memories_to_list(page->memories))
      .u64("total", page->total)
      .u64("offset", offset)
      .done();
}

// ------------------------------------------------------------ lifecycle

KV_PY_METHOD(PyKorvaneDB, py_correct, kCorrect, Borrow::kShared)
static PyObject* py_correct_impl(PyKorvaneDB* self, const Args& args) {
  std::string rid, reason;
  std::optional<std::string> new_text;
  PyObject* merge_obj = nullptr;
  std::optional<double> new_importance, new_valence;
  if (!args.get(0, rid) || !args.get(1, reason) || !args.get(2, new_text) ||
      !args.get_dict(3, merge_obj, /*allow_none=*/true) || !args.get(4, new_importance) ||
      !args.get(5, new_valence)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  std::optional<nlohmann::json> merge;
  if (merge_obj != nullptr) {
    nlohmann::json value;
    if (!py_to_json(merge_obj, value)) return nullptr;
    merge = std::move(value);
  }
  std::optional<CallerEmbedding> caller;
  if (new_text && !db->has_embedder() && self->embedder != nullptr) {
    // The host's embedder makes the vector; the generation read before it
    // lets the engine refuse a vector of a space that was replaced meanwhile.
    const std::uint64_t generation = db->search_generation();
    std::vector<float> vector;
    if (!embed_text(self, *new_text, vector)) return nullptr;
    caller = CallerEmbedding{std::move(vector), generation};
  }
  Result<CorrectionResult> result =
      caller ? db->correct_with_embedding(rid, new_text, merge, new_importance, new_valence,
                                          reason, std::move(*caller))
             : db->correct(rid, new_text, merge, new_importance, new_valence, reason);
  if (!result.ok()) return raise_error(result.error());
  return DictBuilder()
      .str("original_rid", result->original_rid)
      .str("corrected_rid", result->corrected_rid)
      .boolean("original_tombstoned", result->original_tombstoned)
      .i64("revision_num", result->revision_num)
      .done();
}

KV_PY_METHOD(PyKorvaneDB, py_history, kHistory, Borrow::kShared)
static PyObject* py_history_impl(PyKorvaneDB* self, const Args& args) {
  std::string rid;
  if (!args.get(0, rid)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto revisions = db->history(rid);
  if (!revisions.ok()) return raise_error(revisions.error());
  return revisions_to_list(*revisions);
}

KV_PY_METHOD(PyKorvaneDB, py_forget, kForget, Borrow::kShared)
static PyObject* py_forget_impl(PyKorvaneDB* self, const Args& args) {
  std::string rid;
  if (!args.get(0, rid)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto changed = db->forget(rid);
  if (!changed.ok()) return raise_error(changed.error());
  return PyBool_FromLong(*changed);
}

KV_PY_METHOD(PyKorvaneDB, py_decay, kDecay, Borrow::kShared)
static PyObject* py_decay_impl(PyKorvaneDB* self, const Args& args) {
  double threshold = 0.0;
  if (!args.get(0, threshold)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto decayed = db->decay(threshold);
  if (!decayed.ok()) return raise_error(decayed.error());
  return decayed_to_list(*decayed);
}

KV_PY_METHOD(PyKorvaneDB, py_reject_recalled, kRejectRecalled, Borrow::kShared)
static PyObject* py_reject_recalled_impl(PyKorvaneDB* self, const Args& args) {
  std::vector<std::string> rids;
  if (!args.get(0, rids)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto written = db->reject_recalled(rids);
  if (!written.ok()) return raise_error(written.error());
  return PyLong_FromUnsignedLongLong(*written);
}

// ------------------------------------------------------------ tasks

KV_PY_METHOD(PyKorvaneDB, py_task_add, kTaskAdd, Borrow::kShared)
static PyObject* py_task_add_impl(PyKorvaneDB* self, const Args& args) {
  std::string ns, title, priority;
  std::optional<std::string> parent_id;
  if (!args.get(0, ns) || !args.get(1, title) || !args.get(2, priority) ||
      !args.get(3, parent_id)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto id = db->task_add(ns, title, priority, parent_id);
  if (!id.ok()) return raise_error(id.error());
  return from_string(*id);
}

KV_PY_METHOD(PyKorvaneDB, py_task_get, kTaskGet, Borrow::kShared)
static PyObject* py_task_get_impl(PyKorvaneDB* self, const Args& args) {
  std::string id;
  if (!args.get(0, id)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto task = db->task_get(id);
  if (!task.ok()) return raise_error(task.error());
  if (!*task) Py_RETURN_NONE;
  return task_to_dict(**task);
}

KV_PY_METHOD(PyKorvaneDB, py_task_list, kTaskList, Borrow::kShared)
static PyObject* py_task_list_impl(PyKorvaneDB* self, const Args& args) {
  std::string ns;
  std::optional<std::string> status;
  if (!args.get(0, ns) || !args.get(1, status)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto tasks = db->task_list(ns, status);
  if (!tasks.ok()) return raise_error(tasks.error());
  return to_py_list(*tasks, task_to_dict);
}

KV_PY_METHOD(PyKorvaneDB, py_task_update, kTaskUpdate, Borrow::kShared)
static PyObject* py_task_update_impl(PyKorvaneDB* self, const Args& args) {
  std::string id;
  std::optional<std::string> status, priority;
  if (!args.get(0, id) || !args.get(1, status) || !args.get(2, priority)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto changed = db->task_update(id, status, priority);
  if (!changed.ok()) return raise_error(changed.error());
  return PyBool_FromLong(*changed);
}

KV_PY_METHOD(PyKorvaneDB, py_task_delete, kTaskDelete, Borrow::kShared)
static PyObject* py_task_delete_impl(PyKorvaneDB* self, const Args& args) {
  std::string id;
  if (!args.get(0, id)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto removed = db->task_delete(id);
  if (!removed.ok()) return raise_error(removed.error());
  return PyBool_FromLong(*removed);
}

}  // namespace

std::vector<MethodEntry> memory_methods() {
  return {
      {&kGet, py_get,
       "The memory with this rid as a dict (in any status), or None. Counts as the caller "
       "using the record for the learned ranking."},
      {&kGetMemory, py_get_memory,
       "The memory with this rid as a dict (in any status), or None; no side effect."},
      {&kChainHead, py_chain_head,
       "The newest active memory of the namespace (greatest rid), or None."},
      {&kListRecords, py_list_records,
       "Active memories in rid order (creation order), filtered by exact equality; returns "
       "{'records', 'next_cursor', 'limit'}. Pass next_cursor back as since_rid for the next "
       "page; order='desc' lists newest first."},
      {&kListMemories, py_list_memories,
       "Active memories by offset, sorted by 'created_at', 'importance' or 'last_access' "
       "(largest first); returns {'memories', 'total', 'offset'}."},
      {&kCorrect, py_correct,
       "Correct a memory in place; every replaced value is kept in its history. A new text is "
       "re-embedded. Returns {'original_rid', 'corrected_rid', 'original_tombstoned', "
       "'revision_num'}."},
      {&kHistory, py_history,
       "The revisions of a memory, oldest first: the values each correction replaced, and why."},
      {&kForget, py_forget,
       "Tombstone a memory: it stays stored but is no longer listed or recalled. True when "
       "this call changed it."},
      {&kDecay, py_decay,
       "Active memories whose importance, decayed since their last access, is below the "
       "threshold."},
      {&kRejectRecalled, py_reject_recalled,
       "Record that the caller rejected these recalled memories; the number of labels "
       "written."},
      {&kTaskAdd, py_task_add, "Add an open task to the namespace's task list; its id."},
      {&kTaskGet, py_task_get, "The task with this id as a dict, or None."},
      {&kTaskList, py_task_list,
       "The namespace's tasks (only those with this status when given), critical first, then "
       "high, medium and the rest; newest first within each."},
      {&kTaskUpdate, py_task_update,
       "Set a task's status and/or priority; True when a task was changed."},
      {&kTaskDelete, py_task_delete, "Delete a task; True when one was removed."},
  };
}

}  // namespace korvane::py
