// Interpreter-lock bookkeeping of the module. PyGILState_Check() cannot be trusted once a
// sub-interpreter has existed (it then answers yes on every thread), so the module counts the
// lock itself: every way in that holds the lock (an entry from Python, a thread of ours taking it)
// is counted on its thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace veqpy {

// Drops a reference from any thread. Without the interpreter lock the release is queued and
// performed at the next entry into the module.
void release_reference(PyObject* obj);
void apply_deferred_releases();

bool interpreter_finalizing();

// The module's classes, exceptions and runtime are shared by the whole process, so only the main
// interpreter may load it: false with ImportError set in any other.
bool in_main_interpreter(const char* module_name);

// Marks an entry from Python into the module for its lifetime.
class EntryScope {
 public:
  EntryScope();
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};

// Releases the interpreter lock for its lifetime; the depth count is set aside meanwhile.
class GilReleased {
 public:
  GilReleased();
  ~GilReleased();
  // Takes the lock back for a moment to run signal handlers (only the main thread has any); false
  // with the handler's exception set (KeyboardInterrupt for Ctrl-C) when one raised.
  bool check_signals();
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
  int depth_;
};

// How often a wait with the interpreter lock released takes it back to run signal handlers.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Waits until `ready()` (read under `mutex`, announced through `cv`) with the interpreter lock
// released, so other threads run, and takes the lock back every kSignalCheckInterval to run
// signal handlers: Ctrl-C ends the wait. True when ready; false with the handler's exception set
// (KeyboardInterrupt for Ctrl-C). Interpreter lock held on entry and on return.
template <class Ready>
bool wait_checking_signals(std::mutex& mutex, std::condition_variable& cv, Ready ready) {
  for (;;) {
    {
      GilReleased released;
      std::unique_lock<std::mutex> lock(mutex);
      if (cv.wait_for(lock, kSignalCheckInterval, ready)) return true;
    }
    if (PyErr_CheckSignals() < 0) return false;
  }
}

// Takes the interpreter lock on a thread of the module's own and counts it as held.
class GilAcquired {
 public:
  GilAcquired();
  ~GilAcquired();
  GilAcquired(const GilAcquired&) = delete;
  GilAcquired& operator=(const GilAcquired&) = delete;

 private:
  PyGILState_STATE state_;
};

// A process-wide object made on first use, exactly once even without the interpreter lock (free-
// threaded builds). The creator may run Python code that lets another thread in: that thread waits
// with the lock released, so neither blocks the other.
class OnceObject {
 public:
  using Create = PyObject* (*)();
  explicit constexpr OnceObject(Create create) : create_(create) {}

  // The object (borrowed, kept for the life of the process), or nullptr with the creation error
  // set; a failed creation is tried again by the next call. Interpreter lock held.
  PyObject* get();

 private:
  Create create_;
  std::atomic<PyObject*> object_{nullptr};
  std::mutex mutex_;
};

}  // namespace veqpy
