#include "py_types.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "binding.h"

namespace korvane::py {

PyObject* json_to_py(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      Py_RETURN_NONE;
    case T::boolean:
      return PyBool_FromLong(v.get<bool>());
    case T::number_integer:
      return PyLong_FromLongLong(v.get<std::int64_t>());
    case T::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        return PyLong_FromLongLong(static_cast<long long>(u));
      }
      return PyFloat_FromDouble(static_cast<double>(u));
    }
    case T::number_float:
      return PyFloat_FromDouble(v.get<double>());
    case T::string:
      return from_string(v.get_ref<const std::string&>());
    case T::array: {
      Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (const auto& item : v) {
        PyObject* o = json_to_py(item);
        if (!o) return nullptr;
        PyList_SET_ITEM(list.get(), i++, o);
      }
      return list.release();
    }
    case T::object: {
      Ref dict(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [key, item] : v.items()) {
        Ref k(from_string(key));
        Ref o(json_to_py(item));
        if (!k || !o || PyDict_SetItem(dict.get(), k.get(), o.get()) != 0) return nullptr;
      }
      return dict.release();
    }
    case T::binary:
      break;
  }
  Py_RETURN_NONE;
}

namespace {

// Step 3 of the conversion: an int in the signed 64-bit range, or any object
// offering an integer index. Returns false (no exception) when it does not
// apply.
bool as_integer(PyObject* o, nlohmann::json& out) {
  if (!PyLong_Check(o) && !PyIndex_Check(o)) return false;
  Ref idx(PyNumber_Index(o));
  if (!idx) {
    PyErr_Clear();
    return false;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  if (overflow || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  if (v >= 0) {
    out = static_cast<std::uint64_t>(v);
  } else {
    out = static_cast<std::int64_t>(v);
  }
  return true;
}

// Step 4: a float, an int beyond 64 bits, or an object with __float__.
bool as_float(PyObject* o, nlohmann::json& out) {
  const bool floaty = PyFloat_Check(o) || PyLong_Check(o) ||
                      (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float);
  if (!floaty) return false;
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (std::isfinite(d)) {
    out = d;
  } else {
    out = nullptr;
  }
  return true;
}

}  // namespace

bool py_to_json(PyObject* o, nlohmann::json& out) {
  if (o == Py_None) {
    out = nullptr;
    return true;
  }
  if (PyBool_Check(o)) {
    out = (o == Py_True);
    return true;
  }
  if (as_integer(o, out) || as_float(o, out)) return true;
  if (PyUnicode_Check(o)) {
    std::string s;
    if (!to_string(o, s)) return false;
    out = std::move(s);
    return true;
  }
  if (PyList_Check(o)) {
    nlohmann::json arr = nlohmann::json::array();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      nlohmann::json item;
      if (!py_to_json(PyList_GET_ITEM(o, i), item)) return false;
      arr.push_back(std::move(item));
    }
    out = std::move(arr);
    return true;
  }
  if (PyDict_Check(o)) {
    nlohmann::json obj = nlohmann::json::object();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
      std::string k;
      if (!to_string(key, k)) return false;
      nlohmann::json item;
      if (!py_to_json(value, item)) return false;
      obj[std::move(k)] = std::move(item);
    }
    out = std::move(obj);
    return true;
  }
  Ref text(PyObject_Str(o));
  if (!text) return false;
  std::string s;
  if (!to_string(text.get(), s)) return false;
  out = std::move(s);
  return true;
}

}  // namespace korvane::py
