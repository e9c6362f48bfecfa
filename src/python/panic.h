// The module's panic exception: a broken internal invariant, derived from BaseException and not
// exported.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace veqpy {

extern const char kGenericPanic[];
PyObject* panic_exception_type();
// Sets the panic exception with `text` as its only argument; returns nullptr.
PyObject* raise_panic(const std::string& text);

}  // namespace veqpy
