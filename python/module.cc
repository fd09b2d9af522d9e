// Module initialisation for _korvanedb_native.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static struct PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_korvanedb_native", "korvanedb native engine", -1,
    nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__korvanedb_native(void) { return PyModule_Create(&kModuleDef); }
