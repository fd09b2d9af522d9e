// The pieces the module body registers, each defined in its own file.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvane::py {

// Class objects, created once per process (nullptr with an exception set when
// creation fails).
PyTypeObject* korvanedb_type();       // py_engine/korvanedb_class.cc
PyTypeObject* tenant_manager_type();  // py_tenant.cc
PyTypeObject* trigger_type();         // py_triggers.cc

// The twelve module functions, in registration order, sentinel-terminated.
PyMethodDef* module_functions();      // module_functions.cc

}  // namespace korvane::py
