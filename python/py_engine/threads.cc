// Thread and change-feed methods of KorvaneDB: the two thread recalls, the
// change feed since an instant, and drafting memories from a session summary.
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/threads/change_feed.h"
#include "engine/threads/thread_recall.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

const Signature kRecallThread("KorvaneDB", "recall_thread",
                              {{"namespace"},
                               {"entities"},
                               {"limit", "100"},
                               {"phrases", "None"},
                               {"topic_rids", "None"}});
const Signature kRecallThreadV2("KorvaneDB", "recall_thread_v2",
                                {{"namespace"},
                                 {"entities", "None"},
                                 {"limit", "100"},
                                 {"phrases", "None"},
                                 {"topic_rids", "None"}});
const Signature kWhatChangedSince("KorvaneDB", "what_changed_since",
                                  {{"since"}, {"namespace", "None"}, {"snippet_chars", "240"}});
const Signature kDraftMemoriesFromSummary("KorvaneDB", "draft_memories_from_summary",
                                          {{"summary"},
                                           {"namespace", "\"default\""},
                                           {"domain", "\"general\""}});

// The arguments both thread methods share, converted in signature order.
struct ThreadArgs {
  std::string ns;
  ThreadQuery query;
  std::uint64_t limit = 0;
};

bool get_thread_args(const Args& args, bool entities_optional, ThreadArgs& out) {
  std::optional<std::vector<std::string>> entities, phrases, topics;
  if (!args.get(0, out.ns)) return false;
  if (entities_optional) {
    if (!args.get(1, entities)) return false;
  } else {
    entities.emplace();
    if (!args.get(1, *entities)) return false;
  }
  if (!args.get(2, out.limit) || !args.get(3, phrases) || !args.get(4, topics)) return false;
  out.query.entities = entities.value_or(std::vector<std::string>());
  out.query.phrases = phrases.value_or(std::vector<std::string>());
  out.query.topic_rids = topics.value_or(std::vector<std::string>());
  return true;
}

PyObject* thread_v2(KorvaneDB& db, const ThreadArgs& a) {
  auto result = recall_thread_v2(db, a.ns, a.query, a.limit);
  if (!result.ok()) return raise_error(result.error());
  return json_to_py(nlohmann::json(result->to_json()));
}

KV_PY_METHOD(PyKorvaneDB, py_recall_thread, kRecallThread, Borrow::kShared)
static PyObject* py_recall_thread_impl(PyKorvaneDB* self, const Args& args) {
  ThreadArgs a;
  if (!get_thread_args(args, /*entities_optional=*/false, a)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  // Entity-only calls keep the older result shape and its ungated path.
  if (!a.query.phrases.empty() || !a.query.topic_rids.empty()) return thread_v2(*db, a);
  auto result = recall_thread(*db, a.ns, a.query.entities, a.limit);
  if (!result.ok()) return raise_error(result.error());
  return json_to_py(nlohmann::json(result->to_json()));
}

KV_PY_METHOD(PyKorvaneDB, py_recall_thread_v2, kRecallThreadV2, Borrow::kShared)
static PyObject* py_recall_thread_v2_impl(PyKorvaneDB* self, const Args& args) {
  ThreadArgs a;
  if (!get_thread_args(args, /*entities_optional=*/true, a)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  return thread_v2(*db, a);
}

KV_PY_METHOD(PyKorvaneDB, py_what_changed_since, kWhatChangedSince, Borrow::kShared)
static PyObject* py_what_changed_since_impl(PyKorvaneDB* self, const Args& args) {
  double since = 0.0;
  std::optional<std::string> ns;
  std::uint64_t snippet_chars = 0;
  if (!args.get(0, since) || !args.get(1, ns) || !args.get(2, snippet_chars)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto changes = what_changed_since(*db, since, ns, snippet_chars);
  if (!changes.ok()) return raise_error(changes.error());
  std::string text;
  text.reserve(128);
  try {
    text = changes->to_json().dump();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "result serialization failed: %s", e.what());
    return nullptr;
  }
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

KV_PY_METHOD(PyKorvaneDB, py_draft_memories_from_summary, kDraftMemoriesFromSummary,
             Borrow::kShared)
static PyObject* py_draft_memories_from_summary_impl(PyKorvaneDB* self, const Args& args) {
  std::string summary, ns, domain;
  if (!args.get(0, summary) || !args.get(1, ns) || !args.get(2, domain)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto rids = draft_memories_from_summary(*db, summary, ns, domain);
  if (!rids.ok()) return raise_error(rids.error());
  return from_string_vec(*rids);
}

}  // namespace

std::vector<MethodEntry> threads_methods() {
  return {
      {&kRecallThread, py_recall_thread,
       "Every visible memory of `namespace` linked to any of `entities`, oldest first, at most "
       "`limit`. With `phrases` or `topic_rids` it answers as recall_thread_v2."},
      {&kRecallThreadV2, py_recall_thread_v2,
       "Every visible memory of `namespace` reached by an entity, a literal phrase or a topic "
       "synthesis, in strict chronological order, with the routes that reached each."},
      {&kWhatChangedSince, py_what_changed_since,
       "JSON text of the records created and the supersessions decided after `since`."},
      {&kDraftMemoriesFromSummary, py_draft_memories_from_summary,
       "Cuts a session summary into atomic facts and records each as a provisional semantic "
       "memory; the new rids in fact order."},
  };
}

}  // namespace korvane::py
