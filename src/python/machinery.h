// What every class, method and property of the module goes through: entry guards, borrow flags,
// argument binding and conversion, and lazily created heap types.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "python/gil.h"
#include "python/panic.h"

namespace veqpy {

// Runs `body` as an entry point does: depth counted, deferred releases applied, a C++ exception
// that escapes turned into the panic exception. `body` returns `failure` with an error set.
template <class R, class F>
R guarded(R failure, F&& body) noexcept {
  EntryScope scope;
  try {
    return body();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic(kGenericPanic);
  }
  return failure;
}

// ---- Borrow flags: 0 free, n > 0 shared borrows, -1 one mutable borrow.

using BorrowFlag = std::atomic<int64_t>;

enum class BorrowKind { Shared, Mut };

// Takes a borrow or sets RuntimeError "Already mutably borrowed" / "Already borrowed".
class Borrow {
 public:
  Borrow() = default;
  ~Borrow() { release(); }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

  bool acquire(BorrowFlag& flag, BorrowKind kind);
  void release();

 private:
  BorrowFlag* flag_ = nullptr;
  BorrowKind kind_ = BorrowKind::Shared;
};

// ---- Heap types, created on first use and kept for the life of the process.

class LazyType {
 public:
  using Create = PyTypeObject* (*)();
  using FlagOf = BorrowFlag* (*)(PyObject*);
  constexpr LazyType(const char* name, Create create, FlagOf flag_of)
      : name_(name), create_(create), flag_of_(flag_of) {}

  const char* name() const { return name_; }
  // The type object (borrowed), or nullptr with the creation error set.
  PyTypeObject* get();
  // As get(), but a creation failure is a broken invariant: reported as unraisable, then the
  // panic exception is set.
  PyTypeObject* get_or_panic();
  bool is_instance(PyObject* obj);
  BorrowFlag* flag_of(PyObject* obj) const { return flag_of_(obj); }

 private:
  const char* name_;
  Create create_;
  FlagOf flag_of_;
  std::atomic<PyTypeObject*> type_{nullptr};
};

// Creates a heap type "veq_sdk.<name>" from slots. A class without a constructor (no Py_tp_new
// slot) cannot be instantiated; no class can be subclassed.
PyTypeObject* make_heap_type(const char* name, int basicsize, unsigned flags, PyType_Slot* slots,
                             PyObject* base = nullptr);

// Deallocation of a non-GC object of this module: release what it owns, free it, drop its type.
template <class Obj>
void dealloc_object(PyObject* self, void (*release)(Obj*)) {
  PyTypeObject* type = Py_TYPE(self);
  try {
    release(reinterpret_cast<Obj*>(self));
  } catch (...) {
    raise_panic(kGenericPanic);
    PyErr_WriteUnraisable(self);
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Allocates an object of `type` through its allocator (nullptr with an error set on failure).
template <class Obj>
Obj* alloc_object(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return reinterpret_cast<Obj*>(alloc(type, 0));
}

// The slots of a PyModuleDef derived from a slot-based export list: all but the name and doc,
// which travel in the definition's own fields. `out` has room for the whole list.
void module_def_slots(const PyModuleDef_Slot* export_slots, PyModuleDef_Slot* out);

// The body of a PyInit_ entry point: derives the definition's slots once, then hands it over.
template <const PyModuleDef_Slot* kExportSlots, PyModuleDef_Slot* kDefSlots, PyModuleDef* kDef>
PyObject* init_module_def() {
  static const bool built = (module_def_slots(kExportSlots, kDefSlots), true);
  (void)built;
  return PyModuleDef_Init(kDef);
}

// Stores `type` in the module under `name` and appends the name to `__all__`.
bool add_to_module(PyObject* module, const char* name, PyObject* value);

// ---- Argument binding (positional or keyword, CPython's rules).

struct Params {
  const char* full_name;  // "Class.method()", "function()" or "Class.__new__()"
  const char* const* names;
  Py_ssize_t count;
  Py_ssize_t required;
};

// Fills out[0..count) with borrowed references, nullptr for an absent optional parameter.
bool bind_fastcall(const Params& p, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out);
bool bind_tuple(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out);

// ---- Conversions. On failure each sets the conversion's error, adds the note
// "while processing '<name>'" and returns false.

bool add_processing_note(const char* name);
// Adds `note` to the raised exception (PEP 678: its __notes__, which tracebacks print); a note that
// cannot be added is left out. The raised exception stays set.
void add_note_to_raised(const std::string& note);
bool to_u32(PyObject* obj, const char* name, uint32_t* out);
bool to_u64(PyObject* obj, const char* name, uint64_t* out);
bool to_i32(PyObject* obj, const char* name, int32_t* out);
bool to_bool(PyObject* obj, const char* name, bool* out);
bool to_str(PyObject* obj, const char* name, std::string* out);
bool to_optional_str(PyObject* obj, const char* name, std::optional<std::string>* out);
// A str or an os.PathLike yielding str; its bytes in the file-system encoding with its error
// handler, as os.fsencode gives them (a surrogate that handler cannot encode raises).
bool to_path(PyObject* obj, const char* name, std::string* out);
// A path from the file system as str, decoded as os.fsdecode does (the inverse of to_path).
PyObject* from_path(const std::string& path);
// The instance check for class arguments: TypeError "'{}' object is not an instance of '{}'".
bool check_instance(PyObject* obj, LazyType& type, const char* name);

// Issues `message` as a DeprecationWarning for the calling Python frame. False with the error set
// when the filters turn the warning into an error.
bool warn_deprecated(const char* message);

// Receives self: checks its class and takes the borrow (errors set on failure).
bool receive_self(PyObject* self, LazyType& type, Borrow& borrow, BorrowKind kind);

}  // namespace veqpy
