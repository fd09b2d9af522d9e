// The class KorvaneDB: construction, close, the read-only properties, and the
// type object that collects the methods of every group in py_engine/.
#include <chrono>
#include <cstring>
#include <thread>

#include "base/fork.h"
#include "engine/engine.h"
#include "module_parts.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"

namespace korvane::py {

PyObject* raise_closed() {
  PyErr_SetString(PyExc_RuntimeError, "KorvaneDB is closed");
  return nullptr;
}

PyObject* raise_forked() {
  PyErr_SetString(PyExc_RuntimeError,
                  "KorvaneDB was opened before this process forked, and a handle does not "
                  "survive fork(); open the store again in this process");
  return nullptr;
}

bool let_go_if_forked(std::uint64_t made_in, std::shared_ptr<KorvaneDB>* engine) {
  if (made_in == korvane::fork_generation()) return false;
  if (engine && *engine) new std::shared_ptr<KorvaneDB>(std::move(*engine));  // never freed
  return true;
}

bool PyKorvaneDB::abandon_if_forked() {
  if (!let_go_if_forked(fork_generation, inner)) return false;
  workers = nullptr;  // never joined
  return true;
}

KorvaneDB* PyKorvaneDB::engine_or_raise() {
  if (abandon_if_forked()) {
    raise_forked();
    return nullptr;
  }
  if (!inner || !*inner) {
    raise_closed();
    return nullptr;
  }
  return inner->get();
}

bool get_db(const Args& args, std::string_view name, PyKorvaneDB*& out) {
  PyObject* o = args.raw(name);
  if (!o) return false;
  PyTypeObject* type = korvanedb_type();
  if (!type) return false;
  if (!PyObject_TypeCheck(o, type)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'KorvaneDB'",
                 std::string(name).c_str(), Py_TYPE(o)->tp_name);
    return false;
  }
  out = reinterpret_cast<PyKorvaneDB*>(o);
  return true;
}

namespace {

constexpr std::size_t kKeyLen = 32;

// A worker holds the engine for one short pass at a time; close() waits this
// long for such a pass to end before it concludes that someone else (a _conn
// proxy, another handle) still holds the store.
constexpr auto kSoleOwnerWait = std::chrono::milliseconds(100);
constexpr auto kSoleOwnerPoll = std::chrono::milliseconds(1);

// What close() raises when calls other threads have in flight on this
// object (a host embedder running Python code inside a recall, say) do not
// return within the borrow's wait.
constexpr const char* kInUse =
    "KorvaneDB is in use: a call in another thread did not return in time, so the store was "
    "not closed";

bool wait_for_sole_owner(const std::shared_ptr<KorvaneDB>& handle) {
  const auto deadline = std::chrono::steady_clock::now() + kSoleOwnerWait;
  while (handle.use_count() != 1) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kSoleOwnerPoll);
  }
  return true;
}

const Signature kConstructor(nullptr, "KorvaneDB",
                             {{"db_path", "\":memory:\""},
                              {"embedding_dim", "384"},
                              {"embedder", "None"},
                              {"encryption_key", "None"},
                              {"model_dir", "None"},
                              {"allow_unverified_embedder", "False"}},
                             "The Python wrapper for the korvanedb engine: one open memory "
                             "store.",
                             false);
const Signature kWithDefault("KorvaneDB", "with_default", {{"db_path"}},
                             "Open a store and attach the default embedder for its vector "
                             "width.", false);
const Signature kClose("KorvaneDB", "close", {},
                       "Close the store. Returns True when this object held the last handle and "
                       "the store was closed, False when it was already closed, is still held "
                       "elsewhere (it then closes when the last holder lets go) or was opened "
                       "before this process forked (the parent's store is left alone).");

PyObject* alloc_object(PyTypeObject* type) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* me = reinterpret_cast<PyKorvaneDB*>(self);
  me->inner = new std::shared_ptr<KorvaneDB>();
  me->embedder = nullptr;
  me->workers = nullptr;
  new (&me->borrow) BorrowFlag();
  me->fork_generation = korvane::fork_generation();
  return self;
}

// The host embedder is the one Python object a store holds, and hosts
// often give it a reference back to the store: the collector must see
// that cycle to free both (and close the store).
int korvanedb_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<PyKorvaneDB*>(self)->embedder);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int korvanedb_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<PyKorvaneDB*>(self)->embedder);
  return 0;
}

void korvanedb_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto* me = reinterpret_cast<PyKorvaneDB*>(self);
  me->abandon_if_forked();
  delete me->inner;  // the engine closes here if this was its last handle
  me->inner = nullptr;
  Py_CLEAR(me->embedder);
  stop_workers(me->workers);
  me->workers = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* korvanedb_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Args a;
    if (!a.bind_classic(kConstructor, args, kwargs)) return nullptr;

    std::string path;
    std::uint64_t dim = 0;
    std::optional<std::vector<std::uint8_t>> key;
    std::optional<std::string> model_dir;
    bool allow_unverified = false;
    if (!a.get("db_path", path) || !a.get("embedding_dim", dim) ||
        !a.get_bytes("encryption_key", key) || !a.get("model_dir", model_dir) ||
        !a.get("allow_unverified_embedder", allow_unverified) || !no_embedded_nul(path)) {
      return nullptr;
    }
    PyObject* embedder = a.is_none("embedder") ? nullptr : a.raw("embedder");
    if (key && key->size() != kKeyLen) {
      PyErr_SetString(PyExc_ValueError, "encryption_key must be exactly 32 bytes");
      return nullptr;
    }
    auto engine = open_engine(path, dim, key);
    if (!engine.ok()) return raise_error(engine.error());
    if (model_dir) {
      engine->reset();  // closes the store just opened
      PyErr_SetString(PyExc_RuntimeError,
                      "loading an embedding model from model_dir needs a build feature that "
                      "this build of korvanedb does not include");
      return nullptr;
    }
    Ref obj(from_engine(std::move(engine).value(), nullptr));
    if (!obj) return nullptr;
    if (embedder) {
      auto* me = reinterpret_cast<PyKorvaneDB*>(obj.get());
      if (!check_embedder_identity(*me->inner, embedder, allow_unverified)) return nullptr;
      Py_INCREF(embedder);
      me->embedder = embedder;
    }
    return obj.release();
  });
}

PyObject* py_with_default(const Args& args) {
  std::string path;
  if (!args.get("db_path", path) || !no_embedded_nul(path)) return nullptr;
  auto engine = KorvaneDB::with_default(path);
  if (!engine.ok()) return raise_error(engine.error());
  return from_engine(std::shared_ptr<KorvaneDB>(std::move(engine).value()), nullptr);
}

PyObject* py_close(PyKorvaneDB* self, const Args&) {
  // close() needs the object alone: it waits for the calls other threads
  // have in flight, and calls they start meanwhile wait behind it. A close
  // made from inside another call on this thread is refused at once, as
  // that call cannot return before the close does; a second close waits
  // for the first and then finds the store closed.
  BorrowGuard borrow(self->borrow, /*exclusive=*/true, kInUse);
  if (!borrow.ok()) return nullptr;
  // A forked child lets go of its copy; the store stays the parent's.
  if (self->abandon_if_forked()) Py_RETURN_FALSE;
  std::shared_ptr<KorvaneDB> handle = std::move(*self->inner);
  self->inner->reset();
  if (!handle) Py_RETURN_FALSE;
  // Only the sole owner closes; worker threads hold weak references and do
  // not count, a live _conn proxy or a worker mid-pass does.
  if (!wait_for_sole_owner(handle)) Py_RETURN_FALSE;
  Status st = handle->close();
  if (!st.ok()) return raise_error(st.error());
  Py_RETURN_TRUE;
}

// A read-only property: the object is borrowed and the closed check made as
// for a method, then `Read` converts one value of the open engine.
template <PyObject* (*Read)(KorvaneDB&)>
PyObject* engine_property(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto* me = reinterpret_cast<PyKorvaneDB*>(self);
    BorrowGuard borrow(me->borrow, false);
    if (!borrow.ok()) return nullptr;
    KorvaneDB* db = me->engine_or_raise();
    if (!db) return nullptr;
    return Read(*db);
  });
}

PyObject* actor_id(KorvaneDB& db) { return from_string(db.actor_id()); }
PyObject* is_encrypted(KorvaneDB& db) { return PyBool_FromLong(db.is_encrypted()); }

PyGetSetDef kGetSet[] = {
    conn_getset(),
    {"actor_id", engine_property<actor_id>, nullptr, "The store's actor id.", nullptr},
    {"is_encrypted", engine_property<is_encrypted>, nullptr,
     "Whether the store was opened with encryption at rest.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef* all_methods() {
  std::vector<MethodEntry> entries = {
      function<kWithDefault, py_with_default>(METH_STATIC),
      method<kClose, py_close, Borrow::kInBody>(),
  };
  const std::vector<MethodEntry> groups[] = {
      settings_methods(),
      memory_methods(),
      embedder_methods(),
      tiering_methods(),
      record_methods(),
      graph_methods(),
      upkeep_methods(),
      record_variants_methods(),
      links_methods(),
      session_temporal_methods(),
      conflicts_methods(),
      patterns_methods(),
      pack_methods(),
      pack_mount_methods(),
      recall_methods(),
      recall_variants_methods(),
      learning_methods(),
      rollup_methods(),
      views_methods(),
      threads_methods(),
      upkeep_pass_methods(),
      replication_methods(),
      cognition_methods(),
      maintenance_methods(),
  };
  for (const auto& group : groups) entries.insert(entries.end(), group.begin(), group.end());
  return method_table(entries);
}

}  // namespace

PyObject* from_engine(std::shared_ptr<KorvaneDB> engine, PyObject* host_embedder) {
  PyTypeObject* type = korvanedb_type();
  if (!type) return nullptr;
  PyObject* self = alloc_object(type);
  if (!self) return nullptr;
  auto* me = reinterpret_cast<PyKorvaneDB*>(self);
  *me->inner = std::move(engine);
  me->workers = start_workers(*me->inner);
  if (host_embedder) {
    Py_INCREF(host_embedder);
    me->embedder = host_embedder;
  }
  return self;
}

PyTypeObject* korvanedb_type() {
  static PyTypeObject* type = [] {
    static const std::string doc = kConstructor.docstring(kConstructor.doc());
    // The class docstring starts with the constructor's signature, without $self.
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(korvanedb_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(korvanedb_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(korvanedb_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(korvanedb_clear)},
        {Py_tp_methods, all_methods()},
        {Py_tp_getset, kGetSet},
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {0, nullptr},
    };
    PyType_Spec spec = {"_korvanedb_native.KorvaneDB", sizeof(PyKorvaneDB), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  }();
  return type;
}

}  // namespace korvane::py
