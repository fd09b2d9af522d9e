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

const Signature kSessionStart("KorvaneDB", "session_start",
                              {{"namespace", "\"default\""},
                               {"client_id", "\"default\""},
                               {"metadata", "None"}});
const Signature kSessionEnd("KorvaneDB", "session_end", {{"session_id"}, {"summary", "None"}});
const Signature kActiveSession("KorvaneDB", "active_session",
                               {{"namespace", "\"default\""}, {"client_id", "\"default\""}});
const Signature kSessionHistory("KorvaneDB", "session_history",
                                {{"namespace", "\"default\""},
                                 {"client_id", "\"default\""},
                                 {"limit", "10"}});
const Signature kSessionAbandonStale("KorvaneDB", "session_abandon_stale",
                                     {{"max_age_hours", "24.0"}});

const Signature kRecordTurn("KorvaneDB", "record_turn",
                            {{"namespace"}, {"role"}, {"content"}, {"max_turns", "10"}});
const Signature kRecentTurns("KorvaneDB", "recent_turns", {{"namespace"}, {"limit", "10"}});
const Signature kClearTurns("KorvaneDB", "clear_turns", {{"namespace"}});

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

PyObject* session_summary_to_dict(const SessionSummary& s) {
  return DictBuilder()
      .str("session_id", s.session_id)
      .f64("duration_secs", s.duration_secs)
      .i64("memory_count", s.memory_count)
      .f64("avg_valence", s.avg_valence)
      .set("topics", from_string_vec(s.topics))
      .done();
}

PyObject* turn_to_dict(const Turn& t) {
  return DictBuilder()
      .str("role", t.role)
      .str("content", t.content)
      .f64("created_at", t.created_at)
      .done();
}

KV_PY_METHOD(PyKorvaneDB, py_session_start, kSessionStart, Borrow::kShared)
static PyObject* py_session_start_impl(PyKorvaneDB* self, const Args& args) {
  std::string ns, client;
  PyObject* metadata = nullptr;
  if (!args.get(0, ns) || !args.get(1, client) ||
      !args.get_dict(2, metadata, /*allow_none=*/true)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  nlohmann::json meta = nlohmann::json::object();
  if (metadata && !py_to_json(metadata, meta)) return nullptr;
  Result<std::string> id = db->session_start(ns, client, meta);
  if (!id.ok()) return raise_error(id.error());
  return from_string(*id);
}

KV_PY_METHOD(PyKorvaneDB, py_session_end, kSessionEnd, Borrow::kShared)
static PyObject* py_session_end_impl(PyKorvaneDB* self, const Args& args) {
  std::string id;
  std::optional<std::string> summary;
  if (!args.get(0, id) || !args.get(1, summary)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  Result<SessionSummary> s = db->session_end(id, summary);
  if (!s.ok()) return raise_error(s.error());
  return session_summary_to_dict(*s);
}

KV_PY_METHOD(PyKorvaneDB, py_active_session, kActiveSession, Borrow::kShared)
static PyObject* py_active_session_impl(PyKorvaneDB* self, const Args& args) {
  std::string ns, client;
  if (!args.get(0, ns) || !args.get(1, client)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  Result<std::optional<Session>> s = db->active_session(ns, client);
  if (!s.ok()) return raise_error(s.error());
  if (!*s) Py_RETURN_NONE;
  return session_to_dict(**s);
}

KV_PY_METHOD(PyKorvaneDB, py_session_history, kSessionHistory, Borrow::kShared)
static PyObject* py_session_history_impl(PyKorvaneDB* self, const Args& args) {
  std::string ns, client;
  std::uint64_t limit = 0;
  if (!args.get(0, ns) || !args.get(1, client) || !args.get(2, limit)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  Result<std::vector<Session>> sessions = db->session_history(ns, client, limit);
  if (!sessions.ok()) return raise_error(sessions.error());
  return to_py_list(*sessions, session_to_dict);
}

KV_PY_METHOD(PyKorvaneDB, py_session_abandon_stale, kSessionAbandonStale, Borrow::kShared)
static PyObject* py_session_abandon_stale_impl(PyKorvaneDB* self, const Args& args) {
  double hours = 0.0;
  if (!args.get(0, hours)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  Result<std::uint64_t> n = db->session_abandon_stale(hours);
  if (!n.ok()) return raise_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

KV_PY_METHOD(PyKorvaneDB, py_record_turn, kRecordTurn, Borrow::kShared)
static PyObject* py_record_turn_impl(PyKorvaneDB* self, const Args& args) {
  std::string ns, role, content;
  std::uint64_t max_turns = 0;
  if (!args.get(0, ns) || !args.get(1, role) || !args.get(2, content) || !args.get(3, max_turns)) {
    return nullptr;
  }
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  Result<std::int64_t> id = db->record_turn(ns, role, content, max_turns);
  if (!id.ok()) return raise_error(id.error());
  return PyLong_FromLongLong(*id);
}

KV_PY_METHOD(PyKorvaneDB, py_recent_turns, kRecentTurns, Borrow::kShared)
static PyObject* py_recent_turns_impl(PyKorvaneDB* self, const Args& args) {
  std::string ns;
  std::uint64_t limit = 0;
  if (!args.get(0, ns) || !args.get(1, limit)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  Result<std::vector<Turn>> turns = db->recent_turns(ns, limit);
  if (!turns.ok()) return raise_error(turns.error());
  return to_py_list(*turns, turn_to_dict);
}

KV_PY_METHOD(PyKorvaneDB, py_clear_turns, kClearTurns, Borrow::kShared)
static PyObject* py_clear_turns_impl(PyKorvaneDB* self, const Args& args) {
  std::string ns;
  if (!args.get(0, ns)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  Result<std::uint64_t> n = db->clear_turns(ns);
  if (!n.ok()) return raise_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

}  // namespace

std::vector<MethodEntry> session_temporal_methods() {
  return {
      {&kSessionStart, py_session_start,
       "Start an agent session for (namespace, client_id) and return its id. While it is "
       "active, new memories of the namespace carry its id. Raises when the pair already has "
       "an active session."},
      {&kSessionEnd, py_session_end,
       "End a session (optionally with a summary text) and return its summary: duration, "
       "memory count, mean valence and up to 20 entity names its memories mention."},
      {&kActiveSession, py_active_session,
       "The active session of (namespace, client_id) as a dict, or None."},
      {&kSessionHistory, py_session_history,
       "Sessions of (namespace, client_id) in every status, newest start first, at most "
       "`limit`."},
      {&kSessionAbandonStale, py_session_abandon_stale,
       "Mark active sessions started more than `max_age_hours` ago as abandoned; returns how "
       "many."},
      {&kRecordTurn, py_record_turn,
       "Append one raw conversation turn to the namespace's buffer and keep only its newest "
       "`max_turns` turns (0 keeps all). Returns the turn id. A blank namespace is "
       "\"default\"."},
      {&kRecentTurns, py_recent_turns,
       "The namespace's newest `limit` turns, oldest first, as dicts with 'role', 'content' "
       "and 'created_at'."},
      {&kClearTurns, py_clear_turns,
       "Delete every turn of the namespace; returns how many."},
  };
}

}  // namespace korvane::py
