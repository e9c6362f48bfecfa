/*
 * Builds two Python enumeration-like types, each with three members numbered 0 to 2, and reads
 * those numbers back for native calls. An EnumDef describes each type, and shared helpers
 * implement repr, int conversion and comparison from it. Thin wrappers bind a definition to those
 * helpers, because CPython's slot signatures have no room for an extra argument. Types are made
 * through LazyType objects, whose creators allocate the members and attach them to the class. A
 * member's value is written once, at creation, and only read afterwards.
 */
#include <new>

#include "python/classes.h"
#include "python/errors.h"

namespace veqpy {

namespace {

// value is the member's position in EnumDef::members, from 0 to 2. The object owns no outside
// resource, hence the empty param_release.
struct ParameterObject {
  PyObject_HEAD
  uint8_t value;
  BorrowFlag borrow;
};

ParameterObject* as_param(PyObject* self) { return reinterpret_cast<ParameterObject*>(self); }
BorrowFlag* param_flag(PyObject* self) { return &as_param(self)->borrow; }

void param_release(ParameterObject*) {}
void param_dealloc(PyObject* self) { dealloc_object<ParameterObject>(self, &param_release); }

// The position of a name in members is also its numeric value, so reordering the names changes the
// number each one stands for. type points to the LazyType used to accept self and to recognise
// other members of the same enumeration.
struct EnumDef {
  const char* class_name;
  const char* doc;
  const char* members[3];
  LazyType* type;
};

PyObject* enum_repr(PyObject* self, const EnumDef& def) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, *def.type, borrow, BorrowKind::Shared)) return nullptr;
    const uint8_t v = as_param(self)->value;
    // Keeps the lookup inside the three-element members array. A VadParameter with value 1 passes
    // and prints as "VadParameter.Sensitivity".
    if (v >= 3) return raise_panic("enumeration member with an unknown value");
    return PyUnicode_FromFormat("%s.%s", def.class_name, def.members[v]);
  });
}

PyObject* enum_int(PyObject* self, const EnumDef& def) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!receive_self(self, *def.type, borrow, BorrowKind::Shared)) return nullptr;
    return PyLong_FromLong(as_param(self)->value);
  });
}

// Supports only == and !=, against members of the same type or objects with __index__. So
// VadParameter.Sensitivity == 1 is true, while comparing with 1.0 gives NotImplemented because a
// float has no __index__. For the ordering operators both operands yielding NotImplemented makes
// Python raise TypeError.
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op, const EnumDef& def) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (op < Py_LT || op > Py_GE) Py_RETURN_NOTIMPLEMENTED;
    Borrow borrow;
    if (!receive_self(self, *def.type, borrow, BorrowKind::Shared)) return nullptr;
    const long long mine = as_param(self)->value;
    long long theirs = 0;
    if (def.type->is_instance(other)) {
      theirs = as_param(other)->value;
    } else {
      PyObject* index = PyNumber_Index(other);
      if (index == nullptr) {
        // The pending exception must be cleared before returning NotImplemented, as CPython does
        // not allow a result together with an error set. Python then tries the other operand.
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
      }
      theirs = PyLong_AsLongLong(index);
      Py_DECREF(index);
      // -1 is both a valid integer and the error marker, so PyErr_Occurred tells them apart.
      // Comparing with -1 goes on and finds the values unequal; 2**70 overflows long long and ends
      // as NotImplemented.
      if (theirs == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
      }
    }
    if (op == Py_EQ) return PyBool_FromLong(mine == theirs);
    if (op == Py_NE) return PyBool_FromLong(mine != theirs);
    Py_RETURN_NOTIMPLEMENTED;
  });
}

// Members become class attributes when the type is created: one object per member and process.
PyTypeObject* create_enum_type(const EnumDef& def, reprfunc repr, unaryfunc to_int, richcmpfunc compare) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(def.doc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&param_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_nb_int, reinterpret_cast<void*>(to_int)},
      {Py_tp_richcompare, reinterpret_cast<void*>(compare)},
      {0, nullptr},
  };
  PyTypeObject* type = make_heap_type(def.class_name, sizeof(ParameterObject), 0, slots);
  if (type == nullptr) return nullptr;
  // Members can be made only once the type exists, because each is an instance of it.
  for (uint8_t v = 0; v < 3; ++v) {
    auto* member = alloc_object<ParameterObject>(type);
    if (member == nullptr) {
      Py_DECREF(type);
      return nullptr;
    }
    member->value = v;
    new (&member->borrow) BorrowFlag(0);
    const int rc = PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), def.members[v],
                                          reinterpret_cast<PyObject*>(member));
    // The class dictionary took its own reference, so the local one is dropped whether or not the
    // assignment worked.
    Py_DECREF(member);
    if (rc < 0) {
      Py_DECREF(type);
      return nullptr;
    }
  }
  return type;
}

// Declared early to break a cycle: the LazyType objects need these creators, the creators need the
// EnumDef objects, and those hold the addresses of the LazyType objects.
PyTypeObject* create_processor_parameter_type();
PyTypeObject* create_vad_parameter_type();

}  // namespace

LazyType g_processor_parameter_type("ProcessorParameter", &create_processor_parameter_type, &param_flag);
LazyType g_vad_parameter_type("VadParameter", &create_vad_parameter_type, &param_flag);

namespace {

const EnumDef kProcessorParameter{"ProcessorParameter",
                                  "Configurable parameters for audio enhancement.",
                                  {"Bypass", "EnhancementLevel", "VoiceGain"},
                                  &g_processor_parameter_type};
// Values follow the order here: SpeechHoldDuration is 0, Sensitivity 1 and MinimumSpeechDuration
// 2.
const EnumDef kVadParameter{"VadParameter",
                            "Configurable parameters for voice activity detection.",
                            {"SpeechHoldDuration", "Sensitivity", "MinimumSpeechDuration"},
                            &g_vad_parameter_type};

PyObject* processor_parameter_repr(PyObject* self) { return enum_repr(self, kProcessorParameter); }
PyObject* processor_parameter_int(PyObject* self) { return enum_int(self, kProcessorParameter); }
PyObject* processor_parameter_compare(PyObject* self, PyObject* other, int op) {
  return enum_richcompare(self, other, op, kProcessorParameter);
}
PyObject* vad_parameter_repr(PyObject* self) { return enum_repr(self, kVadParameter); }
PyObject* vad_parameter_int(PyObject* self) { return enum_int(self, kVadParameter); }
PyObject* vad_parameter_compare(PyObject* self, PyObject* other, int op) {
  return enum_richcompare(self, other, op, kVadParameter);
}

PyTypeObject* create_processor_parameter_type() {
  return create_enum_type(kProcessorParameter, &processor_parameter_repr, &processor_parameter_int,
                          &processor_parameter_compare);
}
PyTypeObject* create_vad_parameter_type() {
  return create_enum_type(kVadParameter, &vad_parameter_repr, &vad_parameter_int, &vad_parameter_compare);
}

}  // namespace

// The cast to ParameterObject is unchecked, so the caller must already know that member is an
// instance of type. When the borrow fails, the result is false and *out is left unwritten.
bool read_parameter_value(PyObject* member, LazyType& type, uint8_t* out) {
  Borrow borrow;
  if (!borrow.acquire(*type.flag_of(member), BorrowKind::Shared)) return false;
  *out = as_param(member)->value;
  return true;
}

}  // namespace veqpy
