// TenantManager: one store file per tenant ("<tenant id>.db") in a base
// directory. The per-tenant settings (an optional key, an optional dimension)
// live in memory only, for as long as the manager object.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "module_parts.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"

namespace korvane::py {
namespace {

namespace fs = std::filesystem;

// The figure 32 is also written out in the error message and the help text of register_tenant, so
// all three have to change together.
constexpr std::size_t kKeyLen = 32;
// Appended to the id in py_get and cut off again in py_discovered_tenants, so a listed id leads
// back to the same file.
constexpr std::string_view kTenantSuffix = ".db";
// SQLite keeps a store's journal beside it under the store's name plus this;
// an id whose journal name is too long for the file system would leave an
// empty store file behind when its open fails, listed as a tenant from then on.
constexpr std::string_view kLongestSidecar = "-journal";
// Counted in bytes. Where NAME_MAX is 255 this gives 255 - 3 - 8 = 244, and the journal of a
// 244-byte id has a name of exactly 255 bytes.
constexpr std::size_t kMaxTenantIdLen = NAME_MAX - kTenantSuffix.size() - kLongestSidecar.size();

struct TenantEntry {
  // Empty means that no key was given, and the store is then opened without one.
  std::optional<std::vector<std::uint8_t>> encryption_key;
  // Empty means that the manager's own dimension applies.
  std::optional<std::uint64_t> embedding_dim;
};

struct TenantState {
  std::string base_dir;
  std::uint64_t embedding_dim;
  // Holds only registered tenants. A tenant without an entry can still be opened, with the
  // manager's dimension and no key.
  std::unordered_map<std::string, TenantEntry> tenants;
};

// The memory comes from tp_alloc, which runs no C++ constructors. The state is therefore a plain
// pointer, filled in tenant_new and deleted in tenant_dealloc.
struct PyTenantManager {
  PyObject_HEAD
  TenantState* state;
  BorrowFlag borrow;
};

// One plain path component: a tenant id never leaves the base directory.
bool valid_tenant_id(const std::string& id) {
  // Only the exact names "." and ".." are refused; an id such as "a..b" is an ordinary file name
  // and passes.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

// PyErr_Format copies the text, so the temporary string from message() may go away afterwards. The
// nullptr lets callers write this as their return value.
PyObject* raise_os_error(const char* prefix, const std::error_code& ec) {
  PyErr_Format(PyExc_OSError, "%s%s", prefix, ec.message().c_str());
  return nullptr;
}

const Signature kTenantConstructor(nullptr, "TenantManager",
                                   {{"base_dir"}, {"embedding_dim", "384"}},
                                   "One memory store per tenant: each tenant's store is the file "
                                   "'<tenant_id>.db' in base_dir.",
                                   false);
const Signature kRegisterTenant("TenantManager", "register_tenant",
                                {{"tenant_id"}, {"encryption_key", "None"},
                                 {"embedding_dim", "None"}},
                                "Register per-tenant settings (a 32-byte encryption key and/or an "
                                "embedding dimension), replacing any earlier registration. Kept "
                                "in memory only.");
const Signature kGet("TenantManager", "get", {{"tenant_id"}, {"embedder", "None"}},
                     "Open the tenant's store and return a new KorvaneDB for it.");
const Signature kDiscoveredTenants("TenantManager", "discovered_tenants", {},
                                   "The ids of the tenants whose store files exist in base_dir, "
                                   "sorted.");

PyObject* tenant_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string base_dir;
    std::uint64_t dim = 0;
    // All the arguments are checked before the file system is touched, so a rejected call creates
    // no directory.
    if (!a.bind_classic(kTenantConstructor, args, kwargs) || !a.get("base_dir", base_dir) ||
        !a.get("embedding_dim", dim) || !no_embedded_nul(base_dir)) {
      return nullptr;
    }
    std::error_code ec;
    // Resolved now, as a store's own path is: a later change of the host's
    // working directory must not send a tenant to another folder's store.
    if (const fs::path absolute = fs::absolute(fs::path(base_dir), ec); !ec) {
      // With a working directory of /srv/app, "data" becomes "/srv/app/data". If the path cannot
      // be resolved, base_dir stays as given.
      base_dir = absolute.string();
    }
    // Creates missing parents too, and a directory that already exists is not an error. The call
    // sets ec anew, so the test below sees only its outcome and not that of the step above.
    fs::create_directories(fs::path(base_dir), ec);
    if (ec) return raise_os_error("failed to create tenant base dir: ", ec);
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* me = reinterpret_cast<PyTenantManager*>(self);
    me->state = new TenantState{std::move(base_dir), dim, {}};
    // Constructed in place, since tp_alloc gave only zeroed memory.
    new (&me->borrow) BorrowFlag();
    return self;
  });
}

void tenant_dealloc(PyObject* self) {
  auto* me = reinterpret_cast<PyTenantManager*>(self);
  delete me->state;
  // The type is read before tp_free because self is gone afterwards. An instance of a heap type
  // holds a reference to its type, which is given back last.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// True for an id that names one file in the base directory; otherwise false
// with ValueError ("embedded null byte" for an id holding a NUL).
bool check_tenant_id(const std::string& id) {
  // Comes first so that an id with a NUL gets its own message; the %s in the last message would
  // cut such an id short.
  if (!no_embedded_nul(id)) return false;
  if (valid_tenant_id(id)) {
    // Measured in bytes, not characters: 100 characters of three bytes each make 300, which is
    // over a limit of 244.
    if (id.size() <= kMaxTenantIdLen) return true;
    PyErr_Format(PyExc_ValueError,
                 "invalid tenant id: %zu bytes long, at most %zu bytes fit its store's file names",
                 id.size(), kMaxTenantIdLen);
    return false;
  }
  PyErr_Format(PyExc_ValueError,
               "invalid tenant id '%s': it must be one path component (not empty, not '.' or "
               "'..', without '/' or NUL)",
               id.c_str());
  return false;
}

PyObject* py_register_tenant(PyTenantManager* self, const Args& args) {
  std::string id;
  TenantEntry entry;
  // Everything is read into a local entry, so a failed call leaves an earlier registration as it
  // was.
  if (!args.get("tenant_id", id) || !args.get_bytes("encryption_key", entry.encryption_key) ||
      !args.get("embedding_dim", entry.embedding_dim) || !check_tenant_id(id)) {
    return nullptr;
  }
  // An omitted key skips this test, but an empty bytes object counts as a key of length 0 and is
  // refused.
  if (entry.encryption_key && entry.encryption_key->size() != kKeyLen) {
    PyErr_SetString(PyExc_ValueError, "encryption_key must be exactly 32 bytes");
    return nullptr;
  }
  // Replaces the whole entry and merges nothing. Registering a key, then registering the same id
  // with only a dimension, leaves the tenant without a key.
  self->state->tenants[id] = std::move(entry);
  Py_RETURN_NONE;
}

PyObject* py_get(PyTenantManager* self, const Args& args) {
  std::string id;
  if (!args.get("tenant_id", id)) return nullptr;
  // None becomes nullptr, so from_engine sees one form of "no embedder".
  PyObject* embedder = args.is_none("embedder") ? nullptr : args.raw("embedder");
  if (!check_tenant_id(id)) return nullptr;
  const TenantState& st = *self->state;
  // In /srv/t, the id "acme" gives "/srv/t/acme.db". The earlier check matters here, because
  // joining a path that starts with '/' would discard the base directory.
  const std::string path = (fs::path(st.base_dir) / (id + std::string(kTenantSuffix))).string();
  std::uint64_t dim = st.embedding_dim;
  std::optional<std::vector<std::uint8_t>> key;
  if (auto it = st.tenants.find(id); it != st.tenants.end()) {
    // A tenant registered with 768 overrides a manager's 384; one registered with only a key keeps
    // 384.
    if (it->second.embedding_dim) dim = *it->second.embedding_dim;
    key = it->second.encryption_key;
  }
  // The store is opened on every call; the manager keeps no list of open ones.
  auto engine = open_engine(path, dim, key);
  if (!engine.ok()) return raise_error(engine.error());
  return from_engine(std::move(engine).value(), embedder);
}

PyObject* py_discovered_tenants(PyTenantManager* self, const Args&) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(self->state->base_dir), ec);
  if (ec) return raise_os_error("failed to read tenant dir: ", ec);
  std::vector<std::string> ids;
  // Advancing with increment(ec) reports an error through ec where ++ would throw. A failed step
  // also turns the iterator into the end, so the loop stops and the check after it raises the
  // error.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return raise_os_error("failed to read dir entry: ", ec);
    std::string name = it->path().filename().string();
    // The length is tested first, since size() - 3 on a shorter name would wrap around to a huge
    // number. Journals such as "acme.db-journal" do not end in the suffix and are passed over.
    if (name.size() >= kTenantSuffix.size() &&
        name.compare(name.size() - kTenantSuffix.size(), kTenantSuffix.size(), kTenantSuffix) ==
            0) {
      ids.push_back(name.substr(0, name.size() - kTenantSuffix.size()));
    }
  }
  if (ec) return raise_os_error("failed to read dir entry: ", ec);
  // The file system lists entries in no set order. Sorting is by bytes, so "B" comes before "a".
  std::sort(ids.begin(), ids.end());
  return from_string_vec(ids);
}

}  // namespace

PyTypeObject* tenant_manager_type() {
  static PyTypeObject* type = [] {
    static const std::string doc = kTenantConstructor.docstring(kTenantConstructor.doc());
    // The type keeps pointing into this table, so it must live as long as the type does.
    // Registration asks for an exclusive borrow because it changes the map that get reads.
    static PyMethodDef* methods = method_table({
        method<kRegisterTenant, py_register_tenant, Borrow::kExclusive>(),
        method<kGet, py_get>(),
        method<kDiscoveredTenants, py_discovered_tenants>(),
    });
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(tenant_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(tenant_dealloc)},
        {Py_tp_methods, methods},
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {0, nullptr},
    };
    // The part before the dot becomes the type's __module__. The default flags do not allow
    // subclassing from Python.
    PyType_Spec spec = {"_korvanedb_native.TenantManager", sizeof(PyTenantManager), 0, Py_TPFLAGS_DEFAULT, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  }();
  return type;
}

}  // namespace korvane::py
