// Settings, statistics and diagnostics methods of KorvaneDB, and the `_conn`
// property of the SQL pass-through.
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/store/gate_mode.h"
#include "engine/store/stats.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

// Lets Python read and change store-wide settings, fetch statistics, write operation-log rows and
// reach raw SQL. The methods go through with_engine, then turn a failed Result or Status into a
// Python error and a good one into a Python value. Settings come as getter and setter pairs that
// keep nothing here, so a getter asks the engine afresh on each call. The _conn property stands
// apart: it takes its own borrow and checks for an open engine itself, and it is published through
// conn_getset instead of the method table.
const Signature kStats("KorvaneDB", "stats", {{"namespace", "None"}},
                       "Statistics of the store: row counts, index sizes, the policies in force "
                       "and the counters kept since it was opened; `namespace` narrows the "
                       "memory-level figures.");
// None of the three parameters has a default. A row without a target therefore needs an explicit
// None for target_rid.
const Signature kLogOp("KorvaneDB", "_log_op", {{"op_type"}, {"target_rid"}, {"payload"}},
                       "Append one applied operation-log row and return its id. Kept for "
                       "compatibility with scripts that write their own log entries.");
const Signature kOplogPlaintextRows("KorvaneDB", "oplog_plaintext_rows", {},
                                    "Operation-log rows whose payload is not sealed: 0 on an "
                                    "encrypted store after open, every row on an unencrypted one "
                                    "(read it together with is_encrypted).");
const Signature kStatusReadPolicy("KorvaneDB", "status_read_policy", {},
                                  "Whether reads exclude superseded records. On a store migrated "
                                  "from an older version this is the legacy opt-in: review "
                                  "stats()['superseded_served_since_boot'] first.");
const Signature kSetStatusReadPolicy("KorvaneDB", "set_status_read_policy",
                                     {{"exclude_superseded"}},
                                     "Store the status read policy (True: exclude superseded "
                                     "records).");
const Signature kProvenanceGateMode("KorvaneDB", "provenance_gate_mode", {},
                                    "The provenance gate mode: 'off', 'warn' or 'enforce'.");
const Signature kSetProvenanceGateMode("KorvaneDB", "set_provenance_gate_mode", {{"mode"}},
                                       "Set the provenance gate mode ('off', 'warn' or "
                                       "'enforce'); the migration path, decided after reviewing "
                                       "stats()['provenance_flagged_since_boot'].");
const Signature kSynthesisFanoutCap("KorvaneDB", "synthesis_fanout_cap", {},
                                    "How many live synthesis generations one evidence record may "
                                    "back (64 by default).");
const Signature kSetSynthesisFanoutCap("KorvaneDB", "set_synthesis_fanout_cap", {{"cap"}},
                                       "Store the synthesis fan-out cap (at least 1).");

// Without a namespace the optional stays empty, which asks for figures of the whole store. That
// differs from passing an empty string, which would be a namespace value.
PyObject* py_stats(PyKorvaneDB* self, const Args& args) {
  std::optional<std::string> ns;
  return with_engine(self, args.get("namespace", ns), [&](KorvaneDB* db) -> PyObject* {
    auto stats = db->stats(ns);
    if (!stats.ok()) return raise_error(stats.error());
    return stats_to_dict(*stats);
  });
}

// Converts the payload in two steps: get_dict only borrows the argument as an object before
// with_engine, and the lambda turns it into JSON before the row is appended.
PyObject* py_log_op(PyKorvaneDB* self, const Args& args) {
  std::string op_type;
  std::optional<std::string> target_rid;
  PyObject* payload_obj = nullptr;
  const bool converted = args.get("op_type", op_type) && args.get("target_rid", target_rid) &&
                         args.get_dict("payload", payload_obj, /*allow_none=*/false);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    nlohmann::json payload;
    // No null test is needed, unlike for the metadata of session_start, because allow_none is
    // false and the payload has no default. A failed conversion returns before log_op, so no row
    // is written.
    if (!py_to_json(payload_obj, payload)) return nullptr;
    // The last argument is an optional that Python callers cannot set; this method passes it empty
    // in every call.
    auto op_id = db->log_op(op_type, target_rid, payload, std::nullopt);
    if (!op_id.ok()) return raise_error(op_id.error());
    return from_string(*op_id);
  });
}

// Uses the signed conversion for the count. The number alone does not tell an unencrypted store
// from one with unsealed rows, so callers need is_encrypted beside it.
PyObject* py_oplog_plaintext_rows(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto rows = db->oplog_plaintext_rows();
    if (!rows.ok()) return raise_error(rows.error());
    return PyLong_FromLongLong(*rows);
  });
}

PyObject* py_status_read_policy(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    // The engine gives a plain value here, not a Result, so there is no error branch. A change
    // that makes this read fallible must add one.
    return PyBool_FromLong(db->status_read_policy());
  });
}

// True means exclude, the same sense as the getter's answer, so a value that was read can be
// written back without inverting it.
PyObject* py_set_status_read_policy(PyKorvaneDB* self, const Args& args) {
  bool exclude = false;
  const bool converted = args.get("exclude_superseded", exclude);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    Status st = db->set_status_read_policy(exclude);
    if (!st.ok()) return raise_error(st.error());
    // A setter has nothing to report beyond success, so it returns None; a failure has already
    // left through raise_error.
    Py_RETURN_NONE;
  });
}

// Hands out the mode as its name, so Python works with text and not with the engine's enumeration.
PyObject* py_provenance_gate_mode(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    return from_string(gate_mode_name(db->provenance_gate_mode()));
  });
}

PyObject* py_set_provenance_gate_mode(PyKorvaneDB* self, const Args& args) {
  std::string text;
  // The two-argument form of with_engine used below takes no conversion result, so a failed
  // conversion has to return here, before text is parsed.
  if (!args.get("mode", text)) return nullptr;
  // The mode is parsed before the closed check: a malformed mode is refused
  // even on a closed object.
  auto mode = parse_gate_mode(text);
  // Must precede the dereference of mode in the lambda, which would otherwise read a value that a
  // failed parse does not have.
  if (!mode.ok()) return raise_error(mode.error());
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    Status st = db->set_provenance_gate_mode(*mode);
    if (!st.ok()) return raise_error(st.error());
    Py_RETURN_NONE;
  });
}

PyObject* py_synthesis_fanout_cap(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto cap = db->synthesis_fanout_cap();
    if (!cap.ok()) return raise_error(cap.error());
    return PyLong_FromUnsignedLongLong(*cap);
  });
}

// The parameter is read as unsigned and then cast. For example, 64 stays 64, while
// 18446744073709551615 becomes -1 and falls under the engine's "at least 1" rule instead of being
// stored as a huge cap.
PyObject* py_set_synthesis_fanout_cap(PyKorvaneDB* self, const Args& args) {
  std::uint64_t cap = 0;
  return with_engine(self, args.get("cap", cap), [&](KorvaneDB* db) -> PyObject* {
    // Handed over as signed: a value above the signed range arrives negative
    // and is refused by the engine like 0.
    Status st = db->set_synthesis_fanout_cap(static_cast<std::int64_t>(cap));
    if (!st.ok()) return raise_error(st.error());
    Py_RETURN_NONE;
  });
}

// Follows CPython's getter shape, whose second parameter is the closure pointer, unused here. The
// cast relies on the property being registered on the type whose instances are PyKorvaneDB.
PyObject* get_conn(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto* me = reinterpret_cast<PyKorvaneDB*>(self);
    // Taken before the engine is looked at and released when the lambda returns, so the borrow
    // covers both the open check and the making of the proxy.
    BorrowGuard borrow(me->borrow, false);
    if (!borrow.ok()) return nullptr;
    // Has to come before inner is dereferenced below. A closed object ends the call here with the
    // error already set.
    if (!me->engine_or_raise()) return nullptr;
    return make_connection_proxy(*me->inner);
  });
}

}  // namespace

// The null third field is the setter, which makes the attribute read-only from Python; the last
// field is the closure. CPython reads such entries from a null-terminated array that must outlive
// the type, so the entry returned by value has to be copied into one.
PyGetSetDef conn_getset() {
  return {"_conn", get_conn, nullptr,
          "Raw SQL on the store's write connection (execute, executescript, commit). It "
          "bypasses the engine's rules and keeps the store open while held.",
          nullptr};
}

// The _conn property is absent because it is an attribute and not a callable; registering only
// this table would leave it out.
std::vector<MethodEntry> settings_methods() {
  return {
      method<kStats, py_stats>(),
      method<kLogOp, py_log_op>(),
      method<kOplogPlaintextRows, py_oplog_plaintext_rows>(),
      method<kStatusReadPolicy, py_status_read_policy>(),
      method<kSetStatusReadPolicy, py_set_status_read_policy>(),
      method<kProvenanceGateMode, py_provenance_gate_mode>(),
      method<kSetProvenanceGateMode, py_set_provenance_gate_mode>(),
      method<kSynthesisFanoutCap, py_synthesis_fanout_cap>(),
      method<kSetSynthesisFanoutCap, py_set_synthesis_fanout_cap>(),
  };
}

}  // namespace korvane::py
