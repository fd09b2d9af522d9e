// The thin binding layer every Python entry point of the module goes through.
//
// A method is declared once, as a `Signature` (its parameters with their
// default values written as Python literals). That one declaration yields the
// text signature shown by introspection ("name($self, a, b=1, *, c=None)") and
// drives the binder that matches positional and keyword arguments. Values are
// then converted in signature order by the strict converters below, which
// raise TypeError naming the parameter, OverflowError for a negative count and
// "Can't extract `str` to `Vec`" for a str where a sequence is expected.
//
// Every entry point is wrapped by a trampoline that turns any C++ exception
// into a Python exception, so nothing unwinds into the interpreter.
//
// Thread safety: everything here runs with the interpreter lock held; a
// borrow that waits for other threads lets go of it while it waits.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::py {

// An owned (strong) reference. Releases it on destruction.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      drop(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Ref() { drop(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  // At exit the interpreter ends a daemon thread that waits for the
  // interpreter lock by unwinding it; the references its frames hold are
  // left alone then, as touching them without the lock is not allowed.
  static void drop(PyObject* p) {
    if (p == nullptr) return;
    if (std::uncaught_exceptions() > 0 && !PyGILState_Check()) return;
    Py_DECREF(p);
  }

  PyObject* p_ = nullptr;
};

// The value under `key` as a strong reference, or an empty Ref when the key
// is absent (a failing lookup counts as absent, as PyDict_GetItemString has
// it). Held, as converting the value runs Python code (an __index__, a
// __str__) that may remove it from the dict and so free a borrowed one.
inline Ref dict_item(PyObject* dict, const char* key) {
  return Ref::borrow(PyDict_GetItemString(dict, key));
}

// ---------------------------------------------------------------------------
// Signatures and argument binding

enum class ParamKind : std::uint8_t { kPositional, kKeywordOnly };

struct Param {
  const char* name;
  // The default as a Python literal ("None", "10", "0.5", "\"episodic\"",
  // "True"); nullptr for a required parameter.
  const char* default_literal = nullptr;
  ParamKind kind = ParamKind::kPositional;
};

inline constexpr Param kw_only(const char* name, const char* default_literal) {
  return Param{name, default_literal, ParamKind::kKeywordOnly};
}

inline constexpr int kMaxParams = 24;

// One method's parameters. Declared as a static constant next to the method;
// the default objects are made on first use and kept for the process.
class Signature {
 public:
  // `owner` is the class name used in messages ("KorvaneDB"), or nullptr for a
  // module function; `is_method` adds "$self" to the text signature.
  Signature(const char* owner, const char* name, std::initializer_list<Param> params,
            bool is_method = true);
  // The same with the method's docstring (the text after the signature line),
  // so the declaration and its documentation stand together.
  Signature(const char* owner, const char* name, std::initializer_list<Param> params,
            const char* doc, bool is_method = true);

  const char* name() const { return name_; }
  int size() const { return count_; }
  const Param& param(int i) const { return params_[i]; }
  // The docstring given with the declaration, or nullptr.
  const char* doc() const { return doc_; }
  // The position of the parameter called `name`, or -1.
  int index_of(std::string_view name) const;

  // "name($self, a, b=1, *, c=None)\n--\n\n" followed by `doc`.
  std::string docstring(std::string_view doc) const;
  // The call form used as a prefix in messages: "KorvaneDB.record()".
  std::string qualified() const;

  // The default object of parameter i (borrowed), or nullptr when required.
  // Returns nullptr with an exception set if the literal cannot be evaluated.
  PyObject* default_value(int i) const;

 private:
  const char* owner_;
  const char* name_;
  const char* doc_ = nullptr;
  Param params_[kMaxParams];
  int count_ = 0;
  bool is_method_;
  mutable PyObject* defaults_[kMaxParams] = {};
  mutable bool defaults_ready_ = false;
};

// A sequence of dicts, as a batch of inputs arrives: `items` are borrowed
// from `holder`, which keeps the sequence alive.
struct DictList {
  Ref holder;
  std::vector<PyObject*> items;
};

// The arguments of one call matched to a signature: slot i holds the object
// passed for parameter i (borrowed), or its default. Conversion happens
// through the typed getters, in signature order, by the caller.
class Args {
 public:
  // Binds a vectorcall-style argument list. Returns false with TypeError set
  // for too many positional arguments, an unknown or duplicate keyword, or a
  // missing required argument.
  bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // The same for the tuple-and-dict convention of tp_new.
  bool bind_classic(const Signature& sig, PyObject* args, PyObject* kwargs);

  const Signature& signature() const { return *sig_; }

  // Arguments are read by parameter name only, so a body reads what the
  // signature declares whatever its position (two methods may place one name
  // differently). A name the signature lacks is a bug of the method:
  // RuntimeError, and nullptr or false.
  int index(std::string_view name) const;
  PyObject* raw(std::string_view name) const {
    const int i = index(name);
    return i < 0 ? nullptr : slots_[i];
  }
  bool is_none(std::string_view name) const {
    const int i = index(name);
    return i >= 0 && slots_[i] == Py_None;
  }
  // No reading by position: a literal 0 would otherwise convert to a null
  // std::string_view.
  PyObject* raw(int) const = delete;
  bool is_none(int) const = delete;

  // Each getter converts the argument into `out`; on failure it sets the
  // Python exception (naming the parameter) and returns false. The types:
  // std::string, std::int64_t, std::uint64_t (negative -> OverflowError),
  // std::uint32_t, double, bool (strict: only True/False), std::vector<float>,
  // std::vector<std::string>, each also as std::optional (None gives nullopt);
  // std::optional<std::pair<double, double>> (a 2-tuple of numbers, or None;
  // a list is refused); DictList (a sequence of dicts, not a str).
  template <typename T>
  bool get(std::string_view name, T& out) const {
    const int i = index(name);
    return i >= 0 && get(i, out);
  }
  // Bytes, bytearray or a sequence of ints 0..255; the optional form takes None.
  bool get_bytes(std::string_view name, std::vector<std::uint8_t>& out) const {
    const int i = index(name);
    return i >= 0 && get_bytes(i, out);
  }
  bool get_bytes(std::string_view name, std::optional<std::vector<std::uint8_t>>& out) const {
    const int i = index(name);
    return i >= 0 && get_bytes(i, out);
  }
  // A dict (or dict subclass), borrowed; None gives nullptr when allowed.
  bool get_dict(std::string_view name, PyObject*& out, bool allow_none) const {
    const int i = index(name);
    return i >= 0 && get_dict(i, out, allow_none);
  }
  // A list of str whose published default is `...`, which stands for the
  // empty list; None is refused like any other non-list.
  bool get_or_empty(std::string_view name, std::vector<std::string>& out) const;

  // Rewraps a pending conversion TypeError as "argument '<name>': <text>";
  // other errors (OverflowError for a negative count) pass unchanged. Always
  // returns false, for `return args.fail("name");` in custom converters.
  bool fail(std::string_view name) const {
    const int i = index(name);
    return i >= 0 && fail(i);
  }

 private:
  // The converters by slot, behind the by-name getters above.
  bool get(int i, std::string& out) const;
  bool get(int i, std::optional<std::string>& out) const;
  bool get(int i, std::int64_t& out) const;
  bool get(int i, std::optional<std::int64_t>& out) const;
  bool get(int i, std::uint64_t& out) const;
  bool get(int i, std::optional<std::uint64_t>& out) const;
  bool get(int i, std::uint32_t& out) const;
  bool get(int i, std::optional<std::uint32_t>& out) const;
  bool get(int i, double& out) const;
  bool get(int i, std::optional<double>& out) const;
  bool get(int i, bool& out) const;
  bool get(int i, std::optional<bool>& out) const;
  bool get(int i, std::vector<float>& out) const;
  bool get(int i, std::optional<std::vector<float>>& out) const;
  bool get(int i, std::vector<std::string>& out) const;
  bool get(int i, std::optional<std::vector<std::string>>& out) const;
  bool get(int i, std::optional<std::pair<double, double>>& out) const;
  bool get(int i, DictList& out) const;
  bool get_bytes(int i, std::vector<std::uint8_t>& out) const;
  bool get_bytes(int i, std::optional<std::vector<std::uint8_t>>& out) const;
  bool get_dict(int i, PyObject*& out, bool allow_none) const;
  bool fail(int i) const;

  const Signature* sig_ = nullptr;
  PyObject* slots_[kMaxParams] = {};
};

// Rewraps a pending TypeError as "<prefix>: <its text>" (for values found
// inside an argument, such as the keys of a dict); other errors pass
// unchanged. Always returns false.
bool prefix_type_error(const char* prefix);

// ---------------------------------------------------------------------------
// Strict conversions, usable outside argument binding too. Each sets a Python
// exception and returns false on failure.

bool to_string(PyObject* o, std::string& out);
bool to_i64(PyObject* o, std::int64_t& out);
bool to_u64(PyObject* o, std::uint64_t& out);
bool to_f64(PyObject* o, double& out);
bool to_bool(PyObject* o, bool& out);
bool to_f32_vec(PyObject* o, std::vector<float>& out);
bool to_string_vec(PyObject* o, std::vector<std::string>& out);
// bytes, bytearray or a sequence of ints 0..255.
bool to_byte_vec(PyObject* o, std::vector<std::uint8_t>& out);
bool to_dict_list(PyObject* o, DictList& out);
// A 2-tuple (a list is refused); its items borrowed into `first`, `second`.
bool to_tuple_pair(PyObject* o, PyObject*& first, PyObject*& second);

// Clears the error of a conversion that did not apply, so that the next
// form can be tried; an interrupt (KeyboardInterrupt, SystemExit: anything
// that is not an Exception) stays set instead. True when it was cleared.
bool clear_conversion_error();

// True with TypeError "Can't extract `str` to `Vec`" set when `o` is a str,
// which every sequence argument refuses rather than reading as characters.
bool refuse_str(PyObject* o);

// `o`'s items as a tuple that holds them (PySequence_Fast_ITEMS reads it);
// a str or a non-sequence gives nullptr with TypeError set.
Ref strict_sequence(PyObject* o);

// A sequence (not a str) converted item by item by `conv(item, T&)`, which
// sets the exception and returns false on a bad item. The strict form every
// list argument takes; the typed converters above are built on it.
template <typename T, typename Conv>
bool to_vec(PyObject* o, std::vector<T>& out, Conv conv) {
  Ref seq = strict_sequence(o);
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    T v{};
    if (!conv(items[i], v)) return false;
    out.push_back(std::move(v));
  }
  return true;
}

PyObject* from_string(std::string_view s);
PyObject* from_opt_string(const std::optional<std::string>& s);
PyObject* from_f32_vec(const std::vector<float>& v);
PyObject* from_string_vec(const std::vector<std::string>& v);

// Sets `key` in `dict` to `value`, stealing `value`; false on failure.
bool dict_set(PyObject* dict, const char* key, PyObject* value);

// ---------------------------------------------------------------------------
// Borrow flags: a call borrows its object shared, or exclusively when it needs
// it alone (close, an embedder change). Calls from several threads overlap
// wherever the interpreter lock is let go: while a host callback runs Python
// code, and for the whole of an engine pass that releases it.
//
// A conflict with a borrow the calling thread holds is re-entry from inside
// a call, which cannot end before the inner call returns: it fails at once,
// "Already mutably borrowed" for a shared borrow refused and "Already
// borrowed" for an exclusive one. A conflict with other threads' borrows
// only waits for them, with the interpreter lock released. Once a thread
// waits to take the object alone, new calls from threads that hold no borrow
// of it wait behind it, or a stream of short calls would starve it; calls
// that were waiting already do not, or a second close() that begins while
// they wait would keep them waiting past their time.
//
// The wait is bounded (a host callback may itself wait for a thread that
// waits here), and extended for as long as a call that released the
// interpreter lock is still running, since that cannot be cut short. When it
// runs out the same borrow error is raised, or the caller's own message.
//
// The fields are guarded by the interpreter lock, which every member
// function expects to be held.

class BorrowFlag {
 public:
  BorrowFlag();
  // True with the borrow taken; false with RuntimeError set. `timeout_message`
  // replaces the borrow error when a wait for other threads runs out.
  bool take_shared();
  bool take_exclusive(const char* timeout_message = nullptr);
  void release_shared();
  void release_exclusive();
  // Bracket the part of a call that runs with the interpreter lock released
  // (REQUIRES: the lock held at each of the two calls).
  void enter_unlocked() { ++unlocked_calls_; }
  void leave_unlocked() { --unlocked_calls_; }

 private:
  // How many shared borrows the calling thread holds: a call re-entered from
  // inside another call on this thread (a host embedder's `encode`) holds its
  // own beside the outer call's.
  int shared_count_of_this_thread() const;
  bool exclusive_here() const;
  // In a child of fork(), drops what the threads that were not copied held.
  void forget_threads_lost_in_fork();
  // Waits with the interpreter lock released until `can_take()` holds; false
  // with RuntimeError set when the wait runs out.
  template <typename Pred>
  bool wait_for(Pred can_take, const char* timeout_message);

  int count_ = 0;                    // >0 shared borrows, -1 exclusive
  std::thread::id exclusive_owner_;  // the thread holding the exclusive borrow
  // Threads waiting to take the object alone, each by the number of such
  // waits begun before its own: a shared borrow waits only behind those
  // that began before it did.
  std::vector<std::uint64_t> exclusive_waiting_;
  std::uint64_t exclusive_waits_begun_ = 0;
  int unlocked_calls_ = 0;           // calls running with the interpreter lock released
  std::uint64_t fork_generation_;    // of the process whose threads the fields count
};

// kShared and kExclusive are taken by the trampoline for the whole call;
// kInBody leaves the borrow to the method body, which takes it itself (close,
// to raise its own error when the wait for other calls runs out).
enum class Borrow : std::uint8_t { kShared, kExclusive, kInBody };

class BorrowGuard {
 public:
  BorrowGuard(BorrowFlag& flag, bool exclusive, const char* timeout_message = nullptr)
      : flag_(flag), exclusive_(exclusive),
        held_(exclusive ? flag.take_exclusive(timeout_message) : flag.take_shared()) {}
  ~BorrowGuard() {
    if (!held_) return;
    if (exclusive_) {
      flag_.release_exclusive();
    } else {
      flag_.release_shared();
    }
  }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  // False with RuntimeError set when the borrow was refused.
  bool ok() const { return held_; }

 private:
  BorrowFlag& flag_;
  bool exclusive_;
  bool held_;
};

// ---------------------------------------------------------------------------
// Entry points. `guarded` runs `fn` and turns any escaping C++ exception into
// a Python RuntimeError, so every entry point returns to the interpreter.
// The one exception let through is the unwinding with which the interpreter
// ends a daemon thread at exit: it must reach the thread's start, and
// stopping it aborts the process.

// The undefined-behaviour checker is off here: the unwinding carries no
// exception object, and the checker takes the catch clause's binding of it
// for a null reference.
template <typename Fn>
__attribute__((no_sanitize("undefined"))) PyObject* guarded(Fn&& fn) {
  try {
    return fn();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "internal error: %s", e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error");
    return nullptr;
  }
}

// Raises NotImplementedError for a method whose engine operation is not part
// of this build yet.
PyObject* not_implemented(const Signature& sig);

// Keeps a text (a docstring, a type name) alive for the process and returns it.
const char* keep_doc(std::string doc);

// One row of a method table: the signature gives the name, the text
// signature and the docstring; `fn` is the METH_FASTCALL | METH_KEYWORDS
// entry point. Rows are made by `method<>()` and `function<>()` below.
struct MethodEntry {
  const Signature* sig;
  PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
  int extra_flags = 0;  // METH_STATIC for static methods
};

// Builds a sentinel-terminated PyMethodDef table that lives for the process.
PyMethodDef* method_table(const std::vector<MethodEntry>& entries);

// ---------------------------------------------------------------------------
// Trampolines. A method body is a plain function
//
//   PyObject* body(Self* self, const Args& args)
//
// and a module function's `PyObject* body(const Args& args)`. The templates
// below make its entry point: bind the arguments to the signature, take the
// object's borrow for the whole call (`Self::borrow`, a BorrowFlag) and turn
// any escaping C++ exception into a Python one. A table row is then
// `method<kSig, body>()`, with the docstring beside `kSig`.

namespace detail {
template <typename Body>
struct MethodSelf;
template <typename Self>
struct MethodSelf<PyObject* (*)(Self*, const Args&)> {
  using type = Self;
};
}  // namespace detail

template <const Signature& Sig, auto Body, Borrow Mode>
PyObject* method_trampoline(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  using Self = typename detail::MethodSelf<decltype(Body)>::type;
  return guarded([&]() -> PyObject* {
    Args args;
    if (!args.bind(Sig, a, n, kw)) return nullptr;
    Self* me = reinterpret_cast<Self*>(self);
    if constexpr (Mode == Borrow::kInBody) {
      return Body(me, args);
    } else {
      BorrowGuard borrow(me->borrow, Mode == Borrow::kExclusive);
      if (!borrow.ok()) return nullptr;
      return Body(me, args);
    }
  });
}

template <const Signature& Sig, auto Body>
PyObject* function_trampoline(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    Args args;
    if (!args.bind(Sig, a, n, kw)) return nullptr;
    return Body(args);
  });
}

template <const Signature& Sig, auto Body, Borrow Mode = Borrow::kShared>
MethodEntry method() {
  return MethodEntry{&Sig, &method_trampoline<Sig, Body, Mode>};
}

// A module function, or with METH_STATIC a static method of a class.
template <const Signature& Sig, auto Body>
MethodEntry function(int extra_flags = 0) {
  return MethodEntry{&Sig, &function_trampoline<Sig, Body>, extra_flags};
}

}  // namespace korvane::py
