// Private functions for the tests, present only in builds with VEQ_PYTHON_TEST_HOOKS.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace veqpy {

// Adds the hooks of the pool, the async bridge and the downloader to the module (not to __all__).
bool add_async_test_hooks(PyObject* module);

}  // namespace veqpy
