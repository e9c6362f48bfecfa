/*
 * Implements the shared steps between a Python call and the native code: binding arguments,
 * converting them, checking classes, taking borrows and creating types. A call typically binds its
 * arguments into an array of borrowed references, receives self with a borrow, then converts each
 * value in turn. Failures are reported as false or nullptr with a Python exception set, so a
 * caller only has to return at once. The argument converters also attach a note naming the
 * parameter, and they do so once, at the place where the error arises. Apart from the atomics in
 * the borrow flags and the lazy types, the code keeps no state of its own, and it expects the
 * interpreter lock to be held.
 */
#include "python/machinery.h"

#include <cstring>
#include <vector>

namespace veqpy {

namespace {

// For an int passed where a str is needed the text reads "'int' object is not an instance of
// 'str'". If fetching the type's name fails, that error stays set instead.
void set_not_instance(PyObject* obj, const char* class_name) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", class_name);
    return;
  }
  PyObject* type_name = PyType_GetName(Py_TYPE(obj));
  if (type_name == nullptr) return;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", type_name, class_name);
  Py_DECREF(type_name);
}

// Returns -1 when no name matches; a key that is not a str matches nothing, so put_keyword reports
// it as unexpected.
Py_ssize_t index_of(const Params& p, PyObject* key) {
  for (Py_ssize_t i = 0; i < p.count; ++i) {
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, p.names[i]) == 0) return i;
  }
  return -1;
}

// Returns false in every case so that the binders can return its result directly. With 2 required
// of 3 parameters and 4 given, the message says "takes from 2 to 3 positional arguments but 4 were
// given".
bool too_many_positional(const Params& p, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  if (p.required != p.count) {
    PyErr_Format(PyExc_TypeError, "%s takes from %zd to %zd positional arguments but %zd %s given", p.full_name,
                 p.required, p.count, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given", p.full_name, p.count, given,
                 verb);
  }
  return false;
}

bool put_keyword(const Params& p, PyObject* key, PyObject* value, PyObject** out) {
  const Py_ssize_t i = index_of(p, key);
  if (i < 0) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", p.full_name, key);
    return false;
  }
  // A filled entry means the argument already came by position or by an earlier keyword. This
  // relies on the binders setting all entries to nullptr first.
  if (out[i] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", p.full_name, p.names[i]);
    return false;
  }
  out[i] = value;
  return true;
}

// Only the first `required` entries are checked, so required parameters must come before optional
// ones in the names array.
bool check_required(const Params& p, PyObject** out) {
  std::vector<const char*> missing;
  for (Py_ssize_t i = 0; i < p.required; ++i) {
    if (out[i] == nullptr) missing.push_back(p.names[i]);
  }
  if (missing.empty()) return true;
  std::string msg = p.full_name;
  msg += " missing " + std::to_string(missing.size()) + " required positional argument";
  if (missing.size() > 1) msg += "s";
  msg += ": ";
  // Two missing names read "'a' and 'b'"; three read "'a', 'b', and 'c'", with a comma before the
  // "and".
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i != 0) {
      if (missing.size() > 2) msg += ",";
      msg += i == missing.size() - 1 ? " and " : " ";
    }
    msg += "'";
    msg += missing[i];
    msg += "'";
  }
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

}  // namespace

// A Borrow tracks a single flag, so it must not acquire again before it is released: the first
// flag would be forgotten and stay taken.
bool Borrow::acquire(BorrowFlag& flag, BorrowKind kind) {
  if (kind == BorrowKind::Shared) {
    int64_t current = flag.load(std::memory_order_relaxed);
    for (;;) {
      if (current == -1) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return false;
      }
      // A failed exchange reloads `current`, so the loop tests for a mutable borrow again before
      // retrying. Two shared borrows turn the flag from 2 to 3.
      if (flag.compare_exchange_weak(current, current + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        break;
      }
    }
  } else {
    int64_t expected = 0;
    // Only a free flag can go from 0 to -1, so shared borrows and another mutable one are both
    // refused here, with the same message.
    if (!flag.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return false;
    }
  }
  // Recorded only on success, so the destructor of a refused Borrow leaves the flag alone.
  flag_ = &flag;
  kind_ = kind;
  return true;
}

void Borrow::release() {
  // A Borrow that holds nothing, or was already released, does nothing, so an explicit release
  // followed by the destructor lowers the count once.
  if (flag_ == nullptr) return;
  if (kind_ == BorrowKind::Shared) {
    flag_->fetch_sub(1, std::memory_order_release);
  } else {
    flag_->store(0, std::memory_order_release);
  }
  flag_ = nullptr;
}

PyTypeObject* LazyType::get() {
  PyTypeObject* type = type_.load(std::memory_order_acquire);
  if (type != nullptr) return type;
  PyTypeObject* created = create_();
  if (created == nullptr) return nullptr;
  // Two threads can both get as far as creating the type. The first to store it wins; for the
  // other, the failed exchange loads the winner into `type`, and its own copy is dropped, so all
  // callers see one type object.
  if (!type_.compare_exchange_strong(type, created, std::memory_order_acq_rel)) {
    Py_DECREF(created);
    return type;
  }
  return created;
}

PyTypeObject* LazyType::get_or_panic() {
  PyTypeObject* type = get();
  if (type != nullptr) return type;
  // Reports and clears the creation error, leaving the panic as the exception the caller sees.
  PyErr_WriteUnraisable(Py_None);
  raise_panic(std::string("failed to create type object for `") + name_ + "`");
  return nullptr;
}

// False can also mean that the type could not be created, in which case an error is set.
bool LazyType::is_instance(PyObject* obj) {
  PyTypeObject* type = get();
  return type != nullptr && PyObject_TypeCheck(obj, type);
}

PyTypeObject* make_heap_type(const char* name, int basicsize, unsigned flags, PyType_Slot* slots, PyObject* base) {
  bool has_new = false;
  // The constructor slot decides whether Python code may instantiate the class, so the flag cannot
  // disagree with the slots.
  for (PyType_Slot* s = slots; s->slot != 0; ++s) has_new |= s->slot == Py_tp_new;
  // The type keeps its own copy of the name.
  const std::string qualified = std::string("veq_sdk.") + name;
  PyType_Spec spec{};
  spec.name = qualified.c_str();
  spec.basicsize = basicsize;
  spec.itemsize = 0;
  spec.flags = Py_TPFLAGS_DEFAULT | flags | (has_new ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION);
  spec.slots = slots;
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&spec, base));
}

// The name and doc slots are skipped only where the Python headers define them. The terminator is
// written too, so `out` needs an entry for it.
void module_def_slots(const PyModuleDef_Slot* export_slots, PyModuleDef_Slot* out) {
  size_t n = 0;
  for (const PyModuleDef_Slot* s = export_slots; s->slot != 0; ++s) {
#ifdef Py_mod_name
    if (s->slot == Py_mod_name) continue;
#endif
#ifdef Py_mod_doc
    if (s->slot == Py_mod_doc) continue;
#endif
    out[n++] = *s;
  }
  out[n] = {0, nullptr};
}

bool add_to_module(PyObject* module, const char* name, PyObject* value) {
  if (PyModule_AddObjectRef(module, name, value) < 0) return false;
  PyObject* dict = PyModule_GetDict(module);
  // The lookups of `__all__` give borrowed references. A newly made list is kept alive by the
  // module's dictionary, so the local reference is dropped and the list is looked up again.
  PyObject* all = PyDict_GetItemString(dict, "__all__");
  bool ok = true;
  if (all == nullptr) {
    PyObject* list = PyList_New(0);
    ok = list != nullptr && PyDict_SetItemString(dict, "__all__", list) == 0;
    Py_XDECREF(list);
    all = ok ? PyDict_GetItemString(dict, "__all__") : nullptr;
  }
  PyObject* text = all != nullptr ? PyUnicode_FromString(name) : nullptr;
  // An `__all__` that is not a list counts as a failure, as does an earlier step that left `text`
  // null. The value itself has already been added to the module by then.
  ok = text != nullptr && PyList_Check(all) && PyList_Append(all, text) == 0;
  Py_XDECREF(text);
  if (!ok) {
    PyErr_Clear();
    raise_panic("could not append __name__ to __all__");
    return false;
  }
  return true;
}

bool bind_fastcall(const Params& p, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) {
  // The count can carry a flag bit of the vectorcall protocol, which has to be masked off before
  // it is used as an index.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  for (Py_ssize_t i = 0; i < p.count; ++i) out[i] = nullptr;
  if (nargs > p.count) return too_many_positional(p, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Keyword values follow the positional ones in `args`. For f(a, b, c=1) nargs is 2, so the
      // value of c is args[2].
      if (!put_keyword(p, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return check_required(p, out);
}

// The counterpart of bind_fastcall for constructors, which receive a tuple and a dictionary;
// either may be null.
bool bind_tuple(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  for (Py_ssize_t i = 0; i < p.count; ++i) out[i] = nullptr;
  if (nargs > p.count) return too_many_positional(p, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!put_keyword(p, key, value, out)) return false;
    }
  }
  return check_required(p, out);
}

// Returns false so that a converter can add the note and fail in one statement.
bool add_processing_note(const char* name) {
  add_note_to_raised(std::string("while processing '") + name + "'");
  return false;
}

void add_note_to_raised(const std::string& note) {
#if PY_VERSION_HEX >= 0x030C0000
  // Takes the exception out of the thread state, since Python code must not be called with one
  // set; it is put back below.
  PyObject* value = PyErr_GetRaisedException();
  if (value != nullptr) {
    PyObject* result = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (result == nullptr) PyErr_Clear();
    Py_XDECREF(result);
  }
  PyErr_SetRaisedException(value);
#else
  PyObject* type;
  PyObject* value;
  PyObject* tb;
  PyErr_Fetch(&type, &value, &tb);
  // Fetched errors may hold only a type and a message; normalizing makes a real exception object
  // whose add_note method can be called.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    PyObject* result = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    // Where exceptions have no add_note, the lookup error is discarded and the original exception
    // is restored without the note.
    if (result == nullptr) PyErr_Clear();
    Py_XDECREF(result);
  }
  PyErr_Restore(type, value, tb);
#endif
}

bool to_u64(PyObject* obj, const char* name, uint64_t* out) {
  // Accepts ints and objects with __index__, while a float such as 1.0 raises TypeError.
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return add_processing_note(name);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The error value is also what the largest 64-bit number converts to, so only a set exception
  // tells failure from that valid input. Negative numbers fail here.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return add_processing_note(name);
  *out = v;
  return true;
}

bool to_u32(PyObject* obj, const char* name, uint32_t* out) {
  uint64_t v = 0;
  // to_u64 has already added the note, so a second one is not added here.
  if (!to_u64(obj, name, &v)) return false;
  // 4294967295 passes and 4294967296 is refused.
  if (v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return add_processing_note(name);
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

bool to_i32(PyObject* obj, const char* name, int32_t* out) {
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return add_processing_note(name);
  const long long v = PyLong_AsLongLong(index);
  Py_DECREF(index);
  // -1 is a valid result as well as the error value, so the exception decides.
  if (v == -1 && PyErr_Occurred()) return add_processing_note(name);
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return add_processing_note(name);
  }
  *out = static_cast<int32_t>(v);
  return true;
}

bool to_bool(PyObject* obj, const char* name, bool* out) {
  if (PyBool_Check(obj)) {
    *out = obj == Py_True;
    return true;
  }
  const char* tp = Py_TYPE(obj)->tp_name;
  // NumPy's boolean is recognized by its type name, which needs no dependency on NumPy. Other
  // truthy values, such as the int 1, are refused.
  if (std::strcmp(tp, "numpy.bool_") == 0 || std::strcmp(tp, "numpy.bool") == 0) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return add_processing_note(name);
    *out = truth != 0;
    return true;
  }
  set_not_instance(obj, "bool");
  return add_processing_note(name);
}

bool to_str(PyObject* obj, const char* name, std::string* out) {
  if (!PyUnicode_Check(obj)) {
    set_not_instance(obj, "str");
    return add_processing_note(name);
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return add_processing_note(name);
  // Copied by length, so embedded null characters survive and the result does not depend on the
  // Python object's lifetime.
  out->assign(utf8, static_cast<size_t>(size));
  return true;
}

bool to_optional_str(PyObject* obj, const char* name, std::optional<std::string>* out) {
  // Covers both an omitted argument, which the binders leave as nullptr, and an explicit None.
  if (obj == nullptr || obj == Py_None) {
    out->reset();
    return true;
  }
  std::string s;
  if (!to_str(obj, name, &s)) return false;
  *out = std::move(s);
  return true;
}

bool to_path(PyObject* obj, const char* name, std::string* out) {
  PyObject* path = PyOS_FSPath(obj);
  if (path == nullptr) return add_processing_note(name);
  // os.PathLike objects may also yield bytes; those are refused, as only str is accepted.
  if (!PyUnicode_Check(path)) {
    PyErr_Format(PyExc_TypeError, "expected str or a path-like object yielding str, not %.200s",
                 Py_TYPE(path)->tp_name);
    Py_DECREF(path);
    return add_processing_note(name);
  }
  // The bytes the operating system knows the path by, as os.fsencode gives them: a name that is not
  // valid UTF-8 (an undecodable byte held as a lone surrogate) keeps its bytes instead of being
  // replaced, so the path never names a different file.
  PyObject* bytes = PyUnicode_EncodeFSDefault(path);
  Py_DECREF(path);
  if (bytes == nullptr) return add_processing_note(name);
  out->assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return true;
}

PyObject* from_path(const std::string& path) {
  return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

bool check_instance(PyObject* obj, LazyType& type, const char* name) {
  // If the type itself cannot be created, the panic is left without a note, because the argument
  // is not at fault.
  PyTypeObject* t = type.get_or_panic();
  if (t == nullptr) return false;
  if (PyObject_TypeCheck(obj, t)) return true;
  set_not_instance(obj, type.name());
  return add_processing_note(name);
}

bool warn_deprecated(const char* message) { return PyErr_WarnEx(PyExc_DeprecationWarning, message, 1) == 0; }

bool receive_self(PyObject* self, LazyType& type, Borrow& borrow, BorrowKind kind) {
  PyTypeObject* t = type.get_or_panic();
  if (t == nullptr) return false;
  if (!PyObject_TypeCheck(self, t)) {
    set_not_instance(self, type.name());
    return false;
  }
  // The class check has to come first, because flag_of reinterprets self as the class's own
  // struct. The caller's Borrow then holds the flag until it is destroyed or released.
  return borrow.acquire(*type.flag_of(self), kind);
}

}  // namespace veqpy
