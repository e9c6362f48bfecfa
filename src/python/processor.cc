/*
 * Exposes the synchronous processor and its parameter context to Python as heap types, and defines
 * the argument helpers declared in processing.h. A call binds its arguments, borrows the object
 * through receive_self, converts the values, calls the sdk layer and turns a failed status into a
 * Python exception. Each Python object owns one C handle and carries a borrow flag: on the
 * processor the calls that may change it borrow it as Mut, while the context methods borrow their
 * own object as Shared. Native processing and session termination run with the interpreter lock
 * released, so the borrow is what keeps other threads out meanwhile. A processor must be
 * initialized, by the constructor's config or by a later call, before it accepts audio.
 */
#include <new>

#include "python/audio.h"
#include "python/errors.h"
#include "python/processing.h"
#include "sdk/energy_vad.h"
#include "sdk/processor.h"

namespace veqpy {

namespace {

// ---- Processor

struct ProcessorObject {
  // The object is the sole owner of `handle` from the end of processor_new until processor_release
  // destroys it.
  PyObject_HEAD
  VeqProcessor* handle;
  // Turns true after a successful initialization and is never set back: a failed reconfiguration
  // leaves it as it was. processor_process reads it to refuse audio before the first
  // configuration.
  bool initialized;
  // Held as Mut for the length of a process call, which also covers the stretch without the
  // interpreter lock. A second thread entering the same object then fails in receive_self instead
  // of racing on the handle.
  BorrowFlag borrow;
};

ProcessorObject* as_processor(PyObject* self) { return reinterpret_cast<ProcessorObject*>(self); }
// Given to g_processor_type below, so that generic code such as receive_self can find the flag
// without knowing this struct's layout.
BorrowFlag* processor_flag(PyObject* self) { return &as_processor(self)->borrow; }

// Runs from processor_dealloc, when no Python reference is left, so no borrow is needed before the
// handle is destroyed.
void processor_release(ProcessorObject* self) {
  if (self->handle != nullptr) {
    // Ending the last telemetry session waits for its final export: other threads run meanwhile.
    GilReleased released;
    veq_processor_destroy(self->handle);
  }
  // Cleared after the destroy, so running the release again would find nothing to do.
  self->handle = nullptr;
}
void processor_dealloc(PyObject* self) { dealloc_object<ProcessorObject>(self, &processor_release); }

constexpr const char* kConfigNames[] = {"config"};
constexpr const char* kAudioNames[] = {"audio"};

// Builds the C processor first and the Python object last. Until `self` takes the handle it is a
// bare pointer without a destructor, so each early return after creation has to destroy it
// explicitly.
PyObject* processor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    ConstructorArgs a;
    if (!extract_constructor_args("Processor.__new__()", args, kwargs, &a)) return nullptr;
    // Set before the processor is created. Bad arguments return above, so they never get this far.
    veq_set_sdk_id(3);
    // The model is borrowed as Shared just for this call. A refused borrow comes back as a failed
    // outcome, and so takes the same path through raise_failure as an error from the core.
    sdk::Outcome<VeqProcessor*> created = create_from_model<VeqProcessor>(
        a.model, [&](const VeqModel* model) { return sdk::processor_create(model, a.otel); });
    if (!created.ok()) return raise_failure(created);
    VeqProcessor* handle = created.value();
    bool initialized = false;
    // `config` is empty both when the argument was omitted and when it was None; the processor is
    // then left for a later initialize() call.
    if (a.config) {
      sdk::Status status = sdk::processor_initialize(handle, a.config->sample_rate, a.config->block_size,
                                                     a.config->variable_block_size);
      if (!status.ok()) {
        // Destroyed before the exception is raised: no Python object exists yet that could free
        // the handle.
        veq_processor_destroy(handle);
        return raise_failure(status);
      }
      initialized = true;
    }
    auto* self = alloc_object<ProcessorObject>(type);
    // A failed allocation has already set the Python error; only the handle is left to clean up.
    if (self == nullptr) {
      veq_processor_destroy(handle);
      return nullptr;
    }
    self->handle = handle;
    self->initialized = initialized;
    // The flag is a C++ object inside memory laid out for Python, so it is constructed in place.
    // This must happen before the object is returned, since the first method call already borrows
    // through it.
    new (&self->borrow) BorrowFlag(0);
    return reinterpret_cast<PyObject*>(self);
  });
}

// Configures the processor, or configures it again, under a Mut borrow. The arguments are bound
// before the borrow is taken, so a wrong argument count is reported first, even while another
// thread is using the object.
PyObject* processor_initialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"Processor.initialize()", kConfigNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    // Declared outside the later steps so that it is released when the lambda returns, after the
    // core call and on the failure paths too.
    Borrow borrow;
    if (!receive_self(self, g_processor_type, borrow, BorrowKind::Mut)) return nullptr;
    AudioConfig config{};
    if (!extract_config(bound[0], &config)) return nullptr;
    ProcessorObject* p = as_processor(self);
    sdk::Status status =
        sdk::processor_initialize(p->handle, config.sample_rate, config.block_size, config.variable_block_size);
    // Returning here skips the assignment below, so a processor that was never configured still
    // counts as uninitialized.
    if (!status.ok()) return raise_failure(status);
    p->initialized = true;
    Py_RETURN_NONE;
  });
}

// Needs only a Shared borrow, but that still conflicts with the Mut borrow of a running process()
// call, so a context is best fetched before streaming starts.
PyObject* processor_get_context(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_processor_type, borrow, BorrowKind::Shared)) return nullptr;
    sdk::Outcome<VeqProcessorContext*> context = sdk::processor_context_create(as_processor(self)->handle);
    if (!context.ok()) return raise_failure(context);
    // The wrapper takes over the handle in success and failure alike, so nothing is left to free
    // here.
    return new_processor_context_object(context.value());
  });
}

// Borrows as Mut, unlike processor_get_context, because creating this context changes the
// processor: inference stays active from then on.
PyObject* processor_get_energy_vad_context(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_processor_type, borrow, BorrowKind::Mut)) return nullptr;
    sdk::Outcome<VeqEnergyVadContext*> context = sdk::energy_vad_context_create(as_processor(self)->handle);
    if (!context.ok()) return raise_failure(context);
    return new_energy_vad_context_object(context.value());
  });
}

// Ends the telemetry session while other Python threads keep running. The Mut borrow outlasts the
// unlocked section, so no other method can enter the processor during the wait.
PyObject* processor_terminate_session(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_processor_type, borrow, BorrowKind::Mut)) return nullptr;
    VeqProcessor* handle = as_processor(self)->handle;
    // A placeholder success value: the status has to be declared outside the inner scope so that
    // it is still there once the interpreter lock is held again.
    sdk::Status status = sdk::Unit{};
    {
      GilReleased released;
      status = sdk::processor_terminate_session(handle);
    }
    // Raising needs the interpreter lock, which the end of the scope above has taken back.
    if (!status.ok()) return raise_failure(status);
    Py_RETURN_NONE;
  });
}

// Copies the input, processes the copy without the interpreter lock and returns it as a new array.
// The call is synchronous for its own thread, while other Python threads can run during the native
// work.
PyObject* processor_process(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"Processor.process()", kAudioNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    Borrow borrow;
    if (!receive_self(self, g_processor_type, borrow, BorrowKind::Mut)) return nullptr;
    // Extracted after the borrow, so a busy processor is reported before a bad array. The argument
    // stays held until the explicit release below.
    AudioArg audio;
    if (!extract_audio(bound[0], "audio", &audio)) return nullptr;
    // The core processes in place; the caller's array is never written.
    std::vector<float> buffer = audio.to_vector();
    // Taken while the lock is held. The unlocked section uses just this pointer, the vector and
    // the status, and touches no Python API.
    ProcessorObject* p = as_processor(self);
    sdk::Status status = sdk::Unit{};
    {
      // Covers the initialization check as well as the core call. Reading the flag without the
      // lock is sound because the Mut borrow keeps initialize() from writing it meanwhile.
      GilReleased released;
      if (!p->initialized) {
        status = sdk::SdkError(sdk::ErrorKind::NotInitialized);
      } else {
        status = sdk::processor_process(p->handle, buffer.data(), buffer.size());
      }
    }
    // Let go after the interpreter lock is back and before the result is built; from here on only
    // the copy in `buffer` matters.
    audio.release();
    if (!status.ok()) return raise_failure(status);
    // The vector is moved into the helper, so it must not be used after this. A failed run
    // returned above and its partly processed samples are dropped.
    return array_from_samples(std::move(buffer));
  });
}

constexpr char kProcessorDoc[] =
    "Processor(model, config=None, otel_config=None)\n--\n\n"
    "High-level wrapper for the Veqsonic audio enhancement processor.\n\n"
    "A safe interface to the underlying C library: the native processor is created from the\n"
    "model and freed automatically when this object is garbage collected.\n\n"
    "Example:\n"
    "    model = veq_sdk.Model.from_file(\"sefra-l-16khz.veqmodel\")\n"
    "    config = veq_sdk.ProcessorConfig.optimal(model)\n"
    "    processor = veq_sdk.Processor(model, config)\n"
    "    enhanced = processor.process(numpy.zeros(config.block_size, dtype=numpy.float32))";

// Functions taking METH_FASTCALL | METH_KEYWORDS have another signature than PyCFunction, so they
// are cast by way of a plain function pointer; the flags tell the interpreter how to call them.
// Flags and signature must stay in step. The "$self" line ending in "--" is what Python turns into
// the text signature.
PyMethodDef kProcessorMethods[] = {
    {"initialize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&processor_initialize)),
     METH_FASTCALL | METH_KEYWORDS,
     "initialize($self, config)\n--\n\n"
     "Configures the processor for specific audio settings.\n\n"
     "Must be called before processing (unless a config was given to the constructor) and may be\n"
     "called again to reconfigure. Allocates memory: do not call from audio processing threads.\n"
     "The lowest delay is reached with the model's optimal sample rate and block size\n"
     "(ProcessorConfig.optimal)."},
    {"get_context", &processor_get_context, METH_NOARGS,
     "get_context($self)\n--\n\n"
     "Creates a ProcessorContext instance.\n\n"
     "The context changes parameters, requests resets and reports the delay from any thread,\n"
     "also while audio is being processed."},
    {"get_energy_vad_context", &processor_get_energy_vad_context, METH_NOARGS,
     "get_energy_vad_context($self)\n--\n\n"
     "Creates a context for energy-based speech detection.\n\n"
     "The detector works on the enhanced signal before output mixing. All contexts of one\n"
     "processor share one detector. Creating a context keeps inference active even when\n"
     "processing is bypassed or the enhancement level is zero, for the processor's whole\n"
     "lifetime, even after every energy VAD context is gone."},
    {"terminate_session", &processor_terminate_session, METH_NOARGS,
     "terminate_session($self)\n--\n\n"
     "Terminates the processor's telemetry session.\n\n"
     "The processor cannot process more audio afterwards: process raises\n"
     "ProcessingNotAllowedError. Destroying the processor also ends the session. The call may\n"
     "block."},
    {"process", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&processor_process)),
     METH_FASTCALL | METH_KEYWORDS, "process($self, audio)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* create_processor_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kProcessorDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&processor_dealloc)},
      {Py_tp_new, reinterpret_cast<void*>(&processor_new)},
      {Py_tp_methods, kProcessorMethods},
      {0, nullptr},
  };
  return make_heap_type("Processor", sizeof(ProcessorObject), 0, slots);
}

// ---- ProcessorContext

struct ProcessorContextObject {
  // Holds the context handle but no reference to the Processor object it came from.
  PyObject_HEAD
  VeqProcessorContext* handle;
  BorrowFlag borrow;
};

ProcessorContextObject* as_context(PyObject* self) { return reinterpret_cast<ProcessorContextObject*>(self); }
BorrowFlag* context_flag(PyObject* self) { return &as_context(self)->borrow; }

// Frees the context handle with the interpreter lock held, unlike processor_release, which
// releases it around its destroy.
void context_release(ProcessorContextObject* self) {
  if (self->handle != nullptr) veq_processor_context_destroy(self->handle);
  self->handle = nullptr;
}
void context_dealloc(PyObject* self) { dealloc_object<ProcessorContextObject>(self, &context_release); }

// Compared with the byte that extract_parameter produces, so it has to match the value of the
// VoiceGain member.
constexpr uint8_t kVoiceGain = 2;
constexpr char kVoiceGainWarning[] = "ProcessorParameter.VoiceGain is deprecated and has no effect";
constexpr char kParameterWarning[] = "parameter() is deprecated, use get_parameter() instead";

constexpr const char* kSetNames[] = {"parameter", "value"};
constexpr const char* kGetNames[] = {"parameter"};

// Works on the context's own borrow flag, not the processor's, so it does not conflict with a
// process() call in another thread.
PyObject* context_reset(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_processor_context_type, borrow, BorrowKind::Shared)) return nullptr;
    sdk::Status status = sdk::processor_context_reset(as_context(self)->handle);
    if (!status.ok()) return raise_failure(status);
    Py_RETURN_NONE;
  });
}

// Converts both arguments before looking at which parameter is meant. VoiceGain with an unusable
// value therefore still raises, whereas VoiceGain with a good value only warns and drops it.
PyObject* context_set_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"ProcessorContext.set_parameter()", kSetNames, 2, 2};
    PyObject* bound[2];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    Borrow borrow;
    if (!receive_self(self, g_processor_context_type, borrow, BorrowKind::Shared)) return nullptr;
    uint8_t parameter = 0;
    double value = 0.0;
    if (!extract_parameter(bound[0], g_processor_parameter_type, &parameter)) return nullptr;
    if (!to_f64(bound[1], "value", &value)) return nullptr;
    if (parameter == kVoiceGain) {
      // False means an exception is pending, for instance when the warning filters turn
      // deprecations into errors.
      if (!warn_deprecated(kVoiceGainWarning)) return nullptr;
      Py_RETURN_NONE;
    }
    // The value narrows from double to float here: 0.1 arrives in the core as the nearest float,
    // which is about 0.100000001. The range is not checked in this function; a refusal comes back
    // through the status.
    sdk::Status status =
        sdk::processor_context_set_parameter(as_context(self)->handle, parameter, static_cast<float>(value));
    if (!status.ok()) return raise_failure(status);
    Py_RETURN_NONE;
  });
}

// The shared body of get_parameter and parameter. VoiceGain never reaches the core.
PyObject* context_read_parameter(PyObject* self, uint8_t parameter) {
  // Expects the caller to hold the context's borrow, as context_get_parameter_impl does. VoiceGain
  // reads as 1.0 whatever was passed to set_parameter before.
  if (parameter == kVoiceGain) {
    if (!warn_deprecated(kVoiceGainWarning)) return nullptr;
    return PyFloat_FromDouble(1.0);
  }
  sdk::Outcome<float> value = sdk::processor_context_get_parameter(as_context(self)->handle, parameter);
  if (!value.ok()) return raise_failure(value);
  return PyFloat_FromDouble(value.value());
}

// `params` supplies the method name for argument errors and `deprecated` adds the extra warning;
// otherwise both public methods behave the same.
PyObject* context_get_parameter_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                     const Params& params, bool deprecated) {
  PyObject* bound[1];
  if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
  Borrow borrow;
  if (!receive_self(self, g_processor_context_type, borrow, BorrowKind::Shared)) return nullptr;
  uint8_t parameter = 0;
  if (!extract_parameter(bound[0], g_processor_parameter_type, &parameter)) return nullptr;
  // Warns only after the argument has proved valid, so a bad call raises without a warning.
  // parameter(VoiceGain) gives two warnings, this one and the one for VoiceGain itself.
  if (deprecated && !warn_deprecated(kParameterWarning)) return nullptr;
  return context_read_parameter(self, parameter);
}

PyObject* context_get_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"ProcessorContext.get_parameter()", kGetNames, 1, 1};
    return context_get_parameter_impl(self, args, nargs, kwnames, params, false);
  });
}

// Keeps its own static Params so that argument errors name parameter() and not get_parameter().
PyObject* context_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"ProcessorContext.parameter()", kGetNames, 1, 1};
    return context_get_parameter_impl(self, args, nargs, kwnames, params, true);
  });
}

PyObject* context_get_audio_delay(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_processor_context_type, borrow, BorrowKind::Shared)) return nullptr;
    sdk::Outcome<size_t> delay = sdk::processor_context_get_audio_delay(as_context(self)->handle);
    if (!delay.ok()) return raise_failure(delay);
    return PyLong_FromSize_t(delay.value());
  });
}

constexpr char kProcessorContextDoc[] =
    "Context for managing processor state and parameters.\n\n"
    "Created via Processor.get_context().";

PyMethodDef kProcessorContextMethods[] = {
    {"reset", &context_reset, METH_NOARGS,
     "reset($self)\n--\n\n"
     "Clears all internal enhancement state and buffers.\n\n"
     "Real-time safe. The audio configuration is kept; the energy VAD is reset as well. The reset\n"
     "takes effect at the start of the next processed block."},
    {"set_parameter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&context_set_parameter)),
     METH_FASTCALL | METH_KEYWORDS,
     "set_parameter($self, parameter, value)\n--\n\n"
     "Modifies a processor parameter.\n\n"
     "May be called from any thread while audio is processed; the value takes effect at the next\n"
     "block. Values range from 0.0 to 1.0 (ParameterOutOfRangeError otherwise). Bypass is on for\n"
     "any value above 0.0."},
    {"get_parameter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&context_get_parameter)),
     METH_FASTCALL | METH_KEYWORDS,
     "get_parameter($self, parameter)\n--\n\n"
     "Retrieves the current value of a parameter.\n\n"
     "Bypass reads 1.0 when on and 0.0 when off."},
    {"parameter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&context_parameter)),
     METH_FASTCALL | METH_KEYWORDS, "parameter($self, parameter)\n--\n\nDeprecated: Use get_parameter instead"},
    {"get_audio_delay", &context_get_audio_delay, METH_NOARGS,
     "get_audio_delay($self)\n--\n\n"
     "Returns the delay applied to the audio in samples for the current audio configuration.\n\n"
     "Before initialization this is the base delay for the model's optimal block size at its\n"
     "native rate; afterwards it is the delay for the configured sample rate and block size,\n"
     "including the extra buffering of a non-optimal block size, in samples at the configured\n"
     "rate."},
    {nullptr, nullptr, 0, nullptr},
};

// Has no Py_tp_new slot, unlike the processor type: instances are made by
// new_processor_context_object around a handle that already exists.
PyTypeObject* create_processor_context_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kProcessorContextDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&context_dealloc)},
      {Py_tp_methods, kProcessorContextMethods},
      {0, nullptr},
  };
  return make_heap_type("ProcessorContext", sizeof(ProcessorContextObject), 0, slots);
}

}  // namespace

// Defined outside the unnamed namespace because processing.h declares both types extern for the
// other binding sources.
LazyType g_processor_type("Processor", &create_processor_type, &processor_flag);
LazyType g_processor_context_type("ProcessorContext", &create_processor_context_type, &context_flag);

PyObject* new_processor_context_object(VeqProcessorContext* handle) {
  // A missing type and a failed allocation both end as a null `self`, so one branch below destroys
  // the handle for both.
  PyTypeObject* type = g_processor_context_type.get_or_panic();
  auto* self = type != nullptr ? alloc_object<ProcessorContextObject>(type) : nullptr;
  if (self == nullptr) {
    veq_processor_context_destroy(handle);
    return nullptr;
  }
  self->handle = handle;
  new (&self->borrow) BorrowFlag(0);
  return reinterpret_cast<PyObject*>(self);
}

// The type check must come first: read_processor_config is reached only for a real
// ProcessorConfig. `out` is meant to be read only when this returns true.
bool extract_config(PyObject* obj, AudioConfig* out) {
  return check_instance(obj, g_processor_config_type, "config") && read_processor_config(obj, out);
}

// `type` selects the enumeration, so the same helper serves several parameter enums. A member of a
// different one is refused by the check before its value is read.
bool extract_parameter(PyObject* obj, LazyType& type, uint8_t* out) {
  return check_instance(obj, type, "parameter") && read_parameter_value(obj, type, out);
}

bool to_f64(PyObject* obj, const char* name, double* out) {
  const double v = PyFloat_AsDouble(obj);
  // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid number, so the pending
  // error decides. An input of -1.0 without an error is stored like any other; a string sets the
  // error and gets the note naming the argument.
  if (v == -1.0 && PyErr_Occurred()) return add_processing_note(name);
  *out = v;
  return true;
}

// On failure `out` may be partly filled, for example with the model set and the config bad, so
// callers must drop it when this returns false.
bool extract_constructor_args(const char* full_name, PyObject* args, PyObject* kwargs, ConstructorArgs* out) {
  static const char* const kNames[] = {"model", "config", "otel_config"};
  // Three names, of which one is required. Not static, unlike the tables in the methods, because
  // `full_name` differs between the calling classes.
  const Params params{full_name, kNames, 3, 1};
  PyObject* bound[3];
  if (!bind_tuple(params, args, kwargs, bound)) return false;
  if (!check_instance(bound[0], g_model_type, "model")) return false;
  // No reference is taken; the pointer is good as long as the caller's argument tuple and
  // dictionary are. create_from_model adds a reference of its own for its call.
  out->model = bound[0];
  // An omitted argument is null and an explicit None is Py_None; both leave the optional empty.
  if (bound[1] != nullptr && bound[1] != Py_None) {
    AudioConfig config{};
    if (!extract_config(bound[1], &config)) return false;
    out->config = config;
  }
  if (bound[2] != nullptr && bound[2] != Py_None) {
    if (!check_instance(bound[2], g_otel_config_type, "otel_config")) return false;
    OtelSettings otel;
    if (!read_otel_config(bound[2], &otel)) return false;
    // Converts the binding's settings struct into the sdk's. The session id is moved, as the local
    // copy is not needed again.
    out->otel = sdk::OtelSettings{otel.enable, std::move(otel.session_id), otel.export_interval_ms};
  }
  return true;
}

}  // namespace veqpy
