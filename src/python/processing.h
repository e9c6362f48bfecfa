// The processor, VAD and context classes, and what the async classes share with them.
#pragma once

#include <optional>

#include "capi/veq.h"
#include "python/classes.h"
#include "sdk/processor.h"

namespace veqpy {

extern LazyType g_processor_type;
extern LazyType g_processor_context_type;
extern LazyType g_energy_vad_context_type;
extern LazyType g_vad_type;
extern LazyType g_vad_context_type;

// Wrap an existing context handle in a new Python object. If the object cannot be created the
// handle is destroyed and nullptr returned with the error set.
PyObject* new_processor_context_object(VeqProcessorContext* handle);
PyObject* new_energy_vad_context_object(VeqEnergyVadContext* handle);
PyObject* new_vad_context_object(VeqVadContext* handle);

// The converted arguments of a processor or VAD constructor.
struct ConstructorArgs {
  PyObject* model = nullptr;  // borrowed from the argument vector
  std::optional<AudioConfig> config;
  std::optional<sdk::OtelSettings> otel;
};

// Binds and converts (model, config=None, otel_config=None) in that order; the first failure
// is raised. `full_name` is "<Class>.__new__()".
bool extract_constructor_args(const char* full_name, PyObject* args, PyObject* kwargs, ConstructorArgs* out);

// Argument extraction of the processing classes; each raises with the note naming the argument.
bool extract_config(PyObject* obj, AudioConfig* out);  // a ProcessorConfig, as "config"
// An enumeration member of `type` (never a plain int), as "parameter".
bool extract_parameter(PyObject* obj, LazyType& type, uint8_t* out);
// Anything Python's float conversion accepts.
bool to_f64(PyObject* obj, const char* name, double* out);

// Runs `create` (model handle) -> Outcome<Handle*> under a shared borrow of the Model and a
// reference held for the call. A Model is never mutably borrowed; were it, that is a broken
// invariant.
template <class Handle, class Create>
sdk::Outcome<Handle*> create_from_model(PyObject* model, Create&& create) {
  Py_INCREF(model);
  Borrow borrow;
  if (!borrow.acquire(*g_model_type.flag_of(model), BorrowKind::Shared)) {
    PyErr_Clear();
    Py_DECREF(model);
    return sdk::Panic{"Already mutably borrowed"};
  }
  sdk::Outcome<Handle*> created = create(model_handle(model));
  borrow.release();
  Py_DECREF(model);
  return created;
}

}  // namespace veqpy
