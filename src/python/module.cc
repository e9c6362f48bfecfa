// The veq_sdk extension module: its entry points, execution step and module functions.
#include <chrono>
#include <thread>

#include "python/analyzer.h"
#include "python/async_handles.h"
#include "python/audio.h"
#include "python/classes.h"
#include "python/errors.h"
#include "python/pool.h"
#include "python/processing.h"
#include "python/runtime.h"
#ifdef VEQ_PYTHON_TEST_HOOKS
#include "python/test_hooks.h"
#endif
#include "sdk/model.h"

namespace veqpy {

namespace {

// ---- Module functions

PyObject* get_sdk_version(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, []() -> PyObject* {
    const std::string v = sdk::sdk_version();
    return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
  });
}

PyObject* get_compatible_model_version(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, []() -> PyObject* {
    return PyLong_FromUnsignedLong(veq_get_compatible_model_version());
  });
}

constexpr const char* kIdNames[] = {"id"};

PyObject* set_sdk_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"set_sdk_id()", kIdNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    uint32_t id = 0;
    if (!to_u32(bound[0], "id", &id)) return nullptr;
    veq_set_sdk_id(id);
    Py_RETURN_NONE;
  });
}

PyObject* shutdown_runtime(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, []() -> PyObject* {
    // The slot is empty after this, so a second call finds nothing and returns None.
    std::shared_ptr<AsyncRuntime> runtime = runtime_slot_take();
    if (!runtime) Py_RETURN_NONE;
    {
      // Completions in flight need the interpreter lock to finish.
      GilReleased released;
      runtime->shutdown(std::chrono::seconds(10));
      // If this is the last reference, the runtime is destroyed here, while the interpreter lock
      // is still released, so its threads are not left waiting for a lock that this thread holds.
      runtime.reset();
    }
    Py_RETURN_NONE;
  });
}

// Walked with a range-based for in veq_sdk_exec, so it has no null entry at the end, unlike a
// method table given to a type.
PyMethodDef kFunctions[] = {
    {"get_sdk_version", &get_sdk_version, METH_NOARGS,
     "get_sdk_version()\n--\n\n"
     "Returns the version of the core library.\n\n"
     "This is the version of the native processing library, which need not equal the version of\n"
     "the veq_sdk package."},
    {"get_compatible_model_version", &get_compatible_model_version, METH_NOARGS,
     "get_compatible_model_version()\n--\n\n"
     "Returns the model-file format version that this library reads."},
    {"set_sdk_id", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&set_sdk_id)),
     METH_FASTCALL | METH_KEYWORDS, "set_sdk_id(id)\n--\n\n"},
    {"analyzer_pair", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&analyzer_pair)),
     METH_FASTCALL | METH_KEYWORDS, kAnalyzerPairDoc},
};

// Kept out of kFunctions, because it is handed to atexit and does not become an attribute of the
// module.
PyMethodDef kShutdownRuntime = {
    "shutdown_runtime", &shutdown_runtime, METH_NOARGS,
    "shutdown_runtime()\n--\n\n"
    "Stops the async runtime at interpreter exit.\n\n"
    "Registered with atexit so that no runtime thread touches Python once finalisation begins:\n"
    "it waits, with the interpreter lock released, for results still being delivered to asyncio."};

// The classes in the order the module adds them.
LazyType* const kClasses[] = {
    &g_model_type,
    &g_otel_config_type,
    &g_processor_context_type,
    &g_processor_config_type,
    &g_processor_parameter_type,
    &g_processor_type,
    &g_processor_async_type,
    &g_energy_vad_context_type,
    &g_vad_parameter_type,
    &g_vad_context_type,
    &g_vad_type,
    &g_vad_async_type,
    &g_analysis_result_type,
    &g_collector_type,
    &g_analyzer_type,
    &g_file_analyzer_type,
};

#ifdef VEQ_PYTHON_TEST_HOOKS
// Test hook: holds a borrow of a module object for `seconds` with the interpreter lock released.
constexpr const char* kHoldNames[] = {"obj", "seconds", "mutable"};
PyObject* hold_borrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params params{"_hold_borrow()", kHoldNames, 3, 3};
    PyObject* bound[3];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    LazyType* type = nullptr;
    for (LazyType* t : kClasses) {
      if (t->is_instance(bound[0])) type = t;
    }
    if (type == nullptr) {
      PyErr_SetString(PyExc_TypeError, "not an object of a veq_sdk class");
      return nullptr;
    }
    const double seconds = PyFloat_AsDouble(bound[1]);
    // A value of -1.0 is both a possible input and the failure marker, so the error indicator has
    // to be asked as well.
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    Borrow borrow;
    // Only the True object itself asks for a Mut borrow; a truthy value such as 1 gives a Shared
    // one. The borrow is declared outside the sleeping block, so it ends after the interpreter
    // lock is held again.
    if (!borrow.acquire(*type->flag_of(bound[0]), bound[2] == Py_True ? BorrowKind::Mut : BorrowKind::Shared)) {
      return nullptr;
    }
    {
      GilReleased released;
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    Py_RETURN_NONE;
  });
}

// Test hook _raise_for_code(code, cause=None): raises what a C call returning `code` raises (None for
// success), with the cause a wrapper error may carry.
PyObject* raise_for_code(PyObject*, PyObject* args) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* code_arg = nullptr;
    const char* cause = nullptr;
    if (!PyArg_ParseTuple(args, "O|z", &code_arg, &cause)) return nullptr;
    uint32_t code = 0;
    if (!to_u32(code_arg, "code", &code)) return nullptr;
    sdk::Status status = sdk::handle_error(code);
    if (status.ok()) Py_RETURN_NONE;
    // The cause is attached only to an ordinary SDK error; a panic is raised as it stands and the
    // cause is dropped.
    if (cause != nullptr && !status.error().is_panic()) {
      return raise_failure(sdk::Status(sdk::SdkError(status.error().error()).with_cause(cause)));
    }
    return raise_failure(status);
  });
}

PyMethodDef kTestHooks[] = {
    {"_hold_borrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hold_borrow)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_raise_for_code", &raise_for_code, METH_VARARGS, nullptr},
};
#endif

// After os.fork() in the child, where only the forking thread exists: the pool and the runtime
// would otherwise wait for ever for threads that were never copied.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, []() -> PyObject* {
    reset_compute_pool_in_child();
    reset_runtime_in_child();
    // Locks of async objects held now belong to the parent's threads: calls on those objects raise.
    g_fork_generation.fetch_add(1);
    Py_RETURN_NONE;
  });
}

PyMethodDef kAfterForkInChild = {"_veq_after_fork_in_child", &after_fork_in_child, METH_NOARGS, nullptr};

// A function object of the module (new reference), or nullptr with the error set.
PyObject* module_function(PyObject* module, PyMethodDef* def) {
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return nullptr;
  // The function keeps its own references to the module and the name, but only a pointer to def,
  // so def must have static storage.
  PyObject* fn = PyCFunction_NewEx(def, module, name);
  Py_DECREF(name);
  return fn;
}

// Once per process, however often the module is executed.
bool register_after_fork(PyObject* module) {
  // os offers no way to take a hook back, so a second registration would run it twice in each
  // child. The flag is set only on success, so a later execution can try again.
  static bool registered = false;
  if (registered) return true;
  PyObject* fn = module_function(module, &kAfterForkInChild);
  if (fn == nullptr) return false;
  PyObject* os = PyImport_ImportModule("os");
  // Each step runs only if the one before it succeeded, so the first error stays set and result
  // ends up null. The Py_XDECREF calls below accept the nulls that are left.
  PyObject* register_at_fork = os != nullptr ? PyObject_GetAttrString(os, "register_at_fork") : nullptr;
  PyObject* kwargs = register_at_fork != nullptr ? Py_BuildValue("{sO}", "after_in_child", fn) : nullptr;
  PyObject* empty = kwargs != nullptr ? PyTuple_New(0) : nullptr;
  // register_at_fork takes its callbacks by keyword only, which is why the positional tuple is
  // empty.
  PyObject* result = empty != nullptr ? PyObject_Call(register_at_fork, empty, kwargs) : nullptr;
  Py_XDECREF(empty);
  Py_XDECREF(kwargs);
  Py_XDECREF(register_at_fork);
  Py_XDECREF(os);
  Py_DECREF(fn);
  Py_XDECREF(result);
  registered = result != nullptr;
  return registered;
}

// Has no once-only guard of its own: veq_sdk_exec calls it just when it has built a new runtime.
bool register_shutdown(PyObject* module) {
  PyObject* fn = module_function(module, &kShutdownRuntime);
  if (fn == nullptr) return false;
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* result = atexit != nullptr ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
  Py_XDECREF(atexit);
  Py_DECREF(fn);
  Py_XDECREF(result);
  return result != nullptr;
}

// Execution step named by the Py_mod_exec slot. It returns 0 when the module is filled, or -1 with
// a Python error set, which makes the import fail. Process-wide state is set up first, the
// module's own contents after it.
int veq_sdk_exec(PyObject* module) {
  return guarded<int>(-1, [&]() -> int {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "veq_sdk_exec expects a module object");
      return -1;
    }
    // Comes before the runtime is built, so a refused interpreter starts no threads.
    if (!in_main_interpreter("veq_sdk")) return -1;
    if (!init_numpy_api()) return -1;
    const size_t workers = runtime_threads_from_env();
    // The runtime belongs to the process, not to the module object: executing the module again
    // finds the slot filled and skips this block. Once shutdown_runtime has emptied the slot, a
    // further execution would build a new runtime.
    if (!runtime_slot()) {
      std::string error;
      std::shared_ptr<AsyncRuntime> runtime = AsyncRuntime::build(workers, &error);
      if (!runtime) {
        PyErr_Format(PyExc_RuntimeError, "failed to build the async runtime: %s", error.c_str());
        return -1;
      }
      runtime_slot_store(runtime);
      bridge_register_runtime(runtime);
      if (!register_shutdown(module)) return -1;
    }
    if (!register_after_fork(module)) return -1;
    PyObject* name = PyModule_GetNameObject(module);
    if (name == nullptr) return -1;
    for (PyMethodDef& def : kFunctions) {
      PyObject* fn = PyCFunction_NewEx(&def, module, name);
      // The local reference is dropped on success and failure alike, and Py_XDECREF also covers a
      // null fn. The loop shares name, which must be released on each way out.
      const bool ok = fn != nullptr && add_to_module(module, def.ml_name, fn);
      Py_XDECREF(fn);
      if (!ok) {
        Py_DECREF(name);
        return -1;
      }
    }
#ifdef VEQ_PYTHON_TEST_HOOKS
    for (PyMethodDef& def : kTestHooks) {
      PyObject* hook = PyCFunction_NewEx(&def, module, name);
      if (hook == nullptr || PyModule_AddObjectRef(module, def.ml_name, hook) < 0) {
        Py_XDECREF(hook);
        Py_DECREF(name);
        return -1;
      }
      Py_DECREF(hook);
    }
    if (!add_async_test_hooks(module)) {
      Py_DECREF(name);
      return -1;
    }
#endif
    Py_DECREF(name);
    // Asking for each class here means that one whose type cannot be created fails the import and
    // not its first use.
    for (LazyType* type : kClasses) {
      PyTypeObject* t = type->get();
      if (t == nullptr || !add_to_module(module, type->name(), reinterpret_cast<PyObject*>(t))) return -1;
    }
    for (size_t i = 0; i < kExceptionTypeCount; ++i) {
      LazyType* type = kExceptionTypes[i];
      PyTypeObject* t = type->get();
      if (t == nullptr || !add_to_module(module, type->name(), reinterpret_cast<PyObject*>(t))) return -1;
    }
    return 0;
  });
}

// ---- Module definition.
//
// The canonical description of the module is the slot list that PyModExport_veq_sdk returns to
// interpreters that load modules through a slot-based export. Interpreters that call PyInit_veq_sdk
// get a PyModuleDef derived from the same list. A slot this interpreter's headers do not name is
// left out: no version is handed a number it does not know.

constexpr char kModuleName[] = "veq_sdk";
constexpr char kModuleDoc[] = "";

#ifdef Py_mod_abi
// ABI information record: version 1.0, flags 2, the rest zero.
struct AbiInfo {
  // The interpreter reads this record through a plain pointer, so the order and width of the
  // fields must stay: 1 + 1 + 2 + 4 + 4 bytes, 12 in all with no padding.
  uint8_t major;
  uint8_t minor;
  uint16_t flags;
  uint32_t build_version;
  uint32_t abi_version;
};
const AbiInfo kAbiInfo = {1, 0, 2, 0, 0};
#endif

// Py_MOD_GIL_NOT_USED keeps a free-threaded interpreter from turning its global lock back on at
// import, so module code may run in several threads at once there. The refusal of subinterpreters
// matches the in_main_interpreter check in veq_sdk_exec, which also covers headers without that
// slot.
PyModuleDef_Slot g_export_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&veq_sdk_exec)},
#ifdef Py_mod_abi
    {Py_mod_abi, const_cast<AbiInfo*>(&kAbiInfo)},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_name
    {Py_mod_name, const_cast<char*>(kModuleName)},
#endif
#ifdef Py_mod_doc
    {Py_mod_doc, const_cast<char*>(kModuleDoc)},
#endif
    {0, nullptr},
};

// Has the same length as g_export_slots, so a copy of the whole list fits. Entries start as zero
// and a zero slot number ends the list, so it stays terminated even when some slots are left out.
PyModuleDef_Slot g_def_slots[sizeof(g_export_slots) / sizeof(g_export_slots[0])] = {};

// Size 0 says that the module keeps no per-module state; a negative size is not allowed together
// with slots. The method table is null because veq_sdk_exec adds the functions itself.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, kModuleName, kModuleDoc, 0, nullptr, g_def_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace veqpy

// The name must be PyInit_ followed by the module name, and the symbol must be visible, or the
// import machinery cannot find it.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_veq_sdk() {
  return veqpy::init_module_def<veqpy::g_export_slots, veqpy::g_def_slots, &veqpy::g_module_def>();
}

// Returns the static list itself, so the caller has nothing to free. No module is filled here;
// veq_sdk_exec runs later, through the Py_mod_exec slot.
extern "C" __attribute__((visibility("default"))) PyModuleDef_Slot* PyModExport_veq_sdk() {
  return veqpy::g_export_slots;
}
