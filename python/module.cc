// Module initialisation for _korvanedb_native.
//
// Importing the module only creates its classes and functions: it opens no
// store and starts no thread. The attributes are added in a fixed order (the
// two engine classes, the fourteen exception classes, Trigger, then the twelve
// functions), and nothing else is added.
#include "binding.h"
#include "module_parts.h"
#include "py_errors.h"

namespace korvane::py {
namespace {

bool add_type(PyObject* module, const char* name, PyTypeObject* type) {
  if (!type) return false;
  return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

bool add_functions(PyObject* module) {
  PyMethodDef* defs = module_functions();
  for (PyMethodDef* d = defs; d->ml_name; ++d) {
    Ref fn(PyCFunction_NewEx(d, nullptr, nullptr));
    if (!fn || PyModule_AddObjectRef(module, d->ml_name, fn.get()) != 0) return false;
  }
  return true;
}

int exec_module(PyObject* module) {
  PyObject* ok = guarded([&]() -> PyObject* {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "expected a module object");
      return nullptr;
    }
    if (!add_type(module, "KorvaneDB", korvanedb_type())) return nullptr;
    if (!add_type(module, "TenantManager", tenant_manager_type())) return nullptr;
    for (int i = 0; i < kExceptionCount; ++i) {
      PyObject* cls = exception_class(i);
      if (!cls || PyModule_AddObjectRef(module, kExceptionNames[i], cls) != 0) return nullptr;
    }
    if (!add_type(module, "Trigger", trigger_type())) return nullptr;
    if (!add_functions(module)) return nullptr;
    Py_RETURN_NONE;
  });
  if (!ok) return -1;
  Py_DECREF(ok);
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_korvanedb_native", nullptr, 0, nullptr, kSlots, nullptr, nullptr,
    nullptr};

}  // namespace
}  // namespace korvane::py

PyMODINIT_FUNC PyInit__korvanedb_native(void) {
  return PyModuleDef_Init(&korvane::py::kModuleDef);
}
