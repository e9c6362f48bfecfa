/*
 * Provides the module's panic exception type through a OnceObject and raises it with a given text.
 * Bytes that are not valid UTF-8 are replaced, so odd text still gives a message. If the type or
 * the message cannot be made, the process is ended, as no exception could report the panic.
 */
#include "python/panic.h"

#include "python/gil.h"

namespace veqpy {

const char kGenericPanic[] = "native code panicked: the operation was stopped at a broken internal invariant";

namespace {

PyObject* create_panic_type() {
  return PyErr_NewExceptionWithDoc("veq_sdk.PanicException",
                                   "Raised when native code of veq_sdk meets a broken internal invariant.\n\n"
                                   "Derives from BaseException, so `except Exception` does not catch it.",
                                   PyExc_BaseException, nullptr);
}

OnceObject g_panic_type(&create_panic_type);

}  // namespace

PyObject* panic_exception_type() { return g_panic_type.get(); }

PyObject* raise_panic(const std::string& text) {
  PyObject* type = panic_exception_type();
  PyObject* message =
      type != nullptr ? PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace") : nullptr;
  if (message == nullptr) Py_FatalError("uncaught panic at ffi boundary");
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  return nullptr;
}

}  // namespace veqpy
