/*
 * Exposes the asynchronous processor to Python: its methods check and convert their arguments on
 * the calling thread, then hand an operation to to_awaitable and return the awaitable. The C
 * processor lives in a shared cell that the object and its pending operations hold together, so an
 * operation can outlive the Python object. The methods take Shared borrows, and access to the
 * processor itself is ordered by that cell and not by the borrow flag. The constructor and the two
 * context getters are the exceptions that do their work before returning.
 */
#include <new>

#include "python/async_handles.h"
#include "python/audio.h"
#include "python/errors.h"
#include "python/processing.h"
#include "sdk/energy_vad.h"
#include "sdk/processor.h"

namespace veqpy {

namespace {

struct ProcessorAsyncObject {
  // `shared` is a C++ object placed in Python's memory: processor_async_new constructs it in
  // place, so processor_async_release has to call its destructor by name.
  PyObject_HEAD
  ProcessorAsyncShared shared;
  // Borrowed as Shared by each method here, so overlapping calls on one object are allowed, for
  // example a second process_async before the first has been awaited.
  BorrowFlag borrow;
};

ProcessorAsyncObject* as_processor_async(PyObject* self) { return reinterpret_cast<ProcessorAsyncObject*>(self); }
BorrowFlag* processor_async_flag(PyObject* self) { return &as_processor_async(self)->borrow; }

// The C processor goes with the last reference, which may be held by an operation still in flight.
// Ending the last telemetry session waits for its final export: other threads run meanwhile.
void processor_async_release(ProcessorAsyncObject* self) {
  // Must stay in scope until the destructor below has finished, as dropping the last reference to
  // the cell is what can block.
  GilReleased released;
  self->shared.~ProcessorAsyncShared();
}
void processor_async_dealloc(PyObject* self) {
  dealloc_object<ProcessorAsyncObject>(self, &processor_async_release);
}

constexpr const char* kConfigNames[] = {"config"};
constexpr const char* kAudioNames[] = {"audio"};

// Completion callback for operations without a result: success becomes None, and a failure is
// raised by way of raise_operation_failure.
PyObject* resolve_none(sdk::Outcome<sdk::Unit>&& outcome) {
  if (!outcome.ok()) return raise_operation_failure(outcome);
  Py_RETURN_NONE;
}

// Creates the processor as the synchronous class does, but a given config is applied through an
// operation that this constructor waits for. It therefore returns an object that is ready for
// audio, or raises.
PyObject* processor_async_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    ConstructorArgs a;
    if (!extract_constructor_args("ProcessorAsync.__new__()", args, kwargs, &a)) return nullptr;
    veq_set_sdk_id(3);
    sdk::Outcome<VeqProcessor*> created = create_from_model<VeqProcessor>(
        a.model, [&](const VeqModel* model) { return sdk::processor_create(model, a.otel); });
    if (!created.ok()) return raise_failure(created);
    // From here the cell owns the C processor; dropping `shared` destroys it.
    ProcessorAsyncShared shared = make_async_shared(ProcessorState(created.value()));
    if (a.config) {
      // Uses the same operation as initialize_async, with run_blocking in place of an awaitable.
      std::optional<sdk::Status> status = run_blocking(initialize_operation<ProcessorApi>(
          shared, a.config->sample_rate, a.config->block_size, a.config->variable_block_size));
      // An empty optional means that no status was obtained and a Python error is already set; a
      // failed status still has to be raised, in the next line.
      if (!status) return nullptr;
      if (!status->ok()) return raise_failure(*status);
    }
    auto* self = alloc_object<ProcessorAsyncObject>(type);
    // No explicit cleanup is needed here or above: the local `shared` still holds the cell and
    // destroys the processor on return.
    if (self == nullptr) return nullptr;
    // Moves the reference into the object, so the constructor's local keeps nothing alive after
    // this.
    new (&self->shared) ProcessorAsyncShared(std::move(shared));
    new (&self->borrow) BorrowFlag(0);
    return reinterpret_cast<PyObject*>(self);
  });
}

// The config is read before the operation is made, so a bad argument raises at the call itself;
// errors from the core appear when the result is awaited.
PyObject* processor_async_initialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"ProcessorAsync.initialize_async()", kConfigNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    // Covers the setup only and ends when the awaitable is returned, not when the operation
    // finishes. What keeps the processor alive until then is the shared cell.
    Borrow borrow;
    if (!receive_self(self, g_processor_async_type, borrow, BorrowKind::Shared)) return nullptr;
    AudioConfig config{};
    if (!extract_config(bound[0], &config)) return nullptr;
    return to_awaitable<sdk::Unit>(
        initialize_operation<ProcessorApi>(as_processor_async(self)->shared, config.sample_rate, config.block_size,
                                           config.variable_block_size),
        &resolve_none);
  });
}

PyObject* processor_async_process(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"ProcessorAsync.process_async()", kAudioNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    Borrow borrow;
    if (!receive_self(self, g_processor_async_type, borrow, BorrowKind::Shared)) return nullptr;
    AudioArg audio;
    if (!extract_audio(bound[0], "audio", &audio)) return nullptr;
    // The buffer travels to a pool thread and comes back processed; the caller may reuse its array at once.
    SampleBuffer buffer = audio.to_vector();
    // The copy above is complete, so the caller's array is let go before the operation starts
    // rather than being held until it ends.
    audio.release();
    return to_awaitable<SampleBuffer>(
        process_operation<ProcessorApi>(as_processor_async(self)->shared, std::move(buffer)),
        [](sdk::Outcome<SampleBuffer>&& outcome) -> PyObject* {
          // Runs once the outcome is known. A success carries the processed buffer back, and it is
          // moved on into the resulting array.
          if (!outcome.ok()) return raise_operation_failure(outcome);
          return array_from_samples(std::move(outcome.value()));
        });
  });
}

// Returns at once with an awaitable; the wait for the telemetry export takes place inside the
// operation.
PyObject* processor_async_terminate_session(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_processor_async_type, borrow, BorrowKind::Shared)) return nullptr;
    return to_awaitable<sdk::Unit>(terminate_session_operation<ProcessorApi>(as_processor_async(self)->shared),
                                   &resolve_none);
  });
}

// Waits, holding the interpreter lock, until no job of the object runs, then creates the context
// on this thread.
template <class Context, class Create>
PyObject* create_context_locked(PyObject* self, Create&& create, PyObject* (*wrap)(Context*)) {
  Borrow borrow;
  // `create` gets the ProcessorState only while run_blocking_locked has the cell to itself, so the
  // handle must not be kept beyond that callback.
  if (!receive_self(self, g_processor_async_type, borrow, BorrowKind::Shared)) return nullptr;
  std::optional<sdk::Outcome<Context*>> context =
      run_blocking_locked(as_processor_async(self)->shared, std::forward<Create>(create));
  // There are two layers of failure: an empty optional has its Python error set already, while a
  // failed outcome from the core still has to be raised.
  if (!context) return nullptr;
  if (!context->ok()) return raise_failure(*context);
  // `wrap` takes ownership of the new handle, also when it fails to make the Python object.
  return wrap(context->value());
}

// Shares the wrapper class with the synchronous processor, so contexts from both behave alike.
PyObject* processor_async_get_context(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return create_context_locked<VeqProcessorContext>(
        self, [](ProcessorState& state) { return sdk::processor_context_create(state.handle()); },
        &new_processor_context_object);
  });
}

PyObject* processor_async_get_energy_vad_context(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return create_context_locked<VeqEnergyVadContext>(
        self, [](ProcessorState& state) { return sdk::energy_vad_context_create(state.handle()); },
        &new_energy_vad_context_object);
  });
}

constexpr char kProcessorAsyncDoc[] =
    "ProcessorAsync(model, config=None, otel_config=None)\n--\n\n"
    "Async wrapper for Processor that offloads work to background threads.\n\n"
    "Offers the same functionality as Processor, with async methods that do not block the event\n"
    "loop: initialization, processing and session termination run on the SDK's processing thread\n"
    "pool. The number of processing threads is controlled by the environment variable\n"
    "VEQ_NUM_THREADS.";

PyMethodDef kProcessorAsyncMethods[] = {
    {"initialize_async", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&processor_async_initialize)),
     METH_FASTCALL | METH_KEYWORDS,
     "initialize_async($self, config)\n--\n\n"
     "Configures the processor asynchronously for specific audio settings.\n\n"
     "Must be awaited before processing (unless a config was given to the constructor). The lowest\n"
     "delay is reached with the model's optimal sample rate and block size\n"
     "(ProcessorConfig.optimal)."},
    {"get_context", &processor_async_get_context, METH_NOARGS,
     "get_context($self)\n--\n\n"
     "Returns a ProcessorContext for real-time parameter control.\n\n"
     "Waits until no operation of the processor is running; the context itself may then be used\n"
     "from any thread at any time."},
    {"get_energy_vad_context", &processor_async_get_energy_vad_context, METH_NOARGS,
     "get_energy_vad_context($self)\n--\n\n"
     "Creates a context for energy-based speech detection.\n\n"
     "See Processor.get_energy_vad_context for details."},
    {"terminate_session_async", &processor_async_terminate_session, METH_NOARGS,
     "terminate_session_async($self)\n--\n\n"
     "Terminates the processor's telemetry session asynchronously.\n\n"
     "The processor cannot process more audio after this call."},
    {"process_async", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&processor_async_process)),
     METH_FASTCALL | METH_KEYWORDS, "process_async($self, audio)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* create_processor_async_type() {
  // Done before the type exists, so that a failed NumPy setup leaves no type behind whose
  // process_async could not handle arrays.
  if (!init_numpy_api()) return nullptr;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kProcessorAsyncDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&processor_async_dealloc)},
      {Py_tp_new, reinterpret_cast<void*>(&processor_async_new)},
      {Py_tp_methods, kProcessorAsyncMethods},
      {0, nullptr},
  };
  return make_heap_type("ProcessorAsync", sizeof(ProcessorAsyncObject), 0, slots);
}

}  // namespace

// Defined outside the unnamed namespace, as code elsewhere refers to the type by this name; the
// last argument lets receive_self reach the borrow flag.
LazyType g_processor_async_type("ProcessorAsync", &create_processor_async_type, &processor_async_flag);

}  // namespace veqpy
