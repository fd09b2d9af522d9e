// The embedder bridge of KorvaneDB: choosing between the engine's own
// embedder and the host's embedder object, attaching either, and the methods
// that read or rebuild what the vectors depend on (the store's recorded
// embedder identity, the vector and graph indexes).
//
// A host embedder is any object with `encode(text)` returning a list of
// floats, or an object (an array) whose `tolist()` returns one. It is called
// with the interpreter lock held, like everything in the binding.
#include <string>
#include <vector>

#include "engine/engine.h"
#include "base/debug_quoted.h"
#include "engine/store/meta.h"
#include "engine/store/open_steps.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"

namespace korvane::py {

namespace {

constexpr const char* kProbeText = "__korvanedb_probe__";
constexpr const char* kIdentityAttributes[] = {"fingerprint", "digest"};
constexpr std::string_view kUnnamed = "<unnamed>";

const Signature kHasEmbedder("KorvaneDB", "has_embedder", {},
                             "Whether texts can be embedded: an embedder is attached to this "
                             "object or the engine has its own.");
const Signature kSetEmbedder("KorvaneDB", "set_embedder",
                             {{"embedder"}, {"allow_unverified_embedder", "False"}},
                             "Attach a host embedder: any object with encode(text) returning a "
                             "list of floats (or an array with tolist()). It is probed once and "
                             "checked against the embedder identity the store records; "
                             "allow_unverified_embedder=True skips that check. The engine's own "
                             "embedder, when it has one, keeps being used for embedding.");
const Signature kSetEmbedderNamed("KorvaneDB", "set_embedder_named", {{"name"}},
                                  "Replace the engine's embedder with a model of the download "
                                  "catalogue, fetched and verified on first use. The model's "
                                  "width must equal the store's. Needs the only handle to the "
                                  "engine.");
const Signature kEmbed("KorvaneDB", "embed", {{"text"}},
                       "The vector of a text: from the engine's embedder when it has one, else "
                       "from the host embedder.");
const Signature kEmbedderIdentity("KorvaneDB", "embedder_identity", {},
                                  "The embedder identity the store records, as a dict with name, "
                                  "digest and dim, or None when none is recorded.");
const Signature kAdoptEmbedderIdentity("KorvaneDB", "adopt_embedder_identity", {},
                                       "Record the engine embedder's identity as the store's when "
                                       "none is recorded, asserting that the stored vectors came "
                                       "from it. Returns the digest.");
const Signature kRebuildVecIndex("KorvaneDB", "rebuild_vec_index", {},
                                 "Rebuild the vector index from the stored vectors and install "
                                 "it. Returns the number of vectors in the rebuilt index.");
const Signature kRebuildGraphIndex("KorvaneDB", "rebuild_graph_index", {},
                                   "Rebuild the entity graph index from the store. Returns the "
                                   "number of entities in it.");

// `embedder.encode(text)`, or nullptr with the embedder's exception set.
PyObject* call_encode(PyObject* embedder, const std::string& text) {
  Ref arg(from_string(text));
  if (!arg) return nullptr;
  Ref name(PyUnicode_FromString("encode"));
  if (!name) return nullptr;
  return PyObject_CallMethodOneArg(embedder, name.get(), arg.get());
}

// The floats of an `encode` result: the result itself as a sequence of
// floats, else what its `tolist()` returns. The first conversion's error is
// dropped; the `tolist` step's errors are left set.
bool encode_result_to_vec(PyObject* result, std::vector<float>& out) {
  if (to_f32_vec(result, out)) return true;
  // The first conversion error gives way to the `tolist` step; an interrupt
  // raised while converting ends the call.
  if (!clear_conversion_error()) return false;
  Ref listed(PyObject_CallMethod(result, "tolist", nullptr));
  if (!listed) return false;
  return to_f32_vec(listed.get(), out);
}

// "TypeName: message" of the exception currently set, which is cleared.
std::string describe_pending_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t(type), v(value), trace(tb);
  std::string out = "Exception";
  if (type) {
    Ref qualname(PyObject_GetAttrString(type, "__qualname__"));
    std::string name;
    if (qualname && to_string(qualname.get(), name)) out = name;
  }
  if (value) {
    Ref text(PyObject_Str(value));
    std::string message;
    if (text && to_string(text.get(), message)) out += ": " + message;
  }
  PyErr_Clear();
  return out;
}

// The identity an embedder declares: the first str among its `fingerprint`
// and `digest` attributes.
std::optional<std::string> declared_fingerprint(PyObject* embedder) {
  for (const char* attribute : kIdentityAttributes) {
    Ref value(PyObject_GetAttrString(embedder, attribute));
    if (!value) {
      PyErr_Clear();
      continue;
    }
    if (!PyUnicode_Check(value.get())) continue;
    std::string text;
    if (to_string(value.get(), text)) return text;
    PyErr_Clear();
  }
  return std::nullopt;
}

// The store records one model and holds vectors of another width: the record
// is wrong, so checking against it would prove nothing. Returns false with
// the warning (turned into an exception by the host's filters) or the
// conversion error set.
bool warn_identity_unverifiable(const EmbedderIdentity& identity, std::size_t stored_dim) {
  const std::string text =
      "this database records its vectors as built by " +
      std::string(identity.name ? *identity.name : kUnnamed) + " (dim " +
      std::to_string(identity.dim) + "), but the vectors it holds are " +
      std::to_string(stored_dim) +
      "-dim, so the recorded identity is wrong and does not describe them. Attaching without an "
      "identity check: provenance is UNVERIFIED, which is what it was before this check "
      "existed. Before writing, independently verify that the attached embedder reproduces the "
      "stored vectors from their source text; this release does not provide an automated "
      "identity repair.";
  if (std::size_t nul = text.find('\0'); nul != std::string::npos) {
    PyErr_Format(PyExc_ValueError, "nul byte found in provided data at position: %zu", nul);
    return false;
  }
  return PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 0) == 0;
}

PyObject* identity_refusal(const EmbedderIdentity& identity,
                           const std::optional<std::string>& declared) {
  const std::string clause = declared ? "declares fingerprint " + debug_quoted(*declared)
                                      : "declares no `fingerprint` or `digest`";
  const std::string text =
      "this database's vectors were built by " +
      std::string(identity.name ? *identity.name : kUnnamed) + " (digest " + identity.digest +
      ", dim " + std::to_string(identity.dim) + "), and the embedder being attached " + clause +
      ". Queries would be encoded in a different space than the vectors they are compared "
      "against, and cosine distance still returns a plausible number for unrelated spaces \u2014 "
      "so the results would look fine and be wrong. Options: attach the embedder that built "
      "them; set `.fingerprint = \"" +
      identity.digest +
      "\"` on your embedder if it IS that model; call reembed() to rebuild the vectors in the "
      "new space; or pass allow_unverified_embedder=True if you accept the risk.";
  Ref message(from_string(text));
  if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
  return nullptr;
}

PyObject* py_has_embedder(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    return PyBool_FromLong(self->embedder != nullptr || db->has_embedder());
  });
}

PyObject* py_set_embedder(PyKorvaneDB* self, const Args& args) {
  PyObject* embedder = args.raw("embedder");
  bool allow_unverified = false;
  if (!args.get("allow_unverified_embedder", allow_unverified)) return nullptr;
  // No closed check: on a closed object the identity check passes and the
  // host embedder is still stored, so `embed` keeps answering through it.
  // A forked child is refused all the same: the identity check would read
  // through the parent's connection.
  if (self->abandon_if_forked()) return raise_forked();
  Ref probe(call_encode(embedder, kProbeText));
  if (!probe) {
    const std::string raised = describe_pending_exception();
    Ref message(from_string(
        "embedder must implement encode(text: str) -> list[float] (calling "
        ".encode('__korvanedb_probe__') raised: " +
        raised +
        "). Hint: pass a sentence-transformers SentenceTransformer or any object with a "
        "compatible encode() method, OR use KorvaneDB.with_default(path) for the bundled "
        "embedder."));
    if (message) PyErr_SetObject(PyExc_TypeError, message.get());
    return nullptr;
  }
  std::vector<float> ignored;
  if (!encode_result_to_vec(probe.get(), ignored)) {
    PyErr_SetString(PyExc_TypeError,
                    "embedder.encode(text) must return list[float] or numpy.ndarray; got "
                    "non-numeric. Common cause: passing a str (str.encode is a charset codec, "
                    "not an embedder).");
    return nullptr;
  }
  if (!check_embedder_identity(self->handle(), embedder, allow_unverified)) return nullptr;
  Py_INCREF(embedder);
  Py_XSETREF(self->embedder, embedder);
  Py_RETURN_NONE;
}

PyObject* py_set_embedder_named(PyKorvaneDB* self, const Args& args) {
  std::string name;
  if (!converted_and_open(self, args.get("name", name))) return nullptr;
  // Every worker stops first, so none holds the engine during the swap.
  stop_workers(self->workers);
  self->workers = nullptr;
  // The load can also throw (std::bad_alloc converting a large model): the
  // workers must run again on that path too, or the handle would drain,
  // compact and checkpoint nothing for the rest of its life.
  struct RestartOnUnwind {
    PyKorvaneDB* self;
    ~RestartOnUnwind() {
      if (self->workers) return;
      try {
        self->workers = start_workers(*self->inner);
      } catch (...) {
        // Already unwinding with the first failure, which is the one to report.
      }
    }
  } restart{self};
  std::optional<Error> outcome;
  bool exclusive = self->inner->use_count() == 1;
  if (exclusive) {
    Status attached = (*self->inner)->set_embedder_named(name);
    if (!attached.ok()) outcome = attached.error();
  }
  self->workers = start_workers(*self->inner);
  if (!exclusive) {
    PyErr_SetString(PyExc_RuntimeError,
                    "set_embedder_named requires exclusive access to the engine; drop any "
                    "ConnectionProxy / cloned KorvaneDB references before calling");
    return nullptr;
  }
  if (outcome) return raise_error(*outcome);
  Py_RETURN_NONE;
}

PyObject* py_embed(PyKorvaneDB* self, const Args& args) {
  std::string text;
  if (!args.get("text", text)) return nullptr;
  std::vector<float> vector;
  if (!embed_text(self, text, vector)) return nullptr;
  return from_f32_vec(vector);
}

PyObject* py_embedder_identity(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto identity = db->embedder_identity();
    if (!identity.ok()) return raise_error(identity.error());
    if (!*identity) Py_RETURN_NONE;
    const EmbedderIdentity& id = **identity;
    Ref dict(PyDict_New());
    if (!dict || !dict_set(dict.get(), "name", from_opt_string(id.name)) ||
        !dict_set(dict.get(), "digest", from_string(id.digest)) ||
        !dict_set(dict.get(), "dim", PyLong_FromUnsignedLongLong(id.dim))) {
      return nullptr;
    }
    return dict.release();
  });
}

PyObject* py_adopt_embedder_identity(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto digest = db->adopt_embedder_identity();
    if (!digest.ok()) return raise_error(digest.error());
    return from_string(*digest);
  });
}

PyObject* py_rebuild_vec_index(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto live = db->rebuild_vec_index();
    if (!live.ok()) return raise_error(live.error());
    return PyLong_FromSize_t(*live);
  });
}

PyObject* py_rebuild_graph_index(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto entities = db->rebuild_graph_index();
    if (!entities.ok()) return raise_error(entities.error());
    return PyLong_FromSize_t(*entities);
  });
}

}  // namespace

bool embed_text(PyKorvaneDB* self, const std::string& text, std::vector<float>& out) {
  // The engine's own embedder wins whenever it exists, even when a host
  // embedder is attached too. A forked child must not run the parent's.
  if (self->abandon_if_forked()) {
    raise_forked();
    return false;
  }
  if (std::shared_ptr<KorvaneDB> db = self->handle(); db && db->has_embedder()) {
    auto embedded = db->embed(text);
    if (!embedded.ok()) {
      raise_error(embedded.error());
      return false;
    }
    out = std::move(embedded).value();
    return true;
  }
  if (self->embedder == nullptr) {
    raise_error(Error::no_embedder());
    return false;
  }
  // The host embedder may drop its own reference while it runs.
  Ref embedder = Ref::borrow(self->embedder);
  Ref result(call_encode(embedder.get(), text));
  if (!result) return false;
  return encode_result_to_vec(result.get(), out);
}

bool check_embedder_identity(const std::shared_ptr<KorvaneDB>& engine, PyObject* embedder,
                             bool allow_unverified) {
  if (allow_unverified || !engine) return true;
  auto identity = engine->embedder_identity();
  if (!identity.ok()) {
    raise_error(identity.error());
    return false;
  }
  if (!*identity) return true;
  auto stored_dim = engine->stored_vector_dim();
  if (!stored_dim.ok()) {
    raise_error(stored_dim.error());
    return false;
  }
  if (*stored_dim && **stored_dim != (*identity)->dim) {
    return warn_identity_unverifiable(**identity, **stored_dim);
  }
  const std::optional<std::string> declared = declared_fingerprint(embedder);
  if (declared && *declared == (*identity)->digest) return true;
  identity_refusal(**identity, declared);
  return false;
}

std::vector<MethodEntry> embedder_methods() {
  return {
      method<kHasEmbedder, py_has_embedder>(),
      method<kSetEmbedder, py_set_embedder, Borrow::kExclusive>(),
      method<kSetEmbedderNamed, py_set_embedder_named, Borrow::kExclusive>(),
      method<kEmbed, py_embed>(),
      method<kEmbedderIdentity, py_embedder_identity>(),
      method<kAdoptEmbedderIdentity, py_adopt_embedder_identity>(),
      method<kRebuildVecIndex, py_rebuild_vec_index>(),
      method<kRebuildGraphIndex, py_rebuild_graph_index>(),
  };
}

}  // namespace korvane::py
