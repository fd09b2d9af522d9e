// The SQL pass-through: `KorvaneDB._conn` hands the host a ConnectionProxy
// that runs its own SQL on the store's write connection, and each `execute`
// returns a CursorProxy holding every row as a dict.
//
// Running the host's SQL is the job here, so nothing is filtered. The write
// connection was opened with extension loading off and SQLite's defensive
// flag on, but that does not keep this door inside the store file: ATTACH
// opens or creates other files, VACUUM INTO writes a copy of the store
// anywhere the process may write, and PRAGMA writable_schema or a plain
// UPDATE can damage the store. It is a database shell for the host's own
// code and must never receive SQL written by an agent or a model. Errors are
// SQLite's own texts as RuntimeError, not the engine's error forms.
#include <sqlite3.h>

#include <limits>
#include <string>
#include <vector>

#include "base/fork.h"
#include "engine/engine.h"
#include "py_engine/engine_object.h"

namespace korvane::py {
namespace {

struct PyConnectionProxy {
  PyObject_HEAD
  std::shared_ptr<KorvaneDB>* engine;  // a strong handle: keeps the store open
  BorrowFlag borrow;
  std::uint64_t fork_generation;  // of the process that made the proxy

  // False with the forked-child error set in a child of the process that
  // made the proxy, which lets go of the engine there without closing it.
  bool usable() {
    if (!let_go_if_forked(fork_generation, engine)) return true;
    raise_forked();
    return false;
  }
};

struct PyCursorProxy {
  PyObject_HEAD
  PyObject* rows;  // list of dicts
  std::int64_t rowcount;
  BorrowFlag borrow;
};

PyTypeObject* cursor_type();

PyObject* sqlite_error(sqlite3* db) {
  PyErr_SetString(PyExc_RuntimeError, sqlite3_errmsg(db));
  return nullptr;
}

// SQLite takes an SQL text's length as an int: a longer text would reach it
// cut to a prefix, or its length wrapped to a small one. Refused with
// SQLite's own text for a value too big.
bool fits_prepare(const std::string& sql) {
  if (sql.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max())) return true;
  PyErr_SetString(PyExc_RuntimeError, sqlite3_errstr(SQLITE_TOOBIG));
  return false;
}

// One SQL parameter value, converted while the interpreter lock is held and
// bound later under the connection's lock.
struct SqlValue {
  enum Kind { kNull, kInt, kReal, kText, kBlob } kind = kNull;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
};

bool py_to_sql_value(PyObject* o, SqlValue& out) {
  if (o == Py_None) {
    out.kind = SqlValue::kNull;
    return true;
  }
  if (PyLong_Check(o) || PyIndex_Check(o)) {
    Ref idx(PyNumber_Index(o));
    if (idx) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
      if (!overflow && !(v == -1 && PyErr_Occurred())) {
        out.kind = SqlValue::kInt;
        out.i = v;
        return true;
      }
    }
    if (PyErr_Occurred() && !clear_conversion_error()) return false;
  }
  if (PyFloat_Check(o) || PyLong_Check(o) ||
      (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float)) {
    double d = PyFloat_AsDouble(o);
    if (!(d == -1.0 && PyErr_Occurred())) {
      out.kind = SqlValue::kReal;
      out.d = d;
      return true;
    }
    if (!clear_conversion_error()) return false;
  }
  if (PyUnicode_Check(o)) {
    out.kind = SqlValue::kText;
    return to_string(o, out.s);
  }
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (!name) return false;
  PyErr_Format(PyExc_RuntimeError, "Unsupported SQL parameter type: %S", name.get());
  return false;
}

SqlValue column_value(sqlite3_stmt* st, int col) {
  SqlValue v;
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_NULL:
      break;
    case SQLITE_INTEGER:
      v.kind = SqlValue::kInt;
      v.i = sqlite3_column_int64(st, col);
      break;
    case SQLITE_FLOAT:
      v.kind = SqlValue::kReal;
      v.d = sqlite3_column_double(st, col);
      break;
    case SQLITE_TEXT:
      v.kind = SqlValue::kText;
      v.s.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
                 static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
      break;
    default: {
      v.kind = SqlValue::kBlob;
      const char* p = static_cast<const char*>(sqlite3_column_blob(st, col));
      v.s.assign(p == nullptr ? "" : p, p == nullptr ? 0 : sqlite3_column_bytes(st, col));
      break;
    }
  }
  return v;
}

PyObject* sql_value_to_py(const SqlValue& v) {
  switch (v.kind) {
    case SqlValue::kNull:
      Py_RETURN_NONE;
    case SqlValue::kInt:
      return PyLong_FromLongLong(v.i);
    case SqlValue::kReal:
      return PyFloat_FromDouble(v.d);
    case SqlValue::kText:
      // Strict: a TEXT value that is not UTF-8 fails the call rather than
      // come back altered.
      return PyUnicode_DecodeUTF8(v.s.data(), static_cast<Py_ssize_t>(v.s.size()), "strict");
    case SqlValue::kBlob:
      return PyBytes_FromStringAndSize(v.s.data(), static_cast<Py_ssize_t>(v.s.size()));
  }
  Py_RETURN_NONE;
}

// A prepared statement that finalises itself.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
};

bool bind_values(sqlite3* db, sqlite3_stmt* st, const std::vector<SqlValue>& values) {
  const int needed = sqlite3_bind_parameter_count(st);
  if (static_cast<int>(values.size()) != needed) {
    // The count stops at one more than needed.
    const std::size_t given = std::min<std::size_t>(values.size(), needed + 1);
    PyErr_Format(PyExc_RuntimeError,
                 "Wrong number of parameters passed to query. Got %zu, needed %d", given, needed);
    return false;
  }
  for (int i = 0; i < needed; ++i) {
    const SqlValue& v = values[i];
    int rc = SQLITE_OK;
    switch (v.kind) {
      case SqlValue::kNull: rc = sqlite3_bind_null(st, i + 1); break;
      case SqlValue::kInt: rc = sqlite3_bind_int64(st, i + 1, v.i); break;
      case SqlValue::kReal: rc = sqlite3_bind_double(st, i + 1, v.d); break;
      case SqlValue::kText:
        // The 64-bit length: a value past 4 GiB is refused as too big
        // instead of being cut to its length modulo 2^32.
        rc = sqlite3_bind_text64(st, i + 1, v.s.data(), v.s.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
    }
    if (rc != SQLITE_OK) {
      sqlite_error(db);
      return false;
    }
  }
  return true;
}

// The rows of a statement, read into plain values so the connection can be
// given back before any Python object is made (making one may run Python
// code, which may call the store from this or another thread).
struct SqlRows {
  std::vector<std::string> names;
  std::vector<std::vector<SqlValue>> rows;
};

// Steps a row-returning statement to its end; false on SQLite's refusal
// (its message is left on the connection).
bool read_rows(sqlite3_stmt* st, SqlRows& out) {
  const int ncols = sqlite3_column_count(st);
  for (int c = 0; c < ncols; ++c) out.names.emplace_back(sqlite3_column_name(st, c));
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return false;
    std::vector<SqlValue>& row = out.rows.emplace_back();
    row.reserve(static_cast<std::size_t>(ncols));
    for (int c = 0; c < ncols; ++c) row.push_back(column_value(st, c));
  }
}

// The rows as a list of dicts keyed by column name.
PyObject* rows_to_py(const SqlRows& in) {
  std::vector<Ref> names;
  for (const std::string& name : in.names) {
    names.emplace_back(from_string(name));
    if (!names.back()) return nullptr;
  }
  Ref rows(PyList_New(0));
  if (!rows) return nullptr;
  for (const std::vector<SqlValue>& values : in.rows) {
    Ref row(PyDict_New());
    if (!row) return nullptr;
    for (std::size_t c = 0; c < values.size(); ++c) {
      Ref value(sql_value_to_py(values[c]));
      if (!value || PyDict_SetItem(row.get(), names[c].get(), value.get()) != 0) return nullptr;
    }
    if (PyList_Append(rows.get(), row.get()) != 0) return nullptr;
  }
  return rows.release();
}

PyObject* make_cursor(PyObject* rows, std::int64_t rowcount) {
  PyTypeObject* type = cursor_type();
  if (!type) {
    Py_DECREF(rows);
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) {
    Py_DECREF(rows);
    return nullptr;
  }
  auto* c = reinterpret_cast<PyCursorProxy*>(self);
  c->rows = rows;
  c->rowcount = rowcount;
  new (&c->borrow) BorrowFlag();
  return self;
}

const Signature kExecute("ConnectionProxy", "execute", {{"sql"}, {"params", "None"}},
                         "Run one statement with positional parameters (a tuple).");
const Signature kExecuteScript("ConnectionProxy", "executescript", {{"sql"}},
                               "Run every statement of a script, in order.");
const Signature kCommit("ConnectionProxy", "commit", {},
                        "Does nothing: each statement commits on its own.");
const Signature kFetchAll("CursorProxy", "fetchall", {},
                          "All rows, as dicts keyed by column name.");
const Signature kFetchOne("CursorProxy", "fetchone", {},
                          "The first row, or None; it does not advance.");

PyObject* py_execute(PyConnectionProxy* self, const Args& args) {
  std::string sql;
  // SQLite reads the text only up to a NUL: what follows would be dropped
  // without a word.
  if (!args.get("sql", sql) || !no_embedded_nul(sql) || !self->usable()) return nullptr;
  PyObject* params = args.raw("params");
  if (params != Py_None && !PyTuple_Check(params)) {
    PyErr_Format(PyExc_TypeError, "argument 'params': '%s' object cannot be converted to 'PyTuple'",
                 Py_TYPE(params)->tp_name);
    return nullptr;
  }
  // Every parameter converts before the connection is taken: a conversion
  // may run Python code (an __index__, a __float__) that calls the store.
  std::vector<SqlValue> values;
  if (params != Py_None) {
    values.resize(static_cast<std::size_t>(PyTuple_GET_SIZE(params)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(params); ++i) {
      if (!py_to_sql_value(PyTuple_GET_ITEM(params, i), values[i])) return nullptr;
    }
  }
  SqlRows rows;
  std::int64_t rowcount = 0;
  {
    ConnGuard guard = (*self->engine)->conn();
    sqlite3* db = guard->raw();
    Stmt stmt;
    if (!fits_prepare(sql)) return nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt.st, nullptr) !=
        SQLITE_OK) {
      return sqlite_error(db);
    }
    if (!stmt.st) return make_cursor(PyList_New(0), sqlite3_changes64(db));  // empty text
    if (!bind_values(db, stmt.st, values)) return nullptr;
    // A statement with result columns returns rows.
    if (sqlite3_column_count(stmt.st) > 0) {
      if (!read_rows(stmt.st, rows)) return sqlite_error(db);
    } else {
      int rc = sqlite3_step(stmt.st);
      if (rc == SQLITE_ROW) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Execute returned results - did you mean to call query?");
        return nullptr;
      }
      if (rc != SQLITE_DONE) return sqlite_error(db);
      rowcount = sqlite3_changes64(db);
    }
  }
  PyObject* list = rows_to_py(rows);
  if (!list) return nullptr;
  return make_cursor(list, rowcount);
}

PyObject* py_executescript(PyConnectionProxy* self, const Args& args) {
  std::string sql;
  // SQLite reads the text only up to a NUL: what follows would be dropped
  // without a word.
  if (!args.get("sql", sql) || !no_embedded_nul(sql) || !self->usable()) return nullptr;
  if (!fits_prepare(sql)) return nullptr;
  ConnGuard guard = (*self->engine)->conn();
  sqlite3* db = guard->raw();
  const char* tail = sql.c_str();
  const char* end = sql.c_str() + sql.size();
  while (tail < end) {
    Stmt stmt;
    const char* next = nullptr;
    if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &stmt.st, &next) !=
        SQLITE_OK) {
      return sqlite_error(db);
    }
    if (next == tail) break;
    tail = next;
    if (!stmt.st) continue;  // whitespace or a comment
    int rc = sqlite3_step(stmt.st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqlite_error(db);
  }
  Py_RETURN_NONE;
}

PyObject* py_commit(PyConnectionProxy*, const Args&) {
  // Each statement commits on its own; a transaction the host's SQL opened
  // is the host's to finish.
  Py_RETURN_NONE;
}

PyObject* py_fetchall(PyCursorProxy* self, const Args&) {
  return PyList_GetSlice(self->rows, 0, PyList_GET_SIZE(self->rows));
}

PyObject* py_fetchone(PyCursorProxy* self, const Args&) {
  if (PyList_GET_SIZE(self->rows) == 0) Py_RETURN_NONE;
  PyObject* first = PyList_GET_ITEM(self->rows, 0);
  Py_INCREF(first);
  return first;
}

PyObject* get_rowcount(PyObject* self, void*) {
  return PyLong_FromLongLong(reinterpret_cast<PyCursorProxy*>(self)->rowcount);
}

void conn_dealloc(PyObject* self) {
  auto* c = reinterpret_cast<PyConnectionProxy*>(self);
  let_go_if_forked(c->fork_generation, c->engine);
  delete c->engine;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

void cursor_dealloc(PyObject* self) {
  Py_XDECREF(reinterpret_cast<PyCursorProxy*>(self)->rows);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", _PyType_Name(type));
  return nullptr;
}

PyTypeObject* make_type(const char* name, int size, destructor dealloc, PyMethodDef* methods,
                        PyGetSetDef* getset, const char* doc) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  // Dotted so that the class knows its module; __name__ stays the bare name.
  const char* qualified = keep_doc(std::string("_korvanedb_native.") + name);
  PyType_Spec spec = {qualified, size, 0, Py_TPFLAGS_DEFAULT, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

PyGetSetDef kNoGetSet[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};
PyGetSetDef kCursorGetSet[] = {
    {"rowcount", get_rowcount, nullptr,
     "Rows changed by the statement (0 for a statement that returned rows).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* connection_type() {
  static PyTypeObject* type = make_type(
      "ConnectionProxy", sizeof(PyConnectionProxy), conn_dealloc,
      method_table({
          method<kExecute, py_execute>(),
          method<kExecuteScript, py_executescript>(),
          method<kCommit, py_commit>(),
      }),
      kNoGetSet,
      "Raw SQL on the store's write connection. Bypasses the engine's rules (operation log, "
      "caches, encryption, indexes); keeps the store open while it lives.");
  return type;
}

PyTypeObject* cursor_type() {
  static PyTypeObject* type = make_type(
      "CursorProxy", sizeof(PyCursorProxy), cursor_dealloc,
      method_table({
          method<kFetchAll, py_fetchall>(),
          method<kFetchOne, py_fetchone>(),
      }),
      kCursorGetSet, "The complete result of one ConnectionProxy.execute call.");
  return type;
}

}  // namespace

PyObject* make_connection_proxy(const std::shared_ptr<KorvaneDB>& engine) {
  PyTypeObject* type = connection_type();
  if (!type) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* c = reinterpret_cast<PyConnectionProxy*>(self);
  c->engine = new std::shared_ptr<KorvaneDB>(engine);
  new (&c->borrow) BorrowFlag();
  c->fork_generation = korvane::fork_generation();
  return self;
}

}  // namespace korvane::py
