/*
 * Carries calls between Python and C++: it matches arguments against a declared parameter list,
 * converts them strictly to C++ types, builds Python objects from results, and arbitrates which
 * threads may use an object at once. A call first binds, which fills one borrowed slot per
 * parameter; only then can the slots be read by index or name. A failed bind or conversion leaves
 * a Python exception pending and returns false, so the caller only has to return. The key cache,
 * the lazily made defaults and the borrow counters have no lock of their own and rely on the
 * interpreter lock.
 */
#include "binding.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fork.h"

namespace korvane::py {
namespace {

const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// Evaluates a default written as a Python literal. Done once per parameter.
PyObject* eval_literal(const char* literal) {
  // literal_eval accepts only literals, so a default can be a number, a string, None or a list,
  // but not a call. On failure the Python error stays pending for the caller.
  Ref ast(PyImport_ImportModule("ast"));
  if (!ast) return nullptr;
  return PyObject_CallMethod(ast.get(), "literal_eval", "s", literal);
}

// A deque, because push_back leaves the existing strings where they are: keep_doc hands out
// c_str() pointers that must stay valid. In a vector, growth would move short strings along with
// their inline characters.
std::deque<std::string>& doc_storage() {
  static auto* docs = new std::deque<std::string>();  // lives for the process
  return *docs;
}

}  // namespace

// ---------------------------------------------------------------------------
// Signature

Signature::Signature(const char* owner, const char* name, std::initializer_list<Param> params,
                     bool is_method)
    : owner_(owner), name_(name), is_method_(is_method) {
  for (const Param& p : params) {
    if (count_ == kMaxParams) break;
    params_[count_++] = p;
  }
}

Signature::Signature(const char* owner, const char* name, std::initializer_list<Param> params,
                     const char* doc, bool is_method)
    : Signature(owner, name, params, is_method) {
  doc_ = doc;
}

int Signature::index_of(std::string_view name) const {
  for (int i = 0; i < count_; ++i) {
    if (name == params_[i].name) return i;
  }
  return -1;
}

// Builds the first line in the form from which CPython derives __text_signature__, closed by the
// "--" line. A method add with a positional text and a keyword-only limit defaulting to 10 gives
// add($self, text, *, limit=10), followed by the doc text.
std::string Signature::docstring(std::string_view doc) const {
  std::string s = name_;
  s += '(';
  bool first = true;
  auto sep = [&] {
    if (!first) s += ", ";
    first = false;
  };
  if (is_method_) {
    sep();
    s += "$self";
  }
  bool star = false;
  for (int i = 0; i < count_; ++i) {
    const Param& p = params_[i];
    // The bare star goes in once, before the first keyword-only parameter; the parameters after it
    // need no marker of their own.
    if (p.kind == ParamKind::kKeywordOnly && !star) {
      sep();
      s += '*';
      star = true;
    }
    sep();
    s += p.name;
    if (p.default_literal) {
      s += '=';
      s += p.default_literal;
    }
  }
  s += ")\n--\n\n";
  s += doc;
  return s;
}

// The name used in error messages: the owner, a dot, the name and "()", or just the name and "()"
// when the owner is null.
std::string Signature::qualified() const {
  std::string s;
  if (owner_) {
    s += owner_;
    s += '.';
  }
  s += name_;
  s += "()";
  return s;
}

// Returns a borrowed reference. The first call evaluates the defaults of all parameters, and later
// calls reuse the same objects, so a function must not modify a default list or dict it receives.
PyObject* Signature::default_value(int i) const {
  if (!defaults_ready_) {
    for (int k = 0; k < count_; ++k) {
      if (!params_[k].default_literal) continue;
      defaults_[k] = eval_literal(params_[k].default_literal);
      if (!defaults_[k]) return nullptr;
    }
    // Set only after every literal evaluated, so a failure part-way is tried again on the next
    // call instead of leaving null defaults in use.
    defaults_ready_ = true;
  }
  return defaults_[i];
}

// ---------------------------------------------------------------------------
// Binding

bool Args::bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) {
  sig_ = &sig;
  const int n = sig.size();
  // Counts the leading positional parameters; the first of another kind ends the run, so
  // positional ones must be declared first.
  int positional = 0;
  while (positional < n && sig.param(positional).kind == ParamKind::kPositional) ++positional;
  // This check must come before the copy below: it keeps nargs within the declared parameters, and
  // so within the slots.
  if (nargs > positional) {
    PyErr_Format(PyExc_TypeError, "%s takes %d positional arguments but %zd were given",
                 sig.qualified().c_str(), positional, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots_[i] = args[i];
  // In the vectorcall layout the keyword values follow the positional ones in args, in the order
  // of kwnames. With two positional arguments, the value of keyword 0 is args[2].
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    int found = -1;
    for (int i = 0; i < n; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, sig.param(i).name) == 0) {
        found = i;
        break;
      }
    }
    if (found < 0) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                   sig.qualified().c_str(), key);
      return false;
    }
    // Catches a parameter given both by position and by name: the positional pass has already
    // filled its slot.
    if (slots_[found]) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                   sig.qualified().c_str(), sig.param(found).name);
      return false;
    }
    slots_[found] = args[nargs + k];
  }
  // Whatever is still empty takes its default, or is reported as missing if it has none. This runs
  // last, because a slot filled with a default earlier would look like a duplicate to the keyword
  // pass.
  for (int i = 0; i < n; ++i) {
    if (slots_[i]) continue;
    if (!sig.param(i).default_literal) {
      PyErr_Format(PyExc_TypeError, "%s missing required argument '%s'",
                   sig.qualified().c_str(), sig.param(i).name);
      return false;
    }
    slots_[i] = sig.default_value(i);
    if (!slots_[i]) return false;
  }
  return true;
}

// Returns -1 with a RuntimeError set when the name was never declared, which is a mistake in the
// binding code and not in the caller's arguments.
int Args::index(std::string_view name) const {
  const int i = sig_->index_of(name);
  if (i < 0) {
    PyErr_Format(PyExc_RuntimeError, "internal error: %s has no parameter '%s'",
                 sig_->qualified().c_str(), std::string(name).c_str());
  }
  return i;
}

// Adapts the older tuple-and-dict calling convention: it flattens both into the array layout that
// `bind` expects, with the keyword values after the positional ones and their names in a tuple.
// `flat` may go when this returns, since `bind` copies the pointers into the slots.
bool Args::bind_classic(const Signature& sig, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> flat;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  Ref kwnames;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = Ref(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    PyObject *k, *v;
    Py_ssize_t pos = 0, j = 0;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      // PyDict_Next lends the key while PyTuple_SET_ITEM takes over a reference, so one has to be
      // added for the tuple.
      Py_INCREF(k);
      PyTuple_SET_ITEM(kwnames.get(), j++, k);
      flat.push_back(v);
    }
  }
  // The slots borrow from `args` and `kwargs`, which outlive the call.
  return bind(sig, flat.data(), nargs, kwnames.get());
}

// Rewrites a pending TypeError so that its message starts with the prefix, and leaves other
// exceptions, such as OverflowError, as they are. It needs a pending exception and always returns
// false, so a failing converter can return its result directly.
bool prefix_type_error(const char* prefix) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t(type), v(value), b(tb);
  Ref text(v ? PyObject_Str(v.get()) : nullptr);
  if (text) {
    PyErr_Format(PyExc_TypeError, "%s: %U", prefix, text.get());
  } else {
    // Turning the old value into text failed and may have raised an error of its own; drop that
    // one and report a generic message instead.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s: invalid value", prefix);
  }
  return false;
}

// Names the parameter in the pending error, for example: argument 'limit': 'float' object cannot
// be interpreted as an integer.
bool Args::fail(int i) const {
  const std::string prefix = std::string("argument '") + sig_->param(i).name + "'";
  return prefix_type_error(prefix.c_str());
}

// Defines the optional form of a getter on top of the plain one for the same type: None empties
// the optional, and anything else must convert. The value is converted into a local first, so a
// failure leaves `out` as it was.
#define KV_GET_OPTIONAL(T)                                        \
  bool Args::get(int i, std::optional<T>& out) const {            \
    if (slots_[i] == Py_None) {                                   \
      out.reset();                                                \
      return true;                                                \
    }                                                             \
    T v{};                                                        \
    if (!get(i, v)) return false;                                 \
    out = std::move(v);                                           \
    return true;                                                  \
  }

// In these getters the converter sets the error, and `fail`, which always returns false, adds the
// parameter's name to it.
bool Args::get(int i, std::string& out) const { return to_string(slots_[i], out) || fail(i); }
KV_GET_OPTIONAL(std::string)
bool Args::get(int i, std::int64_t& out) const { return to_i64(slots_[i], out) || fail(i); }
KV_GET_OPTIONAL(std::int64_t)
bool Args::get(int i, std::uint64_t& out) const { return to_u64(slots_[i], out) || fail(i); }
KV_GET_OPTIONAL(std::uint64_t)
bool Args::get(int i, std::uint32_t& out) const {
  // Goes through the 64-bit getter and then checks the range: 4294967295 is accepted and
  // 4294967296 raises OverflowError. A failure of the inner getter already names the argument, so
  // it is not prefixed again.
  std::uint64_t v = 0;
  if (!get(i, v)) return false;
  if (v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}
KV_GET_OPTIONAL(std::uint32_t)
bool Args::get(int i, double& out) const { return to_f64(slots_[i], out) || fail(i); }
KV_GET_OPTIONAL(double)
bool Args::get(int i, bool& out) const { return to_bool(slots_[i], out) || fail(i); }
KV_GET_OPTIONAL(bool)
bool Args::get(int i, std::vector<float>& out) const {
  return to_f32_vec(slots_[i], out) || fail(i);
}
KV_GET_OPTIONAL(std::vector<float>)
bool Args::get(int i, std::vector<std::string>& out) const {
  return to_string_vec(slots_[i], out) || fail(i);
}
KV_GET_OPTIONAL(std::vector<std::string>)
#undef KV_GET_OPTIONAL

bool Args::get(int i, std::optional<std::pair<double, double>>& out) const {
  PyObject* o = slots_[i];
  // Emptied before anything can fail, so a failed conversion never leaves an old window behind.
  // None stands for the whole pair only; a tuple with None at one end is refused by to_f64. The
  // order of the two ends is not checked here.
  out.reset();
  if (o == Py_None) return true;
  PyObject *start = nullptr, *end = nullptr;
  std::pair<double, double> window;
  if (!to_tuple_pair(o, start, end) || !to_f64(start, window.first) ||
      !to_f64(end, window.second)) {
    return fail(i);
  }
  out = window;
  return true;
}

bool Args::get_or_empty(std::string_view name, std::vector<std::string>& out) const {
  out.clear();
  // A parameter whose default literal is "..." arrives here as Ellipsis when the caller leaves it
  // out. That yields an empty list, while an explicit None still goes to the converter and is
  // refused.
  if (raw(name) == Py_Ellipsis) return true;
  return get(name, out);
}

bool Args::get(int i, DictList& out) const { return to_dict_list(slots_[i], out) || fail(i); }

bool Args::get_bytes(int i, std::vector<std::uint8_t>& out) const {
  return to_byte_vec(slots_[i], out) || fail(i);
}

bool Args::get_bytes(int i, std::optional<std::vector<std::uint8_t>>& out) const {
  if (slots_[i] == Py_None) {
    out.reset();
    return true;
  }
  std::vector<std::uint8_t> v;
  if (!get_bytes(i, v)) return false;
  out = std::move(v);
  return true;
}

// Hands back a borrowed dict, valid only while the call's arguments are. A null `out` together
// with true means that None was passed and allowed.
bool Args::get_dict(int i, PyObject*& out, bool allow_none) const {
  PyObject* o = slots_[i];
  if (allow_none && o == Py_None) {
    out = nullptr;
    return true;
  }
  if (!PyDict_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", type_name(o));
    return fail(i);
  }
  out = o;
  return true;
}

// ---------------------------------------------------------------------------
// Strict conversions

bool to_string(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", type_name(o));
    return false;
  }
  // Assigning by length keeps embedded NUL characters. A str with lone surrogates has no UTF-8
  // form, so the call fails there with its own error.
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) return false;
  out.assign(s, static_cast<std::size_t>(len));
  return true;
}

// Accepts ints and whatever offers __index__, such as NumPy integers, but no float, not even 3.0.
// Values outside 64 signed bits raise OverflowError.
bool to_i64(PyObject* o, std::int64_t& out) {
  if (PyFloat_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
    return false;
  }
  Ref idx(PyNumber_Index(o));
  if (!idx) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  if (overflow) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
    return false;
  }
  // -1 is both a legal value and the error marker; only a pending exception tells them apart.
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_u64(PyObject* o, std::uint64_t& out) {
  if (PyFloat_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
    return false;
  }
  Ref idx(PyNumber_Index(o));
  if (!idx) return false;
  // Negatives are caught here so that they get a message of their own; what is left for the
  // conversion below to reject is a value of 2^64 or more.
  if (_PyLong_Sign(idx.get()) < 0) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
    return false;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  // The error marker equals 2^64 - 1, which is also a legal value, so the pending exception
  // decides.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_f64(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  // Lets through floats, ints, and types with __index__ or __float__. A str has neither, so "1.5"
  // is refused rather than parsed.
  if (!PyFloat_Check(o) && !PyLong_Check(o) && !PyIndex_Check(o) &&
      !(Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float)) {
    PyErr_Format(PyExc_TypeError, "must be real number, not %s", type_name(o));
    return false;
  }
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// NumPy's boolean scalar is a bool to the host, though not a subclass of it.
bool is_numpy_bool(PyObject* o) {
  // Comparing type names avoids importing NumPy; the scalar's name differs between NumPy releases,
  // hence the two spellings.
  const char* name = Py_TYPE(o)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

bool to_bool(PyObject* o, bool& out) {
  if (is_numpy_bool(o)) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  // Truthiness is not enough: 0, 1 and None are refused, so an argument passed in the wrong place
  // is noticed.
  if (!PyBool_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBool'", type_name(o));
    return false;
  }
  out = (o == Py_True);
  return true;
}

// A str is a sequence of characters, never the list of values a caller meant.
bool refuse_str(PyObject* o) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return true;
  }
  return false;
}

// Lets a caller try another interpretation after a failed conversion. KeyboardInterrupt and
// SystemExit do not derive from Exception, so they stay pending and the result is false. An
// exception must be pending when this is called.
bool clear_conversion_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

// Returns an empty Ref with an exception set on failure, so the caller must test the result before
// using it.
Ref strict_sequence(PyObject* o) {
  if (refuse_str(o)) return Ref();
  if (!PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name(o));
    return Ref();
  }
  // A tuple of the items, never the caller's list itself: converting an
  // item may run Python code (a __float__, the host embedder) that changes
  // the list, and the items read from it would go with the change.
  return Ref(PySequence_Tuple(o));
}

// Both items are borrowed from the tuple, so they are valid only as long as it is. A two-item list
// is refused.
bool to_tuple_pair(PyObject* o, PyObject*& first, PyObject*& second) {
  if (!PyTuple_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyTuple'", type_name(o));
    return false;
  }
  if (PyTuple_GET_SIZE(o) != 2) {
    PyErr_Format(PyExc_TypeError, "expected tuple of length 2, but got tuple of length %zd",
                 PyTuple_GET_SIZE(o));
    return false;
  }
  first = PyTuple_GET_ITEM(o, 0);
  second = PyTuple_GET_ITEM(o, 1);
  return true;
}

namespace {

// Fast path for contiguous float32 buffers (numpy arrays of dtype float32).
bool f32_from_buffer(PyObject* o, std::vector<float>& out, bool& handled) {
  // The return value and `handled` say different things: true with `handled` false means the
  // buffer did not fit and the caller should convert item by item. bytes and bytearray skip the
  // fast path.
  handled = false;
  if (!PyObject_CheckBuffer(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return true;
  Py_buffer view;
  // PyBUF_FORMAT is needed for the exporter to fill in view.format, which the check below relies
  // on. An exporter that cannot give a contiguous view fails here; that error is cleared, because
  // the slow path may still succeed.
  if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return true;
  }
  if (view.format && std::strcmp(view.format, "f") == 0 && view.itemsize == 4 && view.ndim == 1) {
    const auto* p = static_cast<const float*>(view.buf);
    // view.len counts bytes: 12 bytes make 3 floats. The copy has to happen before the view is
    // released.
    out.assign(p, p + view.len / 4);
    handled = true;
  }
  PyBuffer_Release(&view);
  return true;
}

}  // namespace

bool to_f32_vec(PyObject* o, std::vector<float>& out) {
  bool handled = false;
  if (!f32_from_buffer(o, out, handled)) return false;
  if (handled) return true;
  return to_vec<float>(o, out, [](PyObject* item, float& v) {
    double d = 0;
    if (!to_f64(item, d)) return false;
    v = static_cast<float>(d);
    return true;
  });
}

bool to_string_vec(PyObject* o, std::vector<std::string>& out) {
  return to_vec<std::string>(o, out, to_string);
}

bool to_dict_list(PyObject* o, DictList& out) {
  // The holder is a tuple that owns the items, while `items` holds plain pointers into it, so the
  // list is usable only while the holder lives.
  out.holder = strict_sequence(o);
  if (!out.holder) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(out.holder.get());
  PyObject** items = PySequence_Fast_ITEMS(out.holder.get());
  out.items.assign(items, items + n);
  for (PyObject* item : out.items) {
    if (!PyDict_Check(item)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'",
                   type_name(item));
      return false;
    }
  }
  return true;
}

// Items of a general sequence must be integers from 0 to 255; 256 raises OverflowError instead of
// wrapping to 0.
bool to_byte_vec(PyObject* o, std::vector<std::uint8_t>& out) {
  // bytes and bytearray are copied whole; any other sequence item by item.
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    out.assign(p, p + PyBytes_GET_SIZE(o));
    return true;
  }
  if (PyByteArray_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    out.assign(p, p + PyByteArray_GET_SIZE(o));
    return true;
  }
  return to_vec<std::uint8_t>(o, out, [](PyObject* item, std::uint8_t& v) {
    std::uint64_t u = 0;
    if (!to_u64(item, u)) return false;
    if (u > 255) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return false;
    }
    v = static_cast<std::uint8_t>(u);
    return true;
  });
}

PyObject* from_string(std::string_view s) {
  // Invalid UTF-8 becomes the replacement character instead of an error, so one damaged string
  // does not make a whole result fail.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* from_opt_string(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return from_string(*s);
}

PyObject* from_f32_vec(const std::vector<float>& v) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (!f) return nullptr;
    // PyList_SET_ITEM takes over the reference to `f`, so it is not released here. If a later item
    // fails, dropping the list releases those already stored.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}

PyObject* from_string_vec(const std::vector<std::string>& v) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* s = from_string(v[i]);
    if (!s) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

namespace {

// Most keys the key cache holds; past it keys are made per call.
constexpr std::size_t kMaxCachedKeys = 4096;

// Being transparent, it lets the cache be searched by string_view, so a hit builds no std::string.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The interned string of a dictionary key, made once per text: every result
// dict repeats the same few dozen keys, and making a key (decoding,
// hashing, interning) costs more than setting it. Guarded by the GIL.
PyObject* key_object(const char* key) {
  static auto* keys =
      new std::unordered_map<std::string, PyObject*, KeyHash, std::equal_to<>>();  // process-long
  const std::string_view text(key);
  // The caller gets a reference of its own on every path, and the cache keeps a separate one, so a
  // cached key outlives the dicts that use it.
  if (auto it = keys->find(text); it != keys->end()) return Py_NewRef(it->second);
  PyObject* made = PyUnicode_InternFromString(key);
  if (made && keys->size() < kMaxCachedKeys) keys->emplace(std::string(text), Py_NewRef(made));
  return made;
}

}  // namespace

// Takes over the reference to `value`, whether or not the insertion works. A null `value` returns
// false, so a from_... call can be passed in directly and its error passes through.
bool dict_set(PyObject* dict, const char* key, PyObject* value) {
  if (!value) return false;
  PyObject* k = key_object(key);
  const int rc = k ? PyDict_SetItem(dict, k, value) : -1;
  Py_XDECREF(k);
  Py_DECREF(value);
  return rc == 0;
}

// ---------------------------------------------------------------------------
// Borrow flags

namespace {

// The shared borrows this thread holds, one entry per borrow. Calls nest a
// few deep at most, so a short list serves.
thread_local std::vector<const BorrowFlag*> shared_held_here;

// How long a borrow waits for other threads' calls before it gives up: a
// call running a host callback normally returns well within it, and one
// that does not is most likely waiting for this very thread.
constexpr auto kBorrowWait = std::chrono::seconds(5);
// Borrows are polled for, so a released one may be noticed about this much later.
constexpr auto kBorrowPoll = std::chrono::milliseconds(1);

}  // namespace

// Starts at the current generation, so a flag created in a forked child is not mistaken for one
// carried across the fork.
BorrowFlag::BorrowFlag() : fork_generation_(korvane::fork_generation()) {}

// A child of fork() runs only the thread that forked: the borrows the other
// threads held or waited for, and the passes they ran without the
// interpreter lock, ended for it at the fork. Still counted, they would hold
// off every borrow that waits for them, and a pass in flight would make that
// wait endless.
void BorrowFlag::forget_threads_lost_in_fork() {
  const std::uint64_t generation = korvane::fork_generation();
  if (generation == fork_generation_) return;
  fork_generation_ = generation;
  // An exclusive borrow held by the surviving thread stays valid. Otherwise the count is rebuilt
  // from this thread's own list: with three shared borrows of which it held one, 3 becomes 1.
  if (!(count_ < 0 && exclusive_here())) {
    count_ = shared_count_of_this_thread();
    exclusive_owner_ = std::thread::id();
  }
  exclusive_waiting_.clear();
  unlocked_calls_ = 0;
}

// Polls until `can_take` holds, giving up the interpreter lock while asleep so that the holders
// can finish. The predicate is tested with the lock held and nothing releases it before the caller
// changes `count_`, so no other thread can take the borrow in between.
template <typename Pred>
bool BorrowFlag::wait_for(Pred can_take, const char* timeout_message) {
  auto deadline = std::chrono::steady_clock::now() + kBorrowWait;
  while (!can_take()) {
    const auto now = std::chrono::steady_clock::now();
    // A pass running without the interpreter lock is making progress, so the deadline moves along
    // with it: a 20-second pass causes no timeout, and the full wait starts again from the last
    // poll that saw one running.
    if (unlocked_calls_ > 0) deadline = std::max(deadline, now + kBorrowWait);
    if (now >= deadline) {
      PyErr_SetString(PyExc_RuntimeError, timeout_message);
      return false;
    }
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(kBorrowPoll);
    Py_END_ALLOW_THREADS
  }
  return true;
}

bool BorrowFlag::take_shared() {
  forget_threads_lost_in_fork();
  // This thread holds the exclusive borrow itself, so waiting could never end; refuse at once.
  if (count_ < 0 && exclusive_here()) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return false;
  }
  // A thread already inside a call goes on even past a waiting exclusive
  // borrow: that waits for the outer call, which cannot end before this one.
  const bool inside = shared_count_of_this_thread() > 0;
  // Only exclusive waits begun before this call hold it back. If the counter reads 8, a waiter
  // numbered 7 goes first but one numbered 8, arriving later, does not; so writers are not starved
  // by new readers, nor a waiting reader by new writers.
  const std::uint64_t begun_before = exclusive_waits_begun_;
  auto behind_an_exclusive_wait = [&] {
    return std::any_of(exclusive_waiting_.begin(), exclusive_waiting_.end(),
                       [&](std::uint64_t order) { return order < begun_before; });
  };
  if (!wait_for([&] { return count_ >= 0 && (inside || !behind_an_exclusive_wait()); },
                "Already mutably borrowed")) {
    return false;
  }
  ++count_;
  shared_held_here.push_back(this);
  return true;
}

// Must run on the thread that took the borrow, because the entry is in that thread's list.
void BorrowFlag::release_shared() {
  --count_;
  // Borrows end in the reverse order they were taken.
  auto it = std::find(shared_held_here.rbegin(), shared_held_here.rend(), this);
  // A reverse iterator's base() points one element past it; advancing by one first makes base()
  // name the found entry itself.
  if (it != shared_held_here.rend()) shared_held_here.erase(std::next(it).base());
}

int BorrowFlag::shared_count_of_this_thread() const {
  return static_cast<int>(std::count(shared_held_here.begin(), shared_held_here.end(), this));
}

bool BorrowFlag::exclusive_here() const {
  return exclusive_owner_ == std::this_thread::get_id();
}

bool BorrowFlag::take_exclusive(const char* timeout_message) {
  forget_threads_lost_in_fork();
  // Any borrow this thread already holds, shared or exclusive, would make it wait for itself, so a
  // shared borrow cannot be upgraded.
  if ((count_ < 0 && exclusive_here()) || shared_count_of_this_thread() > 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  const std::uint64_t order = exclusive_waits_begun_++;
  exclusive_waiting_.push_back(order);
  const bool free = wait_for([&] { return count_ == 0; },
                             timeout_message ? timeout_message : "Already borrowed");
  // Removed on success and on timeout alike; a number left behind would hold back every later
  // shared borrow from a thread not already inside.
  std::erase(exclusive_waiting_, order);
  if (!free) return false;
  count_ = -1;
  exclusive_owner_ = std::this_thread::get_id();
  return true;
}

void BorrowFlag::release_exclusive() {
  count_ = 0;
  exclusive_owner_ = std::thread::id();
}

PyObject* not_implemented(const Signature& sig) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not available in this build",
               sig.qualified().c_str());
  return nullptr;
}

const char* keep_doc(std::string doc) {
  doc_storage().push_back(std::move(doc));
  return doc_storage().back().c_str();
}

// CPython keeps pointers into this table, so neither the array nor the docstrings are ever freed.
// The names are stored as pointers too, so the signatures' names must live as long.
PyMethodDef* method_table(const std::vector<MethodEntry>& entries) {
  auto* defs = new PyMethodDef[entries.size() + 1];  // lives for the process
  std::size_t i = 0;
  for (const MethodEntry& e : entries) {
    // Entries are called with the vectorcall arguments that Args::bind takes. The detour through
    // void (*)() makes the cast between unlike function types explicit.
    defs[i++] = PyMethodDef{e.sig->name(), reinterpret_cast<PyCFunction>(
                                               reinterpret_cast<void (*)()>(e.fn)),
                            METH_FASTCALL | METH_KEYWORDS | e.extra_flags,
                            keep_doc(e.sig->docstring(e.sig->doc() ? e.sig->doc() : ""))};
  }
  // CPython finds the end of the table by this null name, which is why one extra element was
  // allocated.
  defs[i] = PyMethodDef{nullptr, nullptr, 0, nullptr};
  return defs;
}

}  // namespace korvane::py
