// The fourteen typed exception classes of the module and `map_err`, the one
// place where an engine error chooses its Python exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "base/error.h"

namespace korvane::py {

// The exception classes in registration order, by their short names.
inline constexpr int kExceptionCount = 14;
extern const char* const kExceptionNames[kExceptionCount];

// The class of exception i (borrowed; created on first use and kept for the
// process), or nullptr with RuntimeError "Failed to initialize new exception
// type." set.
PyObject* exception_class(int i);

// A mapped engine error: the class to raise and the engine's display text,
// kept apart until the caller raises it, so a discarded error costs no
// Python object.
struct PyErrorState {
  int typed_index;  // index into the typed classes, or -1 for a builtin
  PyObject* builtin;  // ValueError or RuntimeError when typed_index is -1
  std::string message;

  // Sets the Python exception; returns nullptr for use in `return raise()`.
  PyObject* raise() const;
};

PyErrorState map_err(const Error& error);

// map_err(error).raise().
inline PyObject* raise_error(const Error& error) { return map_err(error).raise(); }

}  // namespace korvane::py
