/*
 * Exposes the SDK's voice activity detector to Python as two types, Vad and VadContext, each
 * owning one native handle. Methods share one path: bind the arguments, borrow self with
 * receive_self, convert the arguments, call the SDK and turn a failed status into a Python
 * exception. Calls that configure, run or end a Vad borrow it as Mut; get_context and the context
 * methods borrow as Shared. Audio reaches the SDK after a successful initialization, either in the
 * constructor or through initialize(). The slower native calls run with the interpreter lock
 * released, and results become Python objects after it is retaken.
 */
#include <new>

#include "python/audio.h"
#include "python/errors.h"
#include "python/processing.h"
#include "sdk/vad.h"

namespace veqpy {

namespace {

// ---- Vad

struct VadObject {
  // Owns its handle from vad_new until vad_release. The C++ member `borrow` needs explicit
  // construction, which vad_new does in place.
  PyObject_HEAD
  VeqVad* handle;
  // Set by the first successful initialization and not cleared again, not even by
  // terminate_session or a failed reconfiguration.
  bool initialized;
  BorrowFlag borrow;
};

VadObject* as_vad(PyObject* self) { return reinterpret_cast<VadObject*>(self); }
BorrowFlag* vad_flag(PyObject* self) { return &as_vad(self)->borrow; }

// The lock is released just for the destroy call: the guard ends with the if block, so the handle
// is cleared with the lock held again. A null handle is skipped.
void vad_release(VadObject* self) {
  if (self->handle != nullptr) {
    // Ending the last telemetry session waits for its final export: other threads run meanwhile.
    GilReleased released;
    veq_vad_destroy(self->handle);
  }
  self->handle = nullptr;
}
void vad_dealloc(PyObject* self) { dealloc_object<VadObject>(self, &vad_release); }

constexpr const char* kConfigNames[] = {"config"};
constexpr const char* kAudioNames[] = {"audio"};

// Creates the native detector first, configures it if a config was given, and allocates the Python
// object last. A failure on the way therefore leaves no half-built Vad behind, but each exit after
// creation has to destroy the handle itself. Without a config the object is valid, yet process()
// reports NotInitialized until initialize() succeeds.
PyObject* vad_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    ConstructorArgs a;
    if (!extract_constructor_args("Vad.__new__()", args, kwargs, &a)) return nullptr;
    veq_set_sdk_id(3);
    sdk::Outcome<VeqVad*> created =
        create_from_model<VeqVad>(a.model, [&](const VeqModel* model) { return sdk::vad_create(model, a.otel); });
    if (!created.ok()) return raise_failure(created);
    VeqVad* handle = created.value();
    bool initialized = false;
    if (a.config) {
      sdk::Status status =
          sdk::vad_initialize(handle, a.config->sample_rate, a.config->block_size, a.config->variable_block_size);
      if (!status.ok()) {
        // No Python object owns the handle yet, so dropping out without this call would leak it.
        veq_vad_destroy(handle);
        return raise_failure(status);
      }
      initialized = true;
    }
    auto* self = alloc_object<VadObject>(type);
    if (self == nullptr) {
      veq_vad_destroy(handle);
      return nullptr;
    }
    self->handle = handle;
    self->initialized = initialized;
    // Placement new starts the flag's lifetime in the allocated object; 0 means no borrow is
    // outstanding.
    new (&self->borrow) BorrowFlag(0);
    return reinterpret_cast<PyObject*>(self);
  });
}

// Errors surface in a fixed order: argument binding, then the borrow of self, then the config. The
// interpreter lock stays held during the SDK call.
PyObject* vad_initialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"Vad.initialize()", kConfigNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    Borrow borrow;
    if (!receive_self(self, g_vad_type, borrow, BorrowKind::Mut)) return nullptr;
    AudioConfig config{};
    if (!extract_config(bound[0], &config)) return nullptr;
    VadObject* v = as_vad(self);
    sdk::Status status =
        sdk::vad_initialize(v->handle, config.sample_rate, config.block_size, config.variable_block_size);
    if (!status.ok()) return raise_failure(status);
    // Reached on success alone, so a failed first attempt leaves process() refusing audio, while a
    // failed later one leaves the flag as it was.
    v->initialized = true;
    Py_RETURN_NONE;
  });
}

PyObject* vad_get_context(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_vad_type, borrow, BorrowKind::Shared)) return nullptr;
    sdk::Outcome<VeqVadContext*> context = sdk::vad_context_create(as_vad(self)->handle);
    if (!context.ok()) return raise_failure(context);
    // Hands over ownership of the native context; new_vad_context_object destroys it if no Python
    // object can be made.
    return new_vad_context_object(context.value());
  });
}

// Leaves `initialized` set, so a later process() passes the flag check and any refusal comes from
// sdk::vad_process.
PyObject* vad_terminate_session(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_vad_type, borrow, BorrowKind::Mut)) return nullptr;
    VeqVad* handle = as_vad(self)->handle;
    // A placeholder success value: the status must outlive the inner block, because raising an
    // exception needs the interpreter lock back.
    sdk::Status status = sdk::Unit{};
    {
      GilReleased released;
      status = sdk::vad_terminate_session(handle);
    }
    if (!status.ok()) return raise_failure(status);
    Py_RETURN_NONE;
  });
}

// Holds the Mut borrow for the whole call, including the stretch without the interpreter lock.
// That borrow, not the lock, is what guards the Vad against a concurrent initialize() or process()
// from another Python thread.
PyObject* vad_process(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"Vad.process()", kAudioNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    Borrow borrow;
    if (!receive_self(self, g_vad_type, borrow, BorrowKind::Mut)) return nullptr;
    AudioArg audio;
    if (!extract_audio(bound[0], "audio", &audio)) return nullptr;
    VadObject* v = as_vad(self);
    sdk::Status status = sdk::Unit{};
    {
      GilReleased released;
      // The core only reads the samples: contiguous input is passed in place, any other stride
      // is gathered into logical order first.
      std::vector<float> copy;
      // With six stored floats and a stride of two, the vector receives items 0, 2 and 4 and
      // size() is 3. The vector is declared in the same block as the SDK call so that `samples`
      // stays valid through it.
      if (!audio.contiguous()) copy = audio.to_vector();
      const float* samples = audio.contiguous() ? audio.data() : copy.data();
      // Checked here rather than left to the SDK, so an unconfigured Vad gives the NotInitialized
      // error without the core being called.
      if (!v->initialized) {
        status = sdk::SdkError(sdk::ErrorKind::NotInitialized);
      } else {
        status = sdk::vad_process(v->handle, samples, audio.size());
      }
    }
    // Placed after the block so the audio is given up with the interpreter lock held, whether or
    // not processing succeeded.
    audio.release();
    if (!status.ok()) return raise_failure(status);
    Py_RETURN_NONE;
  });
}

// CPython splits the text at the "--" line: the part before it becomes __text_signature__, the
// rest __doc__. The signature must start with the type's name to be recognized.
constexpr char kVadDoc[] =
    "Vad(model, config=None, otel_config=None)\n--\n\n"
    "Voice activity detector backed by a dedicated VAD model.\n\n"
    "Feed mono audio blocks to process() and read the predictions through a VadContext from\n"
    "get_context(). The audio is never modified.\n\n"
    "When enhancement and VAD run together, give the VAD the unprocessed input block, not the\n"
    "enhanced output: both run on the same block rather than one after the other.\n\n"
    "Example:\n"
    "    model = veq_sdk.Model.from_file(\"tolva-l-16khz.veqmodel\")\n"
    "    config = veq_sdk.ProcessorConfig.optimal(model)\n"
    "    vad = veq_sdk.Vad(model, config)\n"
    "    context = vad.get_context()\n"
    "    vad.process(block)\n"
    "    speech = context.is_speech_detected()";

// The flags tell CPython which signature to call, so they must match the real function.
// Keyword-taking functions differ from PyCFunction, hence the cast through void (*)(), which
// avoids a compiler warning about mismatched function types. Method descriptors point into this
// table, so it must be static; the null entry ends it.
PyMethodDef kVadMethods[] = {
    {"initialize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&vad_initialize)),
     METH_FASTCALL | METH_KEYWORDS,
     "initialize($self, config)\n--\n\n"
     "Configures the VAD for a sample rate and block size.\n\n"
     "Allocates memory and is not real-time safe. ProcessorConfig.optimal() gives the most\n"
     "frequent prediction updates."},
    {"get_context", &vad_get_context, METH_NOARGS,
     "get_context($self)\n--\n\n"
     "Returns a context for reading predictions and controlling the VAD.\n\n"
     "Predictions lag the input by get_prediction_delay() samples and stop updating when the Vad\n"
     "is no longer processed."},
    {"terminate_session", &vad_terminate_session, METH_NOARGS,
     "terminate_session($self)\n--\n\n"
     "Terminates the VAD's telemetry session.\n\n"
     "No further audio can be processed afterwards (process raises ProcessingNotAllowedError).\n"
     "Destroying the VAD also ends the session. The call may block."},
    {"process", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&vad_process)),
     METH_FASTCALL | METH_KEYWORDS, "process($self, audio)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* create_vad_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kVadDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&vad_dealloc)},
      {Py_tp_new, reinterpret_cast<void*>(&vad_new)},
      {Py_tp_methods, kVadMethods},
      {0, nullptr},
  };
  return make_heap_type("Vad", sizeof(VadObject), 0, slots);
}

// ---- VadContext

struct VadContextObject {
  // Holds a native context but no reference to the Vad object it came from, so keeping a context
  // does not keep that Vad object alive.
  PyObject_HEAD
  VeqVadContext* handle;
  BorrowFlag borrow;
};

VadContextObject* as_context(PyObject* self) { return reinterpret_cast<VadContextObject*>(self); }
BorrowFlag* context_flag(PyObject* self) { return &as_context(self)->borrow; }

// Unlike vad_release, this destroys the handle with the interpreter lock held.
void context_release(VadContextObject* self) {
  if (self->handle != nullptr) veq_vad_context_destroy(self->handle);
  self->handle = nullptr;
}
void context_dealloc(PyObject* self) { dealloc_object<VadContextObject>(self, &context_release); }

constexpr const char* kSetNames[] = {"parameter", "value"};
constexpr const char* kGetNames[] = {"parameter"};
constexpr char kParameterWarning[] = "parameter() is deprecated, use get_parameter() instead";

// Receives self under a shared borrow and runs `read` on the context handle.
template <class Read>
PyObject* context_read(PyObject* self, Read&& read) {
  // `read` runs while the borrow is still in scope and must return a new reference, or null with a
  // Python error set. Being shared, the borrow does not shut out other context calls.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_vad_context_type, borrow, BorrowKind::Shared)) return nullptr;
    return read(as_context(self)->handle);
  });
}

PyObject* context_is_speech_detected(PyObject* self, PyObject*) {
  return context_read(self, [](VeqVadContext* h) -> PyObject* {
    sdk::Outcome<bool> detected = sdk::vad_context_is_speech_detected(h);
    if (!detected.ok()) return raise_failure(detected);
    return PyBool_FromLong(detected.value());
  });
}

PyObject* context_raw_vad_probability(PyObject* self, PyObject*) {
  return context_read(self, [](VeqVadContext* h) -> PyObject* {
    sdk::Outcome<float> probability = sdk::vad_context_get_raw_vad_probability(h);
    if (!probability.ok()) return raise_failure(probability);
    // The float is widened to a double exactly, so Python shows its single-precision rounding: a
    // stored 0.1 prints as 0.10000000149011612.
    return PyFloat_FromDouble(probability.value());
  });
}

PyObject* context_get_prediction_delay(PyObject* self, PyObject*) {
  return context_read(self, [](VeqVadContext* h) -> PyObject* {
    sdk::Outcome<size_t> delay = sdk::vad_context_get_prediction_delay(h);
    if (!delay.ok()) return raise_failure(delay);
    return PyLong_FromSize_t(delay.value());
  });
}

// Changes the detector although it goes through context_read: the shared borrow protects the
// Python object, and ordering against running audio is left to the SDK.
PyObject* context_reset(PyObject* self, PyObject*) {
  return context_read(self, [](VeqVadContext* h) -> PyObject* {
    sdk::Status status = sdk::vad_context_reset(h);
    if (!status.ok()) return raise_failure(status);
    Py_RETURN_NONE;
  });
}

PyObject* context_set_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"VadContext.set_parameter()", kSetNames, 2, 2};
    PyObject* bound[2];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    Borrow borrow;
    if (!receive_self(self, g_vad_context_type, borrow, BorrowKind::Shared)) return nullptr;
    uint8_t parameter = 0;
    double value = 0.0;
    // The parameter is converted before the value, so when both are bad the caller sees the error
    // about the parameter.
    if (!extract_parameter(bound[0], g_vad_parameter_type, &parameter)) return nullptr;
    if (!to_f64(bound[1], "value", &value)) return nullptr;
    sdk::Status status =
        sdk::vad_context_set_parameter(as_context(self)->handle, parameter, static_cast<float>(value));
    if (!status.ok()) return raise_failure(status);
    Py_RETURN_NONE;
  });
}

// Common body of get_parameter() and the deprecated parameter(). Each passes its own Params, so
// binding errors name the method that was called. It has no guarded wrapper itself, so callers
// must provide one.
PyObject* context_get_parameter_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                     const Params& params, bool deprecated) {
  PyObject* bound[1];
  if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
  Borrow borrow;
  if (!receive_self(self, g_vad_context_type, borrow, BorrowKind::Shared)) return nullptr;
  uint8_t parameter = 0;
  if (!extract_parameter(bound[0], g_vad_parameter_type, &parameter)) return nullptr;
  // Warns after the arguments have proved valid and before the value is read. When a warnings
  // filter turns the warning into an exception, the call ends here with that exception.
  if (deprecated && !warn_deprecated(kParameterWarning)) return nullptr;
  sdk::Outcome<float> value = sdk::vad_context_get_parameter(as_context(self)->handle, parameter);
  if (!value.ok()) return raise_failure(value);
  return PyFloat_FromDouble(value.value());
}

PyObject* context_get_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"VadContext.get_parameter()", kGetNames, 1, 1};
    return context_get_parameter_impl(self, args, nargs, kwnames, params, false);
  });
}

PyObject* context_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"VadContext.parameter()", kGetNames, 1, 1};
    return context_get_parameter_impl(self, args, nargs, kwnames, params, true);
  });
}

constexpr char kVadContextDoc[] =
    "Thread-safe context for a Vad.\n\n"
    "Contexts created by the same Vad reference the same detector. They can be used from any\n"
    "thread while audio is being processed elsewhere.";

// Same rules as kVadMethods: flags must match signatures, and the null entry ends the table.
PyMethodDef kVadContextMethods[] = {
    {"is_speech_detected", &context_is_speech_detected, METH_NOARGS,
     "is_speech_detected($self)\n--\n\n"
     "Returns the post-processed VAD prediction.\n\n"
     "The prediction lags the input by get_prediction_delay() samples; speech hold and minimum\n"
     "speech duration shape it on top of that."},
    {"raw_vad_probability", &context_raw_vad_probability, METH_NOARGS,
     "raw_vad_probability($self)\n--\n\n"
     "Returns the VAD model's raw speech probability without SDK post-processing."},
    {"set_parameter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&context_set_parameter)),
     METH_FASTCALL | METH_KEYWORDS,
     "set_parameter($self, parameter, value)\n--\n\n"
     "Modifies a VAD parameter.\n\n"
     "Sensitivity and MinimumSpeechDuration (seconds) range from 0.0 to 1.0, SpeechHoldDuration\n"
     "(seconds) from 0.0 to the detector's maximum hold; other values raise\n"
     "ParameterOutOfRangeError. The value takes effect at the next processed block."},
    {"get_parameter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&context_get_parameter)),
     METH_FASTCALL | METH_KEYWORDS,
     "get_parameter($self, parameter)\n--\n\n"
     "Retrieves the current value of a VAD parameter."},
    {"parameter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&context_parameter)),
     METH_FASTCALL | METH_KEYWORDS, "parameter($self, parameter)\n--\n\nDeprecated: Use get_parameter instead."},
    {"get_prediction_delay", &context_get_prediction_delay, METH_NOARGS,
     "get_prediction_delay($self)\n--\n\n"
     "Returns the total VAD prediction delay in samples.\n\n"
     "It covers input re-blocking, model processing and buffering for the current configuration;\n"
     "it is not applied to any audio."},
    {"reset", &context_reset, METH_NOARGS,
     "reset($self)\n--\n\n"
     "Clears the VAD's internal state and published predictions.\n\n"
     "The VAD stays initialized; right afterwards is_speech_detected() is False and\n"
     "raw_vad_probability() is 0.0."},
    {nullptr, nullptr, 0, nullptr},
};

// Lists no Py_tp_new, as a context needs a native handle that Python code cannot supply;
// new_vad_context_object fills it in.
PyTypeObject* create_vad_context_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kVadContextDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&context_dealloc)},
      {Py_tp_methods, kVadContextMethods},
      {0, nullptr},
  };
  return make_heap_type("VadContext", sizeof(VadContextObject), 0, slots);
}

}  // namespace

// Each type object is built from its create function, and the last argument finds the BorrowFlag
// in that type's own layout, which lets receive_self work for both types.
LazyType g_vad_type("Vad", &create_vad_type, &vad_flag);
LazyType g_vad_context_type("VadContext", &create_vad_context_type, &context_flag);

// Takes ownership of `handle` in every case: on success the new object owns it, on failure it is
// destroyed here. Callers must not use or free it afterwards.
PyObject* new_vad_context_object(VeqVadContext* handle) {
  PyTypeObject* type = g_vad_context_type.get_or_panic();
  auto* self = type != nullptr ? alloc_object<VadContextObject>(type) : nullptr;
  // Covers both a type that could not be built and a failed allocation, since a null type leaves
  // self null.
  if (self == nullptr) {
    veq_vad_context_destroy(handle);
    return nullptr;
  }
  self->handle = handle;
  new (&self->borrow) BorrowFlag(0);
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace veqpy
