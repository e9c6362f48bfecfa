#include "python/gil.h"

#include <cxxabi.h>
#include <unistd.h>

#include <vector>

namespace veqpy {

namespace {

thread_local int t_lock_depth = 0;

// A thread that wants the lock back once finalisation has begun never gets it: CPython ends such a
// thread with pthread_exit, whose unwinding through our noexcept frames aborts the process. Park
// it instead, as newer CPython does itself; the process ends around it.
[[noreturn]] void park_forever() {
  for (;;) pause();
}

// Every re-entry into the interpreter from a thread of ours or a released-lock section goes
// through here. CPython alone knows whether this thread is the one finalising (which must get the
// lock back), so its own exit is what is caught, wherever in the wait finalisation began.
template <class Take>
auto take_lock(Take take) -> decltype(take()) {
  try {
    return take();
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

struct DeferredReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> pending{false};
};

DeferredReleases& deferred() {
  static DeferredReleases* d = new DeferredReleases;  // never destroyed: threads may outlive statics
  return *d;
}

}  // namespace

void release_reference(PyObject* obj) {
  if (obj == nullptr) return;
  if (t_lock_depth > 0) {
    Py_DECREF(obj);
    return;
  }
  DeferredReleases& d = deferred();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.objects.push_back(obj);
  d.pending.store(true, std::memory_order_release);
}

void apply_deferred_releases() {
  DeferredReleases& d = deferred();
  if (!d.pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    objects.swap(d.objects);
    d.pending.store(false, std::memory_order_release);
  }
  for (PyObject* obj : objects) Py_DECREF(obj);
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

bool in_main_interpreter(const char* module_name) {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
  PyErr_Format(PyExc_ImportError,
               "module %s does not support loading in subinterpreters: its classes are shared by the whole process",
               module_name);
  return false;
}

EntryScope::EntryScope() {
  ++t_lock_depth;
  apply_deferred_releases();
}

EntryScope::~EntryScope() { --t_lock_depth; }

GilReleased::GilReleased() : depth_(t_lock_depth) {
  t_lock_depth = 0;
  state_ = PyEval_SaveThread();
}

GilReleased::~GilReleased() {
  take_lock([this] {
    PyEval_RestoreThread(state_);
    return 0;
  });
  t_lock_depth = depth_;
  apply_deferred_releases();
}

bool GilReleased::check_signals() {
  take_lock([this] {
    PyEval_RestoreThread(state_);
    return 0;
  });
  t_lock_depth = depth_;
  const bool ok = PyErr_CheckSignals() == 0;
  t_lock_depth = 0;
  state_ = PyEval_SaveThread();
  return ok;
}

GilAcquired::GilAcquired() : state_(take_lock([] { return PyGILState_Ensure(); })) {
  ++t_lock_depth;
  apply_deferred_releases();
}

GilAcquired::~GilAcquired() {
  --t_lock_depth;
  PyGILState_Release(state_);
}

PyObject* OnceObject::get() {
  PyObject* object = object_.load(std::memory_order_acquire);
  if (object != nullptr) return object;
  {
    // Whoever holds the mutex never waits for it with the lock held, so taking the lock back
    // while holding the mutex cannot deadlock.
    GilReleased released;
    mutex_.lock();
  }
  std::lock_guard<std::mutex> guard(mutex_, std::adopt_lock);
  object = object_.load(std::memory_order_relaxed);
  if (object != nullptr) return object;
  object = create_();
  if (object != nullptr) object_.store(object, std::memory_order_release);
  return object;
}

}  // namespace veqpy
