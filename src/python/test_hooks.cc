/*
 * Gives Python tests direct access to the compute pool, the async bridge and the downloader
 * through underscore-named functions. The dummy object is a capsule holding a SharedRef to a
 * DummyState; its jobs go through pool_operation and are then either awaited or blocked for,
 * leaving their values in the state's log. Two process-wide records outlive single calls: the list
 * of destroyed ids and the gate, each with its own mutex. add_async_test_hooks walks the kHooks
 * table and puts the functions into the module.
 */
#include "python/test_hooks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "downloader/testing_hooks.h"
#include "python/bridge.h"
#include "python/pool.h"

namespace veqpy {

namespace {

// ---- Pool

PyObject* pool_thread_names(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, []() -> PyObject* {
    std::string error;
    ComputePool* pool = compute_pool(&error);
    if (pool == nullptr) return raise_panic(error);
    PyObject* list = PyList_New(0);
    for (const std::string& name : pool->thread_names()) {
      PyObject* text = PyUnicode_FromString(name.c_str());
      // PyList_Append takes its own reference, so ours is dropped on both paths; text may be null
      // here, hence the Py_XDECREF.
      if (text == nullptr || PyList_Append(list, text) < 0) {
        Py_XDECREF(text);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(text);
    }
    return list;
  });
}

// Returns what pool_threads_from_env computes at the time of the call and does not go through
// compute_pool.
PyObject* pool_size_from_env(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, []() -> PyObject* { return PyLong_FromSize_t(pool_threads_from_env()); });
}

// Posts a gate job and then `n` jobs that record their index, and waits for them with the
// interpreter lock held: jobs that needed the lock would never finish.
PyObject* pool_fifo(PyObject*, PyObject* arg) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const long n = PyLong_AsLong(arg);
    if (n < 0 && PyErr_Occurred()) return nullptr;
    std::string error;
    ComputePool* pool = compute_pool(&error);
    if (pool == nullptr) return raise_panic(error);
    // Shared ownership matters on timeout: this function then returns while posted jobs may still
    // run, and they need a live mutex and vector.
    struct Record {
      std::mutex mutex;
      std::condition_variable cv;
      bool open = false;
      std::vector<long> order;
    };
    auto record = std::make_shared<Record>();
    // The gate job holds one worker until `open` is set, so the numbered jobs can pile up behind
    // it in the queue.
    pool->post([record] {
      std::unique_lock<std::mutex> lock(record->mutex);
      record->cv.wait(lock, [&] { return record->open; });
    });
    for (long i = 0; i < n; ++i) {
      pool->post([record, i] {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->order.push_back(i);
        record->cv.notify_all();
      });
    }
    // Setting `open` under the mutex means the gate job either sees it before waiting or is
    // already waiting and gets the notification.
    std::unique_lock<std::mutex> lock(record->mutex);
    record->open = true;
    record->cv.notify_all();
    // The wait gives up record->mutex, which the jobs need, but keeps the interpreter lock. With n
    // = 0 the sizes match at once and the result is an empty list; otherwise the last job to push
    // its index ends the wait.
    const bool finished = record->cv.wait_for(lock, std::chrono::seconds(10),
                                              [&] { return record->order.size() == static_cast<size_t>(n); });
    if (!finished) {
      PyErr_SetString(PyExc_TimeoutError, "pool jobs did not finish");
      return nullptr;
    }
    PyObject* list = PyList_New(0);
    for (long i : record->order) {
      PyObject* v = PyLong_FromLong(i);
      PyList_Append(list, v);
      Py_DECREF(v);
    }
    return list;
  });
}

// ---- A dummy async object on the same machinery as ProcessorAsync and VadAsync.

std::mutex g_destroyed_mutex;
// Allocated once and not deleted, so a DummyState destroyed late in process exit still finds a
// valid vector.
std::vector<long long>* g_destroyed_ids = new std::vector<long long>;  // read by the tests

// Records the values its jobs processed and reports its id when it dies. Exactly one object
// carries the duty to report: moving hands it on through live_, so the temporary in dummy_new
// stays silent.
class DummyState {
 public:
  explicit DummyState(long long id) : id_(id) {}
  DummyState(DummyState&& other) noexcept
      : log(std::move(other.log)), active(std::move(other.active)), id_(other.id_), live_(other.live_) {
    // Without this the moved-from object would push the same id a second time.
    other.live_ = false;
  }
  DummyState& operator=(DummyState&&) = delete;
  ~DummyState() {
    if (!live_) return;
    std::lock_guard<std::mutex> lock(g_destroyed_mutex);
    g_destroyed_ids->push_back(id_);
  }
  std::vector<long long> log;
  // Jobs of this object inside their body; the lock should keep it at most 1.
  std::unique_ptr<std::atomic<int>> active = std::make_unique<std::atomic<int>>(0);

 private:
  long long id_;
  bool live_ = true;
};

// Jobs in mode "gated" wait here until a test opens the gate, so a test can look at the world while a
// job is certainly running instead of guessing with a delay.
struct DummyGate {
  // Guards both `open` and `waiting`, so a count read under it fits the gate's state at that
  // moment.
  std::mutex mutex;
  std::condition_variable opened;
  // Starts open: "gated" jobs pass straight through until a test calls _dummy_gate(False).
  bool open = true;
  int waiting = 0;  // jobs at the gate now
};
DummyGate* g_dummy_gate = new DummyGate;

// Counts the job in before it blocks and out after it wakes, both under the mutex. A nonzero count
// therefore tells a test that a job has really started.
void wait_for_dummy_gate() {
  std::unique_lock<std::mutex> lock(g_dummy_gate->mutex);
  ++g_dummy_gate->waiting;
  g_dummy_gate->opened.wait(lock, [] { return g_dummy_gate->open; });
  --g_dummy_gate->waiting;
}

struct DummyReply {
  long long value;
  std::string thread;
};

// A capsule stores this pointer, not a copy of the text, so the name needs static storage.
// PyCapsule_GetPointer compares names and fails on other capsules.
constexpr char kDummyCapsule[] = "veq_sdk._dummy_async";

// Frees the SharedRef that dummy_new allocated; the destruction of the state itself is reported by
// ~DummyState.
void dummy_capsule_destructor(PyObject* capsule) {
  delete static_cast<SharedRef<DummyState>*>(PyCapsule_GetPointer(capsule, kDummyCapsule));
}

// Returns a borrowed pointer, valid while the capsule lives, or null with a Python error set when
// obj is not a dummy capsule.
SharedRef<DummyState>* dummy_of(PyObject* obj) {
  return static_cast<SharedRef<DummyState>*>(PyCapsule_GetPointer(obj, kDummyCapsule));
}

// _dummy_new(id): the id is reported by _dummy_destroyed() once the cell is gone.
PyObject* dummy_new(PyObject*, PyObject* arg) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const long long id = PyLong_AsLongLong(arg);
    // -1 is also a legal id, so the error indicator decides whether the conversion failed.
    if (id == -1 && PyErr_Occurred()) return nullptr;
    auto* shared = new SharedRef<DummyState>(make_async_shared(DummyState(id)));
    PyObject* capsule = PyCapsule_New(shared, kDummyCapsule, &dummy_capsule_destructor);
    // With no capsule its destructor will not run, so the reference is freed here.
    if (capsule == nullptr) delete shared;
    return capsule;
  });
}

// Builds the job shared by the async and blocking hooks. `mode` is taken as a std::string because
// the job outlives the character buffer that argument parsing returned. A mode other than "gated",
// "panic" or "error" gives a plain run.
std::shared_ptr<Operation<DummyReply>> dummy_operation(const SharedRef<DummyState>& shared, long long value,
                                                       double delay, std::string mode) {
  return pool_operation<DummyState, DummyReply>(
      shared, [value, delay, mode = std::move(mode)](DummyState& state) -> sdk::Outcome<DummyReply> {
        // fetch_add returns the previous count: a lone job gets 0, while a second job entering
        // during the first gets 1 and logs -1 instead of its value.
        const bool overlapped = state.active->fetch_add(1) != 0;
        if (mode == "gated") wait_for_dummy_gate();
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        state.active->fetch_sub(1);
        // Logged before the failure modes are handled, so "panic" and "error" jobs also show up in
        // _dummy_log.
        state.log.push_back(overlapped ? -1 : value);
        if (mode == "panic") throw std::runtime_error("dummy invariant broken");
        if (mode == "error") return sdk::SdkError(sdk::ErrorKind::ParameterOutOfRange);
        return DummyReply{value, current_pool_thread_name()};
      });
}

PyObject* reply_to_python(const DummyReply& reply) { return Py_BuildValue("(Ls)", reply.value, reply.thread.c_str()); }

// _dummy_run_async(obj, value, delay, mode) -> awaitable of (value, pool thread name)
PyObject* dummy_run_async(PyObject*, PyObject* args) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* obj;
    long long value;
    double delay;
    const char* mode;
    if (!PyArg_ParseTuple(args, "OLds", &obj, &value, &delay, &mode)) return nullptr;
    SharedRef<DummyState>* shared = dummy_of(obj);
    if (shared == nullptr) return nullptr;
    return to_awaitable<DummyReply>(dummy_operation(*shared, value, delay, mode),
                                    [](sdk::Outcome<DummyReply>&& outcome) -> PyObject* {
                                      if (!outcome.ok()) return raise_operation_failure(outcome);
                                      return reply_to_python(outcome.value());
                                    });
  });
}

// _dummy_run_blocking(obj, value, mode) -> (value, pool thread name), as a constructor runs its job.
PyObject* dummy_run_blocking(PyObject*, PyObject* args) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* obj;
    long long value;
    const char* mode;
    if (!PyArg_ParseTuple(args, "OLs", &obj, &value, &mode)) return nullptr;
    SharedRef<DummyState>* shared = dummy_of(obj);
    if (shared == nullptr) return nullptr;
    std::optional<sdk::Outcome<DummyReply>> outcome = run_blocking(dummy_operation(*shared, value, 0.0, mode));
    // No outcome at all differs from a failed one: returning null here relies on a Python error
    // already being set.
    if (!outcome) return nullptr;
    if (!outcome->ok()) return raise_failure(*outcome);
    return reply_to_python(outcome->value());
  });
}

// _dummy_log(obj) -> the values processed so far, read under the lock as get_context takes it.
PyObject* dummy_log(PyObject*, PyObject* obj) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    SharedRef<DummyState>* shared = dummy_of(obj);
    if (shared == nullptr) return nullptr;
    // The lambda returns a copy of the log, so the Python list is built afterwards without
    // touching the state.
    std::optional<std::vector<long long>> log =
        run_blocking_locked(*shared, [](DummyState& state) { return state.log; });
    if (!log) return nullptr;
    PyObject* list = PyList_New(0);
    for (long long v : *log) {
      PyObject* item = PyLong_FromLongLong(v);
      PyList_Append(list, item);
      Py_DECREF(item);
    }
    return list;
  });
}

// The ids are not cleared, so the list grows over the whole process, in order of destruction, and
// an id used for two objects appears twice.
PyObject* dummy_destroyed(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, []() -> PyObject* {
    std::lock_guard<std::mutex> lock(g_destroyed_mutex);
    PyObject* list = PyList_New(0);
    for (long long id : *g_destroyed_ids) {
      PyObject* item = PyLong_FromLongLong(id);
      PyList_Append(list, item);
      Py_DECREF(item);
    }
    return list;
  });
}

// _dummy_gate(open) -> the number of jobs waiting at the gate; None leaves the gate as it is.
PyObject* dummy_gate(PyObject*, PyObject* arg) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // PyObject_IsTrue yields 0, 1 or -1 for an error; -2 keeps "leave it alone" apart from all
    // three.
    const int open = arg == Py_None ? -2 : PyObject_IsTrue(arg);
    if (open == -1) return nullptr;
    int waiting;
    {
      std::lock_guard<std::mutex> lock(g_dummy_gate->mutex);
      if (open >= 0) g_dummy_gate->open = open != 0;
      // Read before woken jobs can count themselves out: opening the gate on two blocked jobs
      // returns 2, not 0.
      waiting = g_dummy_gate->waiting;
    }
    g_dummy_gate->opened.notify_all();
    return PyLong_FromLong(waiting);
  });
}

// ---- Downloader: a loopback server stands in for the download server.

PyObject* set_download_base_url(PyObject*, PyObject* arg) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const char* url = PyUnicode_AsUTF8(arg);
    if (url == nullptr) return nullptr;
    downloader::testing::set_base_url_for_testing(url);
    // A non-empty URL also permits plain HTTP to loopback; an empty one withdraws that permission.
    downloader::testing::allow_plain_http_to_loopback_for_testing(url[0] != '\0');
    // Keeps a manifest remembered under the previous base URL from serving the new one.
    downloader::testing::reset_manifest_memory_for_testing();
    Py_RETURN_NONE;
  });
}

// _set_download_low_speed(bytes_per_second, seconds): the stall limit; (0, 0) restores the default.
PyObject* set_download_low_speed(PyObject*, PyObject* args) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    long bytes = 0, seconds = 0;
    if (!PyArg_ParseTuple(args, "ll", &bytes, &seconds)) return nullptr;
    downloader::testing::set_low_speed_limit_for_testing(bytes, seconds);
    Py_RETURN_NONE;
  });
}

// ---- Interpreter lock: a reference dropped by a thread that never took the lock.

PyObject* release_on_foreign_thread(PyObject*, PyObject* arg) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // This extra reference is the one the thread drops; the caller's own keeps the object alive
    // meanwhile.
    Py_INCREF(arg);
    // Joined with the interpreter lock held, so a release_reference that waited for the lock would
    // hang here.
    std::thread([arg] { release_reference(arg); }).join();
    Py_RETURN_NONE;
  });
}

// Lets the compiler check that each hook has the PyCFunction signature, which a cast would hide.
// It does not check the METH_ flags.
PyCFunction as_cfunction(PyCFunction f) { return f; }

// Function objects keep pointers to these entries, so the table must be static and stay in place.
// It has no null terminator because the loop below knows its size.
PyMethodDef kHooks[] = {
    {"_pool_thread_names", as_cfunction(&pool_thread_names), METH_NOARGS, nullptr},
    {"_pool_size_from_env", as_cfunction(&pool_size_from_env), METH_NOARGS, nullptr},
    {"_pool_fifo", as_cfunction(&pool_fifo), METH_O, nullptr},
    {"_dummy_new", as_cfunction(&dummy_new), METH_O, nullptr},
    {"_dummy_run_async", as_cfunction(&dummy_run_async), METH_VARARGS, nullptr},
    {"_dummy_run_blocking", as_cfunction(&dummy_run_blocking), METH_VARARGS, nullptr},
    {"_dummy_log", as_cfunction(&dummy_log), METH_O, nullptr},
    {"_dummy_destroyed", as_cfunction(&dummy_destroyed), METH_NOARGS, nullptr},
    {"_dummy_gate", as_cfunction(&dummy_gate), METH_O, nullptr},
    {"_set_download_base_url", as_cfunction(&set_download_base_url), METH_O, nullptr},
    {"_set_download_low_speed", as_cfunction(&set_download_low_speed), METH_VARARGS, nullptr},
    {"_release_on_foreign_thread", as_cfunction(&release_on_foreign_thread), METH_O, nullptr},
};

}  // namespace

// Returns false at the first failure; hooks added before it stay in the module.
bool add_async_test_hooks(PyObject* module) {
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return false;
  bool ok = true;
  for (PyMethodDef& def : kHooks) {
    PyObject* fn = PyCFunction_NewEx(&def, module, name);
    // PyModule_AddObjectRef does not steal the reference, so fn is released on success and failure
    // alike.
    ok = fn != nullptr && PyModule_AddObjectRef(module, def.ml_name, fn) == 0;
    Py_XDECREF(fn);
    if (!ok) break;
  }
  Py_DECREF(name);
  return ok;
}

}  // namespace veqpy
