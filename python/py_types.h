// Conversions between engine values and Python objects: the JSON bridge and
// the one dictionary form of each engine record the module returns.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <nlohmann/json_fwd.hpp>

namespace korvane::py {

// JSON value -> Python object (new reference), or nullptr with an exception.
// Objects come out with their keys in ascending byte order.
PyObject* json_to_py(const nlohmann::json& value);

// Python object -> JSON value. None, bool, int, float, str, list and dict map
// to their JSON kinds (NaN and infinities to null); any other object becomes
// its str() text. Returns false with an exception set on failure (a dict key
// that is not a str, a failing str()).
bool py_to_json(PyObject* o, nlohmann::json& out);

}  // namespace korvane::py
