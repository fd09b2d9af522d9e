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

// Answers thread recalls, reports changes since an instant and drafts memories out of a summary.
// Both recall methods share one argument reader and, when phrases or topics are given, one result
// path through thread_v2. Thread and change reports pass through JSON: recalls end as Python
// objects, the change feed as a text. Drafting is the one method with work outside with_engine,
// since it may have to run the host's embedder first and must then check the store again before it
// writes.
const Signature kRecallThread("KorvaneDB", "recall_thread",
                              {{"namespace"},
                               {"entities"},
                               {"limit", "100"},
                               {"phrases", "None"},
                               {"topic_rids", "None"}},
                              "Every visible memory of `namespace` linked to any of `entities`, "
                              "oldest first, at most `limit`. With `phrases` or `topic_rids` it "
                              "answers as recall_thread_v2.");
const Signature kRecallThreadV2("KorvaneDB", "recall_thread_v2",
                                {{"namespace"},
                                 {"entities", "None"},
                                 {"limit", "100"},
                                 {"phrases", "None"},
                                 {"topic_rids", "None"}},
                                "Every visible memory of `namespace` reached by an entity, a "
                                "literal phrase or a topic synthesis, in strict chronological "
                                "order, with the routes that reached each.");
// Only `since` is required. The result is a string, so the caller has to parse it, unlike the
// thread recalls, which return converted objects.
const Signature kWhatChangedSince("KorvaneDB", "what_changed_since",
                                  {{"since"}, {"namespace", "None"}, {"snippet_chars", "240"}},
                                  "JSON text of the records created and the supersessions "
                                  "decided after `since`.");
const Signature kDraftMemoriesFromSummary("KorvaneDB", "draft_memories_from_summary",
                                          {{"summary"},
                                           {"namespace", "\"default\""},
                                           {"domain", "\"general\""}},
                                          "Cuts a session summary into atomic facts and records "
                                          "each as a provisional semantic memory; the new rids in "
                                          "fact order.");

// The arguments both thread methods share, converted in signature order.
struct ThreadArgs {
  std::string ns;
  // Holds the three routes into a thread: entities, phrases and topic rids. An empty vector means
  // that the route was not asked for.
  ThreadQuery query;
  std::uint64_t limit = 0;
};

// Reads the shared arguments in one order for both methods and reports failure as false with `out`
// partly filled, so the caller must not use it then. The flag covers the one difference between
// the signatures: entities is required in the first and may be None in the second.
bool get_thread_args(const Args& args, bool entities_optional, ThreadArgs& out) {
  std::optional<std::vector<std::string>> entities, phrases, topics;
  if (!args.get("namespace", out.ns)) return false;
  if (entities_optional) {
    if (!args.get("entities", entities)) return false;
  } else {
    // Creates the vector first so that the conversion goes to the plain vector, not to the
    // optional. That selects the form for a required argument.
    entities.emplace();
    if (!args.get("entities", *entities)) return false;
  }
  if (!args.get("limit", out.limit) || !args.get("phrases", phrases) ||
      !args.get("topic_rids", topics)) {
    return false;
  }
  // None and an empty list both end as an empty vector from here on, so later code tests only
  // empty(). With phrases=None or phrases=[] the query is the same.
  out.query.entities = entities.value_or(std::vector<std::string>());
  out.query.phrases = phrases.value_or(std::vector<std::string>());
  out.query.topic_rids = topics.value_or(std::vector<std::string>());
  return true;
}

// Runs inside the callers' with_engine lambdas, which is why it takes an engine reference and does
// no open check of its own.
PyObject* thread_v2(KorvaneDB& db, const ThreadArgs& a) {
  auto result = recall_thread_v2(db, a.ns, a.query, a.limit);
  if (!result.ok()) return raise_error(result.error());
  return json_to_py(nlohmann::json(result->to_json()));
}

// Chooses the path by content, not by which arguments were passed. For example, phrases=["late
// train"] goes to thread_v2, but phrases=[] with topic_rids=None stays on the older recall.
PyObject* py_recall_thread(PyKorvaneDB* self, const Args& args) {
  ThreadArgs a;
  const bool converted = get_thread_args(args, /*entities_optional=*/false, a);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // Entity-only calls keep the older result shape and its ungated path.
    if (!a.query.phrases.empty() || !a.query.topic_rids.empty()) return thread_v2(*db, a);
    auto result = recall_thread(*db, a.ns, a.query.entities, a.limit);
    if (!result.ok()) return raise_error(result.error());
    return json_to_py(nlohmann::json(result->to_json()));
  });
}

PyObject* py_recall_thread_v2(PyKorvaneDB* self, const Args& args) {
  ThreadArgs a;
  const bool converted = get_thread_args(args, /*entities_optional=*/true, a);
  // This lambda has a single return, so its type can be deduced. The others also return nullptr
  // and name PyObject* for that reason.
  return with_engine(self, converted, [&](KorvaneDB* db) { return thread_v2(*db, a); });
}

PyObject* py_what_changed_since(PyKorvaneDB* self, const Args& args) {
  double since = 0.0;
  std::optional<std::string> ns;
  std::uint64_t snippet_chars = 0;
  const bool converted = args.get("since", since) && args.get("namespace", ns) &&
                         args.get("snippet_chars", snippet_chars);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto changes = what_changed_since(*db, since, ns, snippet_chars);
    if (!changes.ok()) return raise_error(changes.error());
    std::string text;
    // dump() throws when a string is not valid UTF-8, so the serialising runs as a callable inside
    // the helper, which reports failure as false. Calling dump() directly here would let that
    // exception past this check.
    if (!serialize_or_raise("result", text, [&] { return changes->to_json().dump(); })) {
      return nullptr;
    }
    return from_string(text);
  });
}

// Works in three phases: check the arguments and the store, embed the facts if the host has to,
// then write. A failure in the first two phases returns before anything is recorded.
PyObject* py_draft_memories_from_summary(PyKorvaneDB* self, const Args& args) {
  std::string summary, ns, domain;
  const bool converted =
      args.get("summary", summary) && args.get("namespace", ns) && args.get("domain", domain);
  // Needed here because the embedding step below uses the engine before with_engine is reached. It
  // is also what allows engine_or_raise() to be dereferenced without a null test.
  if (!converted_and_open(self, converted)) return nullptr;
  // A store embedded by the host has its facts embedded here, all before the
  // first write, so the host embedder never runs under an engine lock.
  std::vector<std::vector<float>> vectors;
  // If the engine has its own embedder, or the host supplied none, vectors stays empty and is
  // passed on that way.
  if (!self->engine_or_raise()->has_embedder() && self->embedder) {
    for (const std::string& fact : draft_facts(summary)) {
      // emplace_back returns the new element, which embed_text fills in place, so vectors keep the
      // order of draft_facts: three facts give three vectors. The engine call gets the summary
      // again, so its facts must be cut in the same way for the two to line up.
      if (!embed_text(self, fact, vectors.emplace_back())) return nullptr;
    }
  }
  // The host embedder may have closed the store while it ran.
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto rids = draft_memories_from_summary(*db, summary, ns, domain, vectors);
    if (!rids.ok()) return raise_error(rids.error());
    return from_string_vec(*rids);
  });
}

}  // namespace

// The helpers thread_v2 and get_thread_args are not listed, since Python reaches them only through
// the two recall methods.
std::vector<MethodEntry> threads_methods() {
  return {
      method<kRecallThread, py_recall_thread>(),
      method<kRecallThreadV2, py_recall_thread_v2>(),
      method<kWhatChangedSince, py_what_changed_since>(),
      method<kDraftMemoriesFromSummary, py_draft_memories_from_summary>(),
  };
}

}  // namespace korvane::py
