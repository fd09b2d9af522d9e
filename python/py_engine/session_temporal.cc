// Session and conversation-turn methods of KorvaneDB: agent sessions (start,
// end, look-ups, the stale sweep) and the per-namespace ring of raw turns.
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/sessions/sessions.h"
#include "engine/sessions/turns.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

// Turns Python calls about sessions and conversation turns into engine calls, and the engine's
// answers into Python objects. A Signature declares the Python name, parameters, defaults and help
// text, and a handler copies the arguments into C++ locals before it gives with_engine the outcome
// and a lambda holding the engine call. Inside the lambda a failed Result is raised as a Python
// error, while a good one is converted to a dict, list, number or string. The table at the end
// joins signatures to handlers. Apart from the signatures no state lives here: sessions and turns
// are reached through the KorvaneDB pointer.
const Signature kSessionStart("KorvaneDB", "session_start",
                              {{"namespace", "\"default\""},
                               {"client_id", "\"default\""},
                               {"metadata", "None"}},
                              "Start an agent session for (namespace, client_id) and return its "
                              "id. While it is active, new memories of the namespace carry its "
                              "id. Raises when the pair already has an active session.");
const Signature kSessionEnd("KorvaneDB", "session_end", {{"session_id"}, {"summary", "None"}},
                            "End a session (optionally with a summary text) and return its "
                            "summary: duration, memory count, mean valence and up to 20 entity "
                            "names its memories mention.");
const Signature kActiveSession("KorvaneDB", "active_session",
                               {{"namespace", "\"default\""}, {"client_id", "\"default\""}},
                               "The active session of (namespace, client_id) as a dict, or None.");
const Signature kSessionHistory("KorvaneDB", "session_history",
                                {{"namespace", "\"default\""},
                                 {"client_id", "\"default\""},
                                 {"limit", "10"}},
                                "Sessions of (namespace, client_id) in every status, newest start "
                                "first, at most `limit`.");
// Defaults are written as source text, so "24.0" is a float literal to the Python caller. The
// initial values of the handlers' locals are not these defaults.
const Signature kSessionAbandonStale("KorvaneDB", "session_abandon_stale",
                                     {{"max_age_hours", "24.0"}},
                                     "Mark active sessions started more than `max_age_hours` ago "
                                     "as abandoned; returns how many.");

const Signature kRecordTurn("KorvaneDB", "record_turn",
                            {{"namespace"}, {"role"}, {"content"}, {"max_turns", "10"}},
                            "Append one raw conversation turn to the namespace's buffer and keep "
                            "only its newest `max_turns` turns (0 keeps all). Returns the turn "
                            "id. A blank namespace is \"default\".");
const Signature kRecentTurns("KorvaneDB", "recent_turns", {{"namespace"}, {"limit", "10"}},
                             "The namespace's newest `limit` turns, oldest first, as dicts with "
                             "'role', 'content' and 'created_at'.");
const Signature kClearTurns("KorvaneDB", "clear_turns", {{"namespace"}},
                            "Delete every turn of the namespace; returns how many.");

// The keys are what Python callers index by, so renaming one breaks them. A session may have no
// end, summary or mean valence, which is why those three go through the opt_ writers instead of
// plain ones.
PyObject* session_to_dict(const Session& s) {
  return DictBuilder()
      .str("session_id", s.session_id)
      .str("namespace", s.namespace_)
      .str("client_id", s.client_id)
      .str("status", s.status)
      .f64("started_at", s.started_at)
      .opt_f64("ended_at", s.ended_at)
      .opt_str("summary", s.summary)
      .opt_f64("avg_valence", s.avg_valence)
      .i64("memory_count", s.memory_count)
      .set("topics", from_string_vec(s.topics))
      .json("metadata", s.metadata)
      .done();
}

// Carries a plain avg_valence where session_to_dict has an optional one, and a duration in place
// of the two timestamps. The summary text passed to session_end is not echoed back.
PyObject* session_summary_to_dict(const SessionSummary& s) {
  return DictBuilder()
      .str("session_id", s.session_id)
      .f64("duration_secs", s.duration_secs)
      .i64("memory_count", s.memory_count)
      .f64("avg_valence", s.avg_valence)
      .set("topics", from_string_vec(s.topics))
      .done();
}

// Leaves out the turn id and the namespace: the id is handed out only by record_turn, and the
// caller of recent_turns already knows the namespace.
PyObject* turn_to_dict(const Turn& t) {
  return DictBuilder()
      .str("role", t.role)
      .str("content", t.content)
      .f64("created_at", t.created_at)
      .done();
}

// Starts a session in two stages: plain arguments are converted before with_engine, while the
// metadata dict becomes JSON inside the lambda, just before the engine call.
PyObject* py_session_start(PyKorvaneDB* self, const Args& args) {
  std::string ns, client;
  PyObject* metadata = nullptr;
  // The && chain stops at the first argument that fails, so a later conversion does not run on top
  // of an error already raised. The names must match those in kSessionStart.
  const bool converted = args.get("namespace", ns) && args.get("client_id", client) &&
                         args.get_dict("metadata", metadata, /*allow_none=*/true);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    // Starts as an empty object, not a JSON null, so a call without metadata still hands the
    // engine {}.
    nlohmann::json meta = nlohmann::json::object();
    // The pointer stays null when no dict was given, hence the test before it is converted. A
    // value that cannot become JSON ends the call here, before a session is started.
    if (metadata && !py_to_json(metadata, meta)) return nullptr;
    Result<std::string> id = db->session_start(ns, client, meta);
    if (!id.ok()) return raise_error(id.error());
    return from_string(*id);
  });
}

// Passes the summary as an optional, which keeps "no summary" (None) distinct from an empty text
// all the way to the engine.
PyObject* py_session_end(PyKorvaneDB* self, const Args& args) {
  std::string id;
  std::optional<std::string> summary;
  const bool converted = args.get("session_id", id) && args.get("summary", summary);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    Result<SessionSummary> s = db->session_end(id, summary);
    if (!s.ok()) return raise_error(s.error());
    return session_summary_to_dict(*s);
  });
}

// Has three outcomes to keep apart: an engine error raises, no active session gives None, and a
// found session gives a dict.
PyObject* py_active_session(PyKorvaneDB* self, const Args& args) {
  std::string ns, client;
  const bool converted = args.get("namespace", ns) && args.get("client_id", client);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    Result<std::optional<Session>> s = db->active_session(ns, client);
    if (!s.ok()) return raise_error(s.error());
    // The first dereference opens the Result and yields the optional, the second yields the
    // Session. The ok() test has to come first, and this emptiness test before the double
    // dereference below.
    if (!*s) Py_RETURN_NONE;
    return session_to_dict(**s);
  });
}

// Neither sorts nor trims the sessions itself: the limit goes to the engine unchanged, and the
// promised newest-first order rests on what session_history returns.
PyObject* py_session_history(PyKorvaneDB* self, const Args& args) {
  std::string ns, client;
  std::uint64_t limit = 0;
  const bool converted = args.get("namespace", ns) && args.get("client_id", client) &&
                         args.get("limit", limit);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    Result<std::vector<Session>> sessions = db->session_history(ns, client, limit);
    if (!sessions.ok()) return raise_error(sessions.error());
    return to_py_list(*sessions, session_to_dict);
  });
}

PyObject* py_session_abandon_stale(PyKorvaneDB* self, const Args& args) {
  double hours = 0.0;
  // The conversion is an argument of with_engine, so it has finished before the lambda can run.
  // The lambda captures hours by reference and therefore sees the converted value, not 0.0.
  return with_engine(self, args.get("max_age_hours", hours), [&](KorvaneDB* db) -> PyObject* {
    Result<std::uint64_t> n = db->session_abandon_stale(hours);
    if (!n.ok()) return raise_error(n.error());
    return PyLong_FromUnsignedLongLong(*n);
  });
}

// Hands the namespace and max_turns on as given. The rules that a blank namespace means "default"
// and that 0 keeps every turn are not applied here, so they depend on the engine's record_turn.
PyObject* py_record_turn(PyKorvaneDB* self, const Args& args) {
  std::string ns, role, content;
  std::uint64_t max_turns = 0;
  const bool converted = args.get("namespace", ns) && args.get("role", role) &&
                         args.get("content", content) && args.get("max_turns", max_turns);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    Result<std::int64_t> id = db->record_turn(ns, role, content, max_turns);
    if (!id.ok()) return raise_error(id.error());
    // Signed, to match the int64 id. The counts in this group are uint64 and use the unsigned
    // call; mixing them up would show an id of -1 as 18446744073709551615.
    return PyLong_FromLongLong(*id);
  });
}

PyObject* py_recent_turns(PyKorvaneDB* self, const Args& args) {
  std::string ns;
  std::uint64_t limit = 0;
  const bool converted = args.get("namespace", ns) && args.get("limit", limit);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    Result<std::vector<Turn>> turns = db->recent_turns(ns, limit);
    if (!turns.ok()) return raise_error(turns.error());
    // Applies turn_to_dict to the elements of the vector. The oldest-first order is not made here,
    // so a change to the engine's order reaches Python directly.
    return to_py_list(*turns, turn_to_dict);
  });
}

// Returns the number of deleted turns. Unlike record_turn, its help text promises no special
// meaning for a blank namespace, and the text is passed on untouched.
PyObject* py_clear_turns(PyKorvaneDB* self, const Args& args) {
  std::string ns;
  return with_engine(self, args.get("namespace", ns), [&](KorvaneDB* db) -> PyObject* {
    Result<std::uint64_t> n = db->clear_turns(ns);
    if (!n.ok()) return raise_error(n.error());
    return PyLong_FromUnsignedLongLong(*n);
  });
}

}  // namespace

// Signature and handler are paired as template arguments, so the signatures must be objects with
// static storage. The handlers share one function type, which means the compiler accepts a wrong
// pairing; check both names when adding a row.
std::vector<MethodEntry> session_temporal_methods() {
  return {
      method<kSessionStart, py_session_start>(),
      method<kSessionEnd, py_session_end>(),
      method<kActiveSession, py_active_session>(),
      method<kSessionHistory, py_session_history>(),
      method<kSessionAbandonStale, py_session_abandon_stale>(),
      method<kRecordTurn, py_record_turn>(),
      method<kRecentTurns, py_recent_turns>(),
      method<kClearTurns, py_clear_turns>(),
  };
}

}  // namespace korvane::py
