/*
 * Defines the Python exception classes for SDK errors and raises them. The table kDefs drives
 * everything: a class's position in it selects its lazy type and the template instantiations that
 * create it, construct its instances and read its attributes. To raise, raise_sdk_error maps the
 * error kind to a position, gets the type, packs the arguments that its constructor expects and
 * sets the Python error. Python then builds the instance through exception_new, which copies those
 * arguments into C++ fields for the read-only attributes.
 */
#include "python/errors.h"

#include <array>
#include <new>
#include <utility>

namespace veqpy {

namespace {

// ---- Exception classes

enum class Shape { Message, MessageDetails, MessageCode };

struct ExceptionDef {
  const char* name;
  const char* doc;
  Shape shape;
};

// Positions matter: index_of_kind returns them as plain numbers and kExceptionTypes lists them one
// by one. Inserting an entry in the middle shifts each later class, so both places have to follow.
constexpr ExceptionDef kDefs[] = {
    {"ParameterOutOfRangeError",
     "ParameterOutOfRangeError(message)\n--\n\n"
     "Parameter value is outside the acceptable range. Check documentation for valid values.",
     Shape::Message},
    {"NotInitializedError",
     "NotInitializedError(message)\n--\n\n"
     "Handle must be initialized before this operation. Call `Processor.initialize`, `Vad.initialize`, or "
     "`Collector.initialize` first.",
     Shape::Message},
    {"AudioConfigUnsupportedError",
     "AudioConfigUnsupportedError(message)\n--\n\n"
     "Audio configuration (sample_rate, block_size) is not supported by the model.",
     Shape::Message},
    {"AudioConfigMismatchError",
     "AudioConfigMismatchError(message)\n--\n\n"
     "Audio configuration differs from the one provided during initialization.",
     Shape::Message},
    {"ProcessingNotAllowedError",
     "ProcessingNotAllowedError(message)\n--\n\n"
     "Processing is not allowed because the session was terminated.",
     Shape::Message},
    {"InternalError", "InternalError(message)\n--\n\nInternal error occurred. Contact support.", Shape::Message},
    {"ParameterFixedError",
     "ParameterFixedError(message)\n--\n\n"
     "The requested parameter is read-only for this model type and cannot be modified.\n\n"
     "Deprecated: this error is no longer raised.",
     Shape::Message},
    {"ModelInvalidError",
     "ModelInvalidError(message)\n--\n\nThe model file is invalid or corrupted. Verify the file is correct.",
     Shape::Message},
    {"ModelVersionUnsupportedError",
     "ModelVersionUnsupportedError(message)\n--\n\n"
     "The model file version is not compatible with this SDK version.",
     Shape::Message},
    {"ModelTypeUnsupportedError",
     "ModelTypeUnsupportedError(message)\n--\n\nThe model type is not supported by this operation.",
     Shape::Message},
    {"FilePathInvalidError", "FilePathInvalidError(message)\n--\n\nThe file path is invalid.", Shape::Message},
    {"FileSystemError",
     "FileSystemError(message)\n--\n\n"
     "The model file cannot be opened due to a filesystem error. Verify that the file exists.",
     Shape::Message},
    {"ModelDataUnalignedError",
     "ModelDataUnalignedError(message)\n--\n\nThe model data is not aligned to 64 bytes.", Shape::Message},
    {"ModelDownloadError", "ModelDownloadError(message, details)\n--\n\nModel download error occurred.",
     Shape::MessageDetails},
    {"UnknownError", "UnknownError(message, error_code)\n--\n\nUnknown error code encountered.", Shape::MessageCode},
};
constexpr size_t kCount = sizeof(kDefs) / sizeof(kDefs[0]);

// base comes first so that the inherited BaseException code can work on the same pointer. The
// other fields lie in memory allocated by the base tp_new, so exception_new constructs the strings
// and the flag in place and exception_dealloc destroys the strings by hand. details stays empty
// and error_code 0 for shapes that do not use them.
struct ExceptionObject {
  PyBaseExceptionObject base;
  std::string message;
  std::string details;
  int32_t error_code;
  BorrowFlag borrow;
};

BorrowFlag* exception_flag(PyObject* self) { return &reinterpret_cast<ExceptionObject*>(self)->borrow; }

PyTypeObject* exception_base() { return reinterpret_cast<PyTypeObject*>(PyExc_Exception); }

// Declared ahead of its definition because g_types stores its address, while the getters it
// installs refer to g_types.
template <size_t I>
PyTypeObject* create_exception();

// Expands the index sequence into one LazyType per table entry, so entry 13 gets the name
// "ModelDownloadError" and create_exception<13>. The index has to be a template argument because
// the creator is passed as a plain function pointer, which cannot carry data.
template <size_t... Is>
auto make_lazy_types(std::index_sequence<Is...>) {
  return std::array<LazyType, sizeof...(Is)>{LazyType(kDefs[Is].name, &create_exception<Is>, &exception_flag)...};
}

std::array<LazyType, kCount> g_types = make_lazy_types(std::make_index_sequence<kCount>{});

constexpr const char* kMessageNames[] = {"message"};
constexpr const char* kDetailsNames[] = {"message", "details"};
constexpr const char* kCodeNames[] = {"message", "error_code"};

// Validates and converts the arguments before allocating anything. exception_dealloc destroys both
// strings unconditionally, so an object must not exist until they can be constructed; after tp_new
// succeeds, no remaining step can fail.
template <size_t I>
PyObject* exception_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const ExceptionDef& def = kDefs[I];
    // Has to outlive the binding call, as params receives a pointer into it.
    const std::string full_name = std::string(def.name) + ".__new__()";
    const char* const* names = def.shape == Shape::Message          ? kMessageNames
                               : def.shape == Shape::MessageDetails ? kDetailsNames
                                                                    : kCodeNames;
    // For ModelDownloadError the names are "message" and "details" and the count is 2; for
    // InternalError just "message" and 1.
    const Py_ssize_t count = def.shape == Shape::Message ? 1 : 2;
    const Params params{full_name.c_str(), names, count, count};
    // Sized for the larger shapes. The second slot is read only after a test that the shape has a
    // second argument.
    PyObject* bound[2];
    if (!bind_tuple(params, args, kwargs, bound)) return nullptr;
    std::string message;
    std::string details;
    int32_t code = 0;
    if (!to_str(bound[0], "message", &message)) return nullptr;
    if (def.shape == Shape::MessageDetails && !to_str(bound[1], "details", &details)) return nullptr;
    if (def.shape == Shape::MessageCode && !to_i32(bound[1], "error_code", &code)) return nullptr;
    // The base constructor stores the positional arguments in the exception's args, which the
    // default str() and repr() use.
    PyObject* self = exception_base()->tp_new(type, args, kwargs);
    if (self == nullptr) return nullptr;
    auto* obj = reinterpret_cast<ExceptionObject*>(self);
    // Placement new is needed because this memory holds no string objects yet; assigning to them
    // would be undefined behaviour.
    new (&obj->message) std::string(std::move(message));
    new (&obj->details) std::string(std::move(details));
    obj->error_code = code;
    new (&obj->borrow) BorrowFlag(0);
    return self;
  });
}

// The type is read first because the base tp_dealloc frees self. Untracking comes before the
// fields are torn down, so that the garbage collector does not visit a half-destroyed object.
void exception_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  auto* obj = reinterpret_cast<ExceptionObject*>(self);
  obj->message.~basic_string();
  obj->details.~basic_string();
  exception_base()->tp_dealloc(self);
  // An instance of a heap type holds a reference to its type. It is dropped last, since the type
  // must stay valid while the base deallocator runs.
  Py_DECREF(type);
}

template <size_t I>
PyObject* get_message(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_types[I], borrow, BorrowKind::Shared)) return nullptr;
    const std::string& m = reinterpret_cast<ExceptionObject*>(self)->message;
    // The explicit length keeps text after an embedded NUL character, which a plain C string call
    // would cut off.
    return PyUnicode_FromStringAndSize(m.data(), static_cast<Py_ssize_t>(m.size()));
  });
}

template <size_t I>
PyObject* get_details(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_types[I], borrow, BorrowKind::Shared)) return nullptr;
    const std::string& d = reinterpret_cast<ExceptionObject*>(self)->details;
    return PyUnicode_FromStringAndSize(d.data(), static_cast<Py_ssize_t>(d.size()));
  });
}

template <size_t I>
PyObject* get_error_code(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, g_types[I], borrow, BorrowKind::Shared)) return nullptr;
    return PyLong_FromLong(reinterpret_cast<ExceptionObject*>(self)->error_code);
  });
}

template <size_t I>
PyTypeObject* create_exception() {
  const ExceptionDef& def = kDefs[I];
  static PyGetSetDef getset[3] = {};
  // The null setter makes the attribute read-only from Python; the second attribute is handled in
  // the same way.
  getset[0] = {"message", &get_message<I>, nullptr, nullptr, nullptr};
  if (def.shape == Shape::MessageDetails) getset[1] = {"details", &get_details<I>, nullptr, nullptr, nullptr};
  if (def.shape == Shape::MessageCode) getset[1] = {"error_code", &get_error_code<I>, nullptr, nullptr, nullptr};
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(def.doc)},
      {Py_tp_new, reinterpret_cast<void*>(&exception_new<I>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&exception_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(exception_base()->tp_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(exception_base()->tp_clear)},
      {Py_tp_getset, getset},
      {0, nullptr},
  };
  // The garbage collection flag matches the base Exception class, which can hold references to
  // other objects and so take part in cycles.
  return make_heap_type(def.name, sizeof(ExceptionObject), Py_TPFLAGS_HAVE_GC, slots, PyExc_Exception);
}

// Maps an error kind to its position in kDefs. Position 6, ParameterFixedError, is not returned
// for any kind, so the numbers jump from 5 to 7. The switch has no default, which lets a compiler
// warn when a new enumerator lacks a case.
size_t index_of_kind(sdk::ErrorKind kind) {
  switch (kind) {
    case sdk::ErrorKind::ParameterOutOfRange: return 0;
    case sdk::ErrorKind::NotInitialized: return 1;
    case sdk::ErrorKind::AudioConfigUnsupported: return 2;
    case sdk::ErrorKind::AudioConfigMismatch: return 3;
    case sdk::ErrorKind::ProcessingNotAllowed: return 4;
    case sdk::ErrorKind::Internal: return 5;
    case sdk::ErrorKind::ModelInvalid: return 7;
    case sdk::ErrorKind::ModelVersionUnsupported: return 8;
    case sdk::ErrorKind::ModelTypeUnsupported: return 9;
    case sdk::ErrorKind::FilePathInvalid: return 10;
    case sdk::ErrorKind::FileSystem: return 11;
    case sdk::ErrorKind::ModelDataUnaligned: return 12;
    case sdk::ErrorKind::ModelDownload: return 13;
    case sdk::ErrorKind::Unknown: return 14;
  }
  return 14;
}

}  // namespace

// Gives other code the types as pointers without exposing the array type. Adding a class to kDefs
// needs an entry here too; the static_assert below stops the build if the two counts differ.
LazyType* const kExceptionTypes[] = {
    &g_types[0], &g_types[1], &g_types[2],  &g_types[3],  &g_types[4],  &g_types[5],  &g_types[6], &g_types[7],
    &g_types[8], &g_types[9], &g_types[10], &g_types[11], &g_types[12], &g_types[13], &g_types[14],
};
const size_t kExceptionTypeCount = kCount;
static_assert(sizeof(kExceptionTypes) / sizeof(kExceptionTypes[0]) == kCount);

LazyType& exception_type(sdk::ErrorKind kind) { return g_types[index_of_kind(kind)]; }

// Must be called with the GIL held, and leaves its result in Python's error indicator. The null
// return lets callers pass it straight back to the interpreter.
PyObject* raise_sdk_error(const sdk::SdkError& error) {
  LazyType& lazy = exception_type(error.kind());
  PyTypeObject* type = lazy.get();
  if (type == nullptr) {
    // Reports and clears the error left by the failed type creation before raise_panic raises its
    // own.
    PyErr_WriteUnraisable(Py_None);
    return raise_panic(std::string("failed to create type object for `") + lazy.name() + "`");
  }
  const std::string message = error.message();
  PyObject* args = nullptr;
  // The tuple must match the shape of the chosen class, because its items become the arguments of
  // exception_new. An Unknown error with message "x" and code 42 gives ("x", 42), which fills
  // message and error_code; a one-item tuple would be refused there.
  if (error.kind() == sdk::ErrorKind::ModelDownload) {
    args = Py_BuildValue("(s#s#)", message.data(), static_cast<Py_ssize_t>(message.size()), error.details().data(),
                         static_cast<Py_ssize_t>(error.details().size()));
  } else if (error.kind() == sdk::ErrorKind::Unknown) {
    args = Py_BuildValue("(s#i)", message.data(), static_cast<Py_ssize_t>(message.size()), error.code());
  } else {
    args = Py_BuildValue("(s#)", message.data(), static_cast<Py_ssize_t>(message.size()));
  }
  // The s# format decodes UTF-8, so bytes that are not valid UTF-8 fail here, as does running out
  // of memory. The original error is cleared and replaced with the generic panic.
  if (args == nullptr) {
    PyErr_Clear();
    return raise_panic(kGenericPanic);
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(type), args);
  // PyErr_SetObject takes its own references, so the local one is released here.
  Py_DECREF(args);
  // Callers match on the fixed message; what caused this error goes beside it, as a note.
  if (!error.cause().empty()) add_note_to_raised(error.cause());
  return nullptr;
}

}  // namespace veqpy
