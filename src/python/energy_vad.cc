/*
 * Wraps a native energy VAD context handle in a Python object and exposes its operations as
 * methods. A handle enters through new_energy_vad_context_object, which takes ownership of it in
 * every outcome, and leaves when deallocation destroys it. In between, the methods share one path:
 * bind the arguments if there are any, borrow self, convert the arguments, call the SDK with the
 * stored handle, then turn a failed result into a Python exception or a good one into a Python
 * object. None of them changes the wrapper's own fields; the state they read or alter lives behind
 * the handle.
 */
#include <new>

#include "python/errors.h"
#include "python/processing.h"
#include "sdk/energy_vad.h"

namespace veqpy {

namespace {

// PyObject_HEAD has to come first: as_context relies on a PyObject pointer and a pointer to this
// struct being the same address. The object owns handle and destroys it on release. borrow is
// built by placement new in new_energy_vad_context_object, since no C++ constructor runs for this
// struct.
struct EnergyVadContextObject {
  PyObject_HEAD
  VeqEnergyVadContext* handle;
  BorrowFlag borrow;
};

// The cast checks nothing, so the methods below use it only after receive_self has accepted self
// for the context type.
EnergyVadContextObject* as_context(PyObject* self) { return reinterpret_cast<EnergyVadContextObject*>(self); }
BorrowFlag* context_flag(PyObject* self) { return &as_context(self)->borrow; }

// Clearing the pointer makes a second release do nothing, and the null test lets an object without
// a handle be released too.
void context_release(EnergyVadContextObject* self) {
  if (self->handle != nullptr) veq_energy_vad_context_destroy(self->handle);
  self->handle = nullptr;
}
void context_dealloc(PyObject* self) { dealloc_object<EnergyVadContextObject>(self, &context_release); }

// The order of the names fixes the slots of bound in the methods below: "parameter" is bound[0]
// and "value" is bound[1].
constexpr const char* kSetNames[] = {"parameter", "value"};
constexpr const char* kGetNames[] = {"parameter"};

PyObject* is_speech_detected(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // Declared at the top of the lambda so that it stays alive through the SDK call and the
    // conversion of the result.
    Borrow borrow;
    if (!receive_self(self, g_energy_vad_context_type, borrow, BorrowKind::Shared)) return nullptr;
    sdk::Outcome<bool> detected = sdk::energy_vad_context_is_speech_detected(as_context(self)->handle);
    if (!detected.ok()) return raise_failure(detected);
    return PyBool_FromLong(detected.value());
  });
}

// Arguments are bound before self is borrowed and converted afterwards. Each failure returns
// before the SDK call, so a bad argument leaves the detector's parameter as it was.
PyObject* set_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"EnergyVadContext.set_parameter()", kSetNames, 2, 2};
    // The size must match the number of names in params.
    PyObject* bound[2];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    Borrow borrow;
    // A shared borrow is enough even for a setter, because the Python object's own fields are only
    // read here.
    if (!receive_self(self, g_energy_vad_context_type, borrow, BorrowKind::Shared)) return nullptr;
    uint8_t parameter = 0;
    double value = 0.0;
    if (!extract_parameter(bound[0], g_vad_parameter_type, &parameter)) return nullptr;
    if (!to_f64(bound[1], "value", &value)) return nullptr;
    // The SDK takes a float, so the Python double is rounded to single precision: 6.0 is kept
    // exactly, while 0.1 becomes about 0.10000000149. The range is not tested here; a value the
    // SDK rejects comes back as a failed status and is raised below.
    sdk::Status status =
        sdk::energy_vad_context_set_parameter(as_context(self)->handle, parameter, static_cast<float>(value));
    if (!status.ok()) return raise_failure(status);
    Py_RETURN_NONE;
  });
}

PyObject* get_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"EnergyVadContext.get_parameter()", kGetNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    Borrow borrow;
    if (!receive_self(self, g_energy_vad_context_type, borrow, BorrowKind::Shared)) return nullptr;
    uint8_t parameter = 0;
    if (!extract_parameter(bound[0], g_vad_parameter_type, &parameter)) return nullptr;
    sdk::Outcome<float> value = sdk::energy_vad_context_get_parameter(as_context(self)->handle, parameter);
    if (!value.ok()) return raise_failure(value);
    // Widening float to double loses nothing, so single-precision rounding becomes visible in
    // Python: the float nearest to 0.1 reads as 0.10000000149011612.
    return PyFloat_FromDouble(value.value());
  });
}

PyObject* get_prediction_delay(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_energy_vad_context_type, borrow, BorrowKind::Shared)) return nullptr;
    sdk::Outcome<size_t> delay = sdk::energy_vad_context_get_prediction_delay(as_context(self)->handle);
    if (!delay.ok()) return raise_failure(delay);
    return PyLong_FromSize_t(delay.value());
  });
}

PyObject* reset(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_energy_vad_context_type, borrow, BorrowKind::Shared)) return nullptr;
    sdk::Status status = sdk::energy_vad_context_reset(as_context(self)->handle);
    if (!status.ok()) return raise_failure(status);
    Py_RETURN_NONE;
  });
}

constexpr char kEnergyVadContextDoc[] =
    "Context for an enhancement processor's energy-based voice activity detector.\n\n"
    "Created with Processor.get_energy_vad_context() or ProcessorAsync.get_energy_vad_context().\n\n"
    "Detection uses the enhanced signal before output mixing; no separate VAD model is needed.\n"
    "Creating a context keeps inference active even when processing is bypassed or the\n"
    "enhancement level is zero, until the processor is destroyed.\n\n"
    "All contexts of one processor share one detector and can be used from any thread. A context\n"
    "stays usable after its processor is destroyed but receives no new predictions; destroying a\n"
    "context neither destroys the processor nor disables detection.\n\n"
    "Example:\n"
    "    vad = processor.get_energy_vad_context()\n"
    "    vad.set_parameter(veq_sdk.VadParameter.Sensitivity, 6.0)\n"
    "    enhanced = processor.process(block)\n"
    "    if vad.is_speech_detected():\n"
    "        ...";

// The type's method descriptors keep pointers into this table, so it needs static storage. CPython
// takes the text before "--" in each doc string as the method's signature, so that layout has to
// be kept. The METH flags tell CPython how to call each function, which is why the fastcall
// functions can be cast to PyCFunction; flags and parameter lists must change together. The null
// entry ends the table.
PyMethodDef kMethods[] = {
    {"is_speech_detected", &is_speech_detected, METH_NOARGS,
     "is_speech_detected($self)\n--\n\n"
     "Returns the current speech prediction.\n\n"
     "False before any audio is processed and right after reset(). The prediction lags the input\n"
     "by get_prediction_delay() samples."},
    {"set_parameter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&set_parameter)),
     METH_FASTCALL | METH_KEYWORDS,
     "set_parameter($self, parameter, value)\n--\n\n"
     "Sets an energy VAD parameter.\n\n"
     "Sensitivity ranges from 1.0 to 15.0, MinimumSpeechDuration from 0.0 to 1.0 seconds and\n"
     "SpeechHoldDuration from 0.0 to the detector's maximum hold; other values raise\n"
     "ParameterOutOfRangeError."},
    {"get_parameter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&get_parameter)),
     METH_FASTCALL | METH_KEYWORDS,
     "get_parameter($self, parameter)\n--\n\n"
     "Returns an energy VAD parameter's current value."},
    {"get_prediction_delay", &get_prediction_delay, METH_NOARGS,
     "get_prediction_delay($self)\n--\n\n"
     "Returns the prediction delay in samples for the current audio configuration.\n\n"
     "It equals the processor's audio delay."},
    {"reset", &reset, METH_NOARGS,
     "reset($self)\n--\n\n"
     "Clears the energy VAD's state and prediction.\n\n"
     "The parameters are kept and the processor is not reset."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* create_energy_vad_context_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kEnergyVadContextDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&context_dealloc)},
      {Py_tp_methods, kMethods},
      {0, nullptr},
  };
  return make_heap_type("EnergyVadContext", sizeof(EnergyVadContextObject), 0, slots);
}

}  // namespace

// Defined outside the unnamed namespace so that other translation units can refer to the type. It
// ties together the name, the function that creates the type and the accessor for an instance's
// borrow flag.
LazyType g_energy_vad_context_type("EnergyVadContext", &create_energy_vad_context_type, &context_flag);

// Takes ownership of handle in both outcomes, so a caller must not destroy it after a null return.
PyObject* new_energy_vad_context_object(VeqEnergyVadContext* handle) {
  PyTypeObject* type = g_energy_vad_context_type.get_or_panic();
  // A null type skips the allocation, so both failures meet in the one cleanup branch below.
  auto* self = type != nullptr ? alloc_object<EnergyVadContextObject>(type) : nullptr;
  if (self == nullptr) {
    // No object exists yet whose deallocation could destroy the handle, so it would leak without
    // this call.
    veq_energy_vad_context_destroy(handle);
    return nullptr;
  }
  self->handle = handle;
  new (&self->borrow) BorrowFlag(0);
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace veqpy
