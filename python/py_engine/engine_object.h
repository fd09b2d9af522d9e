// The Python object behind the class KorvaneDB: a shared handle to one
// engine (emptied by close()), the host's embedder object if one was given,
// and the guards of the engine's worker threads. Every method group file in
// py_engine/ adds its methods to this one type.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "binding.h"

namespace korvane {
class KorvaneDB;
struct RecallArgs;
struct AllWorkerGuards;
}  // namespace korvane

namespace korvane::py {

struct PyKorvaneDB {
  PyObject_HEAD
  // Released in this order on destruction: engine handle, host embedder,
  // worker guards (each guard stops and joins its thread).
  std::shared_ptr<KorvaneDB>* inner;   // owned; empty handle after close()
  PyObject* embedder;                  // strong reference or nullptr
  AllWorkerGuards* workers;            // owned or nullptr
  BorrowFlag borrow;
  std::uint64_t fork_generation;       // of the process that opened the store

  // The engine, or nullptr with RuntimeError set: "KorvaneDB is closed", or
  // the forked-child error in a child of the process that opened it.
  KorvaneDB* engine_or_raise();
  // In a child of the process that opened the store, lets go of the engine
  // and the worker guards without running a line of their code, and returns
  // true. The child's copies of the connection and the locks are the
  // parent's state: closing them could write to the parent's file, and
  // joining threads that were never copied, or taking a lock one of them
  // held at the fork, would wait forever.
  bool abandon_if_forked();
  // A new strong handle to the engine (empty when closed).
  std::shared_ptr<KorvaneDB> handle() const { return inner ? *inner : nullptr; }
};

// Raises RuntimeError "KorvaneDB is closed" and returns nullptr.
PyObject* raise_closed();
// Raises the RuntimeError of a handle used in a forked child and returns
// nullptr.
PyObject* raise_forked();
// In a child of the process whose fork generation was `made_in`, empties
// `*engine` without running the engine's code (the engine is left allocated
// for good) and returns true; false, changing nothing, in that process.
bool let_go_if_forked(std::uint64_t made_in, std::shared_ptr<KorvaneDB>* engine);

// The one closed check of the engine methods, made once the arguments have
// converted: false with the conversion's pending error (so an argument error
// always wins over "KorvaneDB is closed"), false with RuntimeError "KorvaneDB
// is closed", or true when the method may go on. A method that does host work
// before its engine call (embedding through the host's embedder) checks here
// first, then again through `with_engine`, since the host may close the store
// meanwhile.
inline bool converted_and_open(PyKorvaneDB* self, bool converted) {
  return converted && self->engine_or_raise() != nullptr;
}

// Runs `body(db)` with the open engine once the arguments have converted;
// every engine method reaches the store through it.
template <typename Fn>
PyObject* with_engine(PyKorvaneDB* self, bool converted, Fn&& body) {
  if (!converted_and_open(self, converted)) return nullptr;
  return body(self->inner->get());
}
template <typename Fn>
PyObject* with_engine(PyKorvaneDB* self, Fn&& body) {
  return with_engine(self, true, std::forward<Fn>(body));
}

// Runs `fn()` with the interpreter lock released and returns its value, so
// that other Python threads run during a long engine pass. `fn` must touch no
// Python object: the engine never calls into Python, while argument objects
// and host embedders are the binding's to use under the lock. The lock is
// taken back before an exception leaves. `borrow` is the flag of the object
// the call borrowed: calls waiting for it keep waiting while the pass runs,
// as it cannot be cut short.
template <typename Fn>
auto without_interpreter_lock(BorrowFlag& borrow, Fn&& fn) {
  borrow.enter_unlocked();
  PyThreadState* state = PyEval_SaveThread();
  std::optional<decltype(fn())> result;
  try {
    result.emplace(fn());
  } catch (...) {
    PyEval_RestoreThread(state);
    borrow.leave_unlocked();
    throw;
  }
  PyEval_RestoreThread(state);
  borrow.leave_unlocked();
  return std::move(*result);
}

// Converts the argument `name`, which must be a KorvaneDB object; TypeError
// naming the argument otherwise. Used by the module functions that take `db`.
bool get_db(const Args& args, std::string_view name, PyKorvaneDB*& out);
bool get_db(const Args& args, int, PyKorvaneDB*& out) = delete;  // by name only

// The module functions' form of `with_engine`: runs `body(engine)` on the
// store behind `db` once the arguments have converted, holding a shared
// borrow of `db` for the call, as its methods do.
template <typename Fn>
PyObject* with_db(PyKorvaneDB* db, bool converted, Fn&& body) {
  if (!converted) return nullptr;
  BorrowGuard borrow(db->borrow, /*exclusive=*/false);
  if (!borrow.ok()) return nullptr;
  return with_engine(db, std::forward<Fn>(body));
}

// True when `text` holds no NUL; otherwise false with ValueError "embedded
// null byte", as Python's own open() refuses such a path: the C file name
// would end at the NUL and name another file.
bool no_embedded_nul(std::string_view text);

// Opens a store as the constructor and the tenant manager do: encrypted when
// a 32-byte key is given.
Result<std::shared_ptr<KorvaneDB>> open_engine(const std::string& path, std::uint64_t dim,
                                               const std::optional<std::vector<std::uint8_t>>& key);

// Starts the materializer and compactor threads for `engine`; the returned
// guards stop and join them when destroyed by `stop_workers`.
AllWorkerGuards* start_workers(const std::shared_ptr<KorvaneDB>& engine);
void stop_workers(AllWorkerGuards* workers);

// The embedder identity check of the constructor: compares the host
// embedder with the store's recorded identity. False with an exception set
// when it refuses.
bool check_embedder_identity(const std::shared_ptr<KorvaneDB>& engine, PyObject* embedder,
                             bool allow_unverified);

// The vector of `text`: the engine's embedder when the engine has one, else
// the host embedder's `encode`, else the no-embedder error. False with the
// Python exception set. The length is not checked here; the engine checks it
// where the vector is used.
bool embed_text(PyKorvaneDB* self, const std::string& text, std::vector<float>& out);

// Argument i as a list of dicts (a strong reference to the sequence keeps the
// items alive): a str, a non-sequence or a non-dict item is a TypeError.
// Keys are the caller's to check.

// The query vector of a recall: the caller's vector when given, else the
// query text embedded (embed_text); without either, ValueError with
// `missing_message`, or the engine's MissingQuery error when it is nullptr.
// False with an exception set on failure.
bool resolve_query_vector(PyKorvaneDB* self, const std::optional<std::string>& query,
                          std::optional<std::vector<float>>& vector,
                          const char* missing_message = nullptr);

// Converts the filters every recall method declares under the same names
// (time_window, memory_type, include_consolidated, expand_entities,
// skip_reinforce, namespace, domain, source), in that order, into `ra`
// (py_engine/recall.cc). False with the argument's TypeError set.
bool get_recall_filters(const Args& args, RecallArgs& ra);

// Builds a Python KorvaneDB around an opened engine, starting its workers.
PyObject* from_engine(std::shared_ptr<KorvaneDB> engine, PyObject* host_embedder);

// The method tables each group contributes (null-terminated is not needed:
// the type collects them).
std::vector<MethodEntry> memory_methods();    // py_engine/memory.cc
std::vector<MethodEntry> settings_methods();  // py_engine/settings.cc
std::vector<MethodEntry> upkeep_methods();    // py_engine/upkeep.cc
std::vector<MethodEntry> recall_methods();    // py_engine/recall.cc
std::vector<MethodEntry> recall_variants_methods();  // py_engine/recall_variants.cc
std::vector<MethodEntry> graph_methods();     // py_engine/graph.cc
std::vector<MethodEntry> embedder_methods();  // py_engine/embedder.cc
std::vector<MethodEntry> tiering_methods();   // py_engine/tiering.cc
std::vector<MethodEntry> record_methods();    // py_engine/record.cc
std::vector<MethodEntry> record_variants_methods();  // py_engine/record_variants.cc
std::vector<MethodEntry> links_methods();     // py_engine/links.cc
std::vector<MethodEntry> session_temporal_methods();  // py_engine/session_temporal.cc
std::vector<MethodEntry> conflicts_methods();  // py_engine/conflicts.cc
std::vector<MethodEntry> learning_methods();  // py_engine/learning.cc
std::vector<MethodEntry> rollup_methods();    // py_engine/rollup.cc
std::vector<MethodEntry> views_methods();     // py_engine/views.cc
std::vector<MethodEntry> patterns_methods();  // py_engine/patterns.cc
std::vector<MethodEntry> threads_methods();   // py_engine/threads.cc
std::vector<MethodEntry> upkeep_pass_methods();  // py_engine/upkeep_passes.cc
std::vector<MethodEntry> replication_methods();  // py_engine/replication.cc
std::vector<MethodEntry> pack_methods();       // py_engine/pack.cc
std::vector<MethodEntry> cognition_methods();    // py_engine/cognition.cc
std::vector<MethodEntry> maintenance_methods();  // py_engine/maintenance.cc
std::vector<MethodEntry> pack_mount_methods();  // py_engine/pack_mount.cc
PyGetSetDef conn_getset();                    // py_engine/settings.cc: `_conn`

// A new ConnectionProxy holding a strong handle to `engine` (py_engine/conn.cc).
PyObject* make_connection_proxy(const std::shared_ptr<KorvaneDB>& engine);

}  // namespace korvane::py
