/*
 * Exposes a voice activity detector to Python as a type whose initialize, process and terminate
 * methods return awaitables. Each of these binds its arguments, takes a shared borrow of the
 * object and hands the shared state to an operation, whose outcome a small converter later turns
 * into None or a raised error. The C VAD lives in that shared state and not in the Python object,
 * so an operation may outlast the object that started it. Construction with a config and
 * get_context block the calling thread until they have a result.
 */
#include <new>

#include "python/async_handles.h"
#include "python/audio.h"
#include "python/errors.h"
#include "python/processing.h"
#include "sdk/vad.h"

namespace veqpy {

namespace {

// PyObject_HEAD must stay first: the casts between PyObject* and this type rely on both having the
// same address. The two fields below it are C++ objects in memory that Python allocates, so
// vad_async_new constructs them by placement new.
struct VadAsyncObject {
  PyObject_HEAD
  VadAsyncShared shared;
  BorrowFlag borrow;
};

VadAsyncObject* as_vad_async(PyObject* self) { return reinterpret_cast<VadAsyncObject*>(self); }
BorrowFlag* vad_async_flag(PyObject* self) { return &as_vad_async(self)->borrow; }

// The C VAD goes with the last reference, which may be held by an operation still in flight.
// Ending the last telemetry session waits for its final export: other threads run meanwhile.
void vad_async_release(VadAsyncObject* self) {
  GilReleased released;
  // Called by hand to match the placement new in vad_async_new. It runs inside the scope of
  // `released`, so no Python object may be touched here.
  self->shared.~VadAsyncShared();
}
void vad_async_dealloc(PyObject* self) { dealloc_object<VadAsyncObject>(self, &vad_async_release); }

constexpr const char* kConfigNames[] = {"config"};
constexpr const char* kAudioNames[] = {"audio"};

// Converter for operations that yield no value, used by initialize_async and
// terminate_session_async.
PyObject* resolve_none(sdk::Outcome<sdk::Unit>&& outcome) {
  if (!outcome.ok()) return raise_operation_failure(outcome);
  Py_RETURN_NONE;
}

PyObject* vad_async_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    ConstructorArgs a;
    if (!extract_constructor_args("VadAsync.__new__()", args, kwargs, &a)) return nullptr;
    veq_set_sdk_id(3);
    sdk::Outcome<VeqVad*> created =
        create_from_model<VeqVad>(a.model, [&](const VeqModel* model) { return sdk::vad_create(model, a.otel); });
    if (!created.ok()) return raise_failure(created);
    // From here the cell owns the C VAD; dropping `shared` destroys it.
    VadAsyncShared shared = make_async_shared(VadState(created.value()));
    // Without a config nothing is initialized here, and initialize_async can do it later.
    if (a.config) {
      std::optional<sdk::Status> status = run_blocking(initialize_operation<VadApi>(
          shared, a.config->sample_rate, a.config->block_size, a.config->variable_block_size));
      // An empty optional carries no status to report, so returning nullptr relies on a Python
      // exception being set already. A failed status, by contrast, still has to be raised.
      if (!status) return nullptr;
      if (!status->ok()) return raise_failure(*status);
    }
    // Allocated last, so that each failure above only drops the local `shared` and
    // vad_async_dealloc never meets an object whose fields were not constructed.
    auto* self = alloc_object<VadAsyncObject>(type);
    if (self == nullptr) return nullptr;
    // The memory holds no live VadAsyncShared yet, so it is constructed in place; plain assignment
    // would act on an object that does not exist.
    new (&self->shared) VadAsyncShared(std::move(shared));
    new (&self->borrow) BorrowFlag(0);
    return reinterpret_cast<PyObject*>(self);
  });
}

PyObject* vad_async_initialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"VadAsync.initialize_async()", kConfigNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    Borrow borrow;
    // Must succeed before as_vad_async(self) is used below. `borrow` lives until the lambda
    // returns, so it covers the reading of `shared` but not the operation's later run. All four
    // methods ask for a shared borrow.
    if (!receive_self(self, g_vad_async_type, borrow, BorrowKind::Shared)) return nullptr;
    AudioConfig config{};
    // The settings are read into a local struct while the call runs; the operation gets three
    // plain values and never the Python config object.
    if (!extract_config(bound[0], &config)) return nullptr;
    return to_awaitable<sdk::Unit>(initialize_operation<VadApi>(as_vad_async(self)->shared, config.sample_rate,
                                                                config.block_size, config.variable_block_size),
                                   &resolve_none);
  });
}

PyObject* vad_async_process(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"VadAsync.process_async()", kAudioNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    Borrow borrow;
    if (!receive_self(self, g_vad_async_type, borrow, BorrowKind::Shared)) return nullptr;
    AudioArg audio;
    if (!extract_audio(bound[0], "audio", &audio)) return nullptr;
    // Always an owned copy, even of contiguous input: the samples are read later on a pool thread.
    SampleBuffer buffer = audio.to_vector();
    // The copy is complete, so the caller's audio is let go before the operation is created.
    audio.release();
    return to_awaitable<SampleBuffer>(process_operation<VadApi>(as_vad_async(self)->shared, std::move(buffer)),
                                      [](sdk::Outcome<SampleBuffer>&& outcome) -> PyObject* {
                                        // The outcome carries a SampleBuffer, which is why
                                        // resolve_none does not fit. On success the buffer is
                                        // dropped and the awaitable gives None; predictions are
                                        // read through the object from get_context.
                                        if (!outcome.ok()) return raise_operation_failure(outcome);
                                        Py_RETURN_NONE;
                                      });
  });
}

// The unnamed second parameter is there because METH_NOARGS functions are still called with two
// arguments, the second one null.
PyObject* vad_async_terminate_session(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_vad_async_type, borrow, BorrowKind::Shared)) return nullptr;
    return to_awaitable<sdk::Unit>(terminate_session_operation<VadApi>(as_vad_async(self)->shared), &resolve_none);
  });
}

PyObject* vad_async_get_context(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_vad_async_type, borrow, BorrowKind::Shared)) return nullptr;
    // Waits, holding the interpreter lock, until no job of the VAD runs.
    std::optional<sdk::Outcome<VeqVadContext*>> context = run_blocking_locked(
        as_vad_async(self)->shared, [](VadState& state) { return sdk::vad_context_create(state.handle()); });
    // Two layers of failure: an empty optional means no outcome was obtained and an exception must
    // already be set, while an outcome that is not ok holds an SDK error still to be raised.
    if (!context) return nullptr;
    if (!context->ok()) return raise_failure(*context);
    return new_vad_context_object(context->value());
  });
}

// CPython takes the text before the "--" line as the signature shown by introspection, so the type
// name, the parentheses and the blank line after the dashes must keep this form. The method docs
// below follow the same rule.
constexpr char kVadAsyncDoc[] =
    "VadAsync(model, config=None, otel_config=None)\n--\n\n"
    "Async voice activity detector backed by a dedicated VAD model.\n\n"
    "Processing runs on the SDK's background thread pool and does not block the event loop.\n\n"
    "When enhancement and VAD run together, feed the VAD the unprocessed input audio, not the\n"
    "enhanced output of ProcessorAsync.process_async.";

// The flags tell the interpreter which signature to call, so they must match each function. The
// METH_FASTCALL functions take four parameters, hence the cast to PyCFunction by way of void
// (*)(). The table has static lifetime because the type's methods keep pointing into it; the null
// entry ends it.
PyMethodDef kVadAsyncMethods[] = {
    {"initialize_async", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&vad_async_initialize)),
     METH_FASTCALL | METH_KEYWORDS,
     "initialize_async($self, config)\n--\n\n"
     "Configures the VAD asynchronously for a sample rate and block size."},
    {"get_context", &vad_async_get_context, METH_NOARGS,
     "get_context($self)\n--\n\n"
     "Returns a context for reading predictions and controlling the VAD."},
    {"terminate_session_async", &vad_async_terminate_session, METH_NOARGS,
     "terminate_session_async($self)\n--\n\n"
     "Terminates the VAD's telemetry session asynchronously.\n\n"
     "The VAD cannot process more audio after this call."},
    {"process_async", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&vad_async_process)),
     METH_FASTCALL | METH_KEYWORDS, "process_async($self, audio)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* create_vad_async_type() {
  // NumPy's C API has to be loaded before array code can use it, so a failed import stops the type
  // from being created.
  if (!init_numpy_api()) return nullptr;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kVadAsyncDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&vad_async_dealloc)},
      {Py_tp_new, reinterpret_cast<void*>(&vad_async_new)},
      {Py_tp_methods, kVadAsyncMethods},
      {0, nullptr},
  };
  return make_heap_type("VadAsync", sizeof(VadAsyncObject), 0, slots);
}

}  // namespace

// The flag accessor lets code that holds only a PyObject* and this type reach the object's borrow
// flag.
LazyType g_vad_async_type("VadAsync", &create_vad_async_type, &vad_async_flag);

}  // namespace veqpy
