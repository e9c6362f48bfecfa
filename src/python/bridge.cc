#include "python/bridge.h"

namespace veqpy {

const char kRuntimeShutDown[] = "the veq_sdk async runtime has been shut down; no async operation can start";
const char kReplyDropped[] = "the processing pool worker dropped the reply";
const char kBusyAtFork[] =
    "this async object's operation was running when the process forked, so it stays busy in the child: "
    "make a new object there";

namespace {

constexpr char kPanicPrefix[] = "future panicked: ";
constexpr char kCapsuleName[] = "veq_async_bridge.task";

// The pending exception as an instance (new reference), with its traceback; the error is cleared.
PyObject* take_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}

// 1 when future.cancelled() is true; an error while asking is printed and counts as not cancelled.
bool future_cancelled(PyObject* future) {
  PyObject* result = PyObject_CallMethod(future, "cancelled", nullptr);
  int cancelled = result != nullptr ? PyObject_IsTrue(result) : -1;
  Py_XDECREF(result);
  if (cancelled < 0) {
    PyErr_WriteUnraisable(future);
    return false;
  }
  return cancelled != 0;
}

// True when loop.is_closed(); an error while asking is printed and counts as open.
bool loop_closed(PyObject* loop) {
  PyObject* result = PyObject_CallMethod(loop, "is_closed", nullptr);
  const int closed = result != nullptr ? PyObject_IsTrue(result) : -1;
  Py_XDECREF(result);
  if (closed < 0) {
    PyErr_WriteUnraisable(loop);
    return false;
  }
  return closed != 0;
}

// Completion step, run by the loop on its own thread: (future, is_exception, value).
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (nargs != 3) {
      PyErr_SetString(PyExc_TypeError, "completion step takes 3 arguments");
      return nullptr;
    }
    PyObject* done = PyObject_CallMethod(args[0], "done", nullptr);
    const int is_done = done != nullptr ? PyObject_IsTrue(done) : -1;
    Py_XDECREF(done);
    if (is_done < 0) return nullptr;
    if (is_done != 0) Py_RETURN_NONE;
    PyObject* method = PyUnicode_FromString(args[1] == Py_True ? "set_exception" : "set_result");
    if (method == nullptr) return nullptr;
    // A tuple value must reach set_result as one argument.
    PyObject* result = PyObject_CallMethodOneArg(args[0], method, args[2]);
    Py_DECREF(method);
    if (result == nullptr) return nullptr;
    Py_DECREF(result);
    Py_RETURN_NONE;
  });
}

PyMethodDef kCompleteDef = {"_veq_complete_future",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&complete_future)),
                            METH_FASTCALL, nullptr};

PyObject* create_complete_function() { return PyCFunction_New(&kCompleteDef, nullptr); }
OnceObject g_complete_function(&create_complete_function);

PyObject* create_bridge_panic() {
  return PyErr_NewException("veq_async_bridge.BridgePanic", PyExc_Exception, nullptr);
}
OnceObject g_bridge_panic(&create_bridge_panic);

void capsule_destructor(PyObject* capsule) {
  delete static_cast<std::weak_ptr<BridgeTask>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// Done callback of the future, on the loop's thread: a cancelled future cancels the task.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (future_cancelled(future)) {
      auto* weak = static_cast<std::weak_ptr<BridgeTask>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
      if (weak == nullptr) return nullptr;
      if (std::shared_ptr<BridgeTask> task = weak->lock()) cancel_task(task);
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef kDoneDef = {"_veq_cancel_on_done", &on_future_done, METH_O, nullptr};

}  // namespace

BridgeTask::~BridgeTask() {
  // A task dropped after finalisation began keeps its references: releasing them would touch a
  // dying interpreter.
  if (interpreter_finalizing()) return;
  release_reference(future_);
  release_reference(loop_);
}

bool BridgeTask::begin_completion() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stage_ != Stage::Running) return false;
  stage_ = Stage::Completed;
  return true;
}

void BridgeTask::completed() {
  auto self = shared_from_this();
  // A refusal means shutdown_runtime ran: the future is never completed.
  runtime_->spawn([self] { self->deliver(); });
}

void BridgeTask::drop_python_refs() {
  Py_CLEAR(future_);
  Py_CLEAR(loop_);
}

void BridgeTask::deliver() {
  if (interpreter_finalizing()) return;
  PyObject* value = nullptr;
  bool is_exception = false;
  {
    GilAcquired gil;
    value = convert_outcome();
    if (value == nullptr) {
      value = take_exception();
      is_exception = value != nullptr;
      if (value == nullptr) value = Py_NewRef(Py_None);
    }
  }
  // The object is free again before anyone can see the outcome: code that awaited it may use it at
  // once, or fork, and must not find it still held by an operation that has ended.
  release_operation();
  // A dying interpreter keeps the value and the task's references (as ~BridgeTask does).
  if (interpreter_finalizing()) return;
  GilAcquired gil;
  // A closed loop runs nothing more: the outcome has no one to go to and is dropped quietly.
  if (!future_cancelled(future_) && !loop_closed(loop_)) {
    PyObject* step = g_complete_function.get();
    PyObject* result = step != nullptr ? PyObject_CallMethod(loop_, "call_soon_threadsafe", "OOOO", step, future_,
                                                             is_exception ? Py_True : Py_False, value)
                                       : nullptr;
    if (result == nullptr) {
      // The loop may close on its thread between the check and the call.
      PyObject* type;
      PyObject* error;
      PyObject* tb;
      PyErr_Fetch(&type, &error, &tb);
      if (PyErr_GivenExceptionMatches(type, PyExc_RuntimeError) && loop_closed(loop_)) {
        Py_XDECREF(type);
        Py_XDECREF(error);
        Py_XDECREF(tb);
      } else {
        PyErr_Restore(type, error, tb);
        PyErr_WriteUnraisable(loop_);
      }
    }
    Py_XDECREF(result);
  }
  Py_DECREF(value);
  drop_python_refs();
}

void BridgeTask::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stage_ != Stage::Running) return;
    stage_ = Stage::Cancelled;
  }
  cancel_operation();
  drop_python_refs();
}

void cancel_task(const std::shared_ptr<BridgeTask>& task) { task->cancel(); }

PyObject* launch_task(const std::shared_ptr<BridgeTask>& task) {
  auto fail = [&]() -> PyObject* {
    task->cancel_operation();
    task->drop_python_refs();
    return nullptr;
  };
  std::shared_ptr<AsyncRuntime> runtime = bridge_runtime();
  if (!runtime || runtime->is_shut_down()) {
    PyErr_SetString(PyExc_RuntimeError, kRuntimeShutDown);
    return fail();
  }
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (asyncio == nullptr) return fail();
  PyObject* loop = PyObject_CallMethod(asyncio, "get_running_loop", nullptr);
  Py_DECREF(asyncio);
  if (loop == nullptr) return fail();
  task->loop_ = loop;
  PyObject* future = PyObject_CallMethod(loop, "create_future", nullptr);
  if (future == nullptr) return fail();
  task->future_ = future;

  auto* weak = new std::weak_ptr<BridgeTask>(task);
  PyObject* capsule = PyCapsule_New(weak, kCapsuleName, &capsule_destructor);
  if (capsule == nullptr) {
    delete weak;
    return fail();
  }
  PyObject* callback = PyCFunction_New(&kDoneDef, capsule);
  Py_DECREF(capsule);
  if (callback == nullptr) return fail();
  PyObject* added = PyObject_CallMethod(future, "add_done_callback", "O", callback);
  Py_DECREF(callback);
  if (added == nullptr) return fail();
  Py_DECREF(added);

  task->runtime_ = runtime;
  Py_INCREF(future);
  if (!runtime->spawn([task] { task->start_operation(); })) {
    Py_DECREF(future);
    PyErr_SetString(PyExc_RuntimeError, kRuntimeShutDown);
    return fail();
  }
  return future;
}

bool runtime_available() {
  std::shared_ptr<AsyncRuntime> runtime = bridge_runtime();
  if (runtime && !runtime->is_shut_down()) return true;
  PyErr_SetString(PyExc_RuntimeError, kRuntimeShutDown);
  return false;
}

bool lock_checking_signals(AsyncMutex& mutex) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    bool granted = false;
  };
  auto wake = std::make_shared<Wake>();
  const uint64_t ticket = mutex.lock_async([wake] {
    std::lock_guard<std::mutex> lock(wake->mutex);
    wake->granted = true;
    wake->cv.notify_all();
  });
  if (wait_checking_signals(wake->mutex, wake->cv, [&] { return wake->granted; })) return true;
  if (mutex.withdraw(ticket)) return false;
  // The lock passed to us while the handler ran; its grant is on its way: take it and pass it on.
  {
    std::unique_lock<std::mutex> lock(wake->mutex);
    wake->cv.wait(lock, [&] { return wake->granted; });
  }
  mutex.unlock();
  return false;
}

PyObject* bridge_panic_type() { return g_bridge_panic.get(); }

PyObject* raise_bridge_panic(const std::string& message) {
  PyObject* type = bridge_panic_type();
  if (type == nullptr) return nullptr;
  const std::string text = kPanicPrefix + (message.empty() ? std::string("unknown error") : message);
  PyObject* arg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (arg == nullptr) return nullptr;
  PyErr_SetObject(type, arg);
  Py_DECREF(arg);
  return nullptr;
}

namespace {

// ---- The auxiliary module "veq_async_bridge": it holds only the bridge's panic exception.

int bridge_module_exec(PyObject* module) {
  return guarded<int>(-1, [&]() -> int {
    if (!in_main_interpreter("veq_async_bridge")) return -1;
    PyObject* type = bridge_panic_type();
    if (type == nullptr) return -1;
    return PyModule_AddObjectRef(module, "BridgePanic", type);
  });
}

// Only slots this interpreter's headers name; the definition's slots are derived at init.
PyModuleDef_Slot g_bridge_export_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&bridge_module_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_name
    {Py_mod_name, const_cast<char*>("veq_async_bridge")},
#endif
    {0, nullptr},
};

PyModuleDef_Slot g_bridge_def_slots[sizeof(g_bridge_export_slots) / sizeof(g_bridge_export_slots[0])] = {};

PyModuleDef g_bridge_module_def = {
    PyModuleDef_HEAD_INIT, "veq_async_bridge", nullptr, 0, nullptr, g_bridge_def_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace veqpy

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_veq_async_bridge() {
  return veqpy::init_module_def<veqpy::g_bridge_export_slots, veqpy::g_bridge_def_slots, &veqpy::g_bridge_module_def>();
}

extern "C" __attribute__((visibility("default"))) PyModuleDef_Slot* PyModExport_veq_async_bridge() {
  return veqpy::g_bridge_export_slots;
}
