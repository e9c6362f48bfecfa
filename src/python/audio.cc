/*
 * Converts between NumPy arrays and float sample buffers. extract_audio checks an argument and
 * points an AudioArg at the array's own memory, keeping one reference so that memory stays alive;
 * copy_to reads it later. array_from_samples goes the other way, handing a vector's storage to a
 * new array without copying the samples. Both load the NumPy C API first and need the interpreter
 * lock.
 */
#include "python/audio.h"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstring>
#include <new>

namespace veqpy {

namespace {

bool g_numpy_ready = false;  // written and read under the interpreter lock

constexpr char kBufferCapsule[] = "veq_sdk.samples";

void free_buffer_capsule(PyObject* capsule) {
  delete static_cast<std::vector<float>*>(PyCapsule_GetPointer(capsule, kBufferCapsule));
}

bool type_error(const char* name, PyObject* obj, const char* what) {
  PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to a one-dimensional float32 array: %s",
               Py_TYPE(obj)->tp_name, what);
  return add_processing_note(name);
}

}  // namespace

bool init_numpy_api() {
  if (g_numpy_ready) return true;
  // On failure the flag stays false, so the next call tries the import again.
  if (_import_array() < 0) return false;
  g_numpy_ready = true;
  return true;
}

AudioArg::~AudioArg() { release(); }

void AudioArg::release() {
  Py_CLEAR(array_);
  base_ = nullptr;
  size_ = 0;
}

void AudioArg::copy_to(float* out) const {
  // An empty vector may pass a null `out`, which memcpy must not receive even for zero bytes.
  if (size_ == 0) return;
  if (contiguous()) {
    std::memcpy(out, base_, size_ * sizeof(float));
    return;
  }
  const char* p = base_;
  // The stride is in bytes and may be negative: a reversed view of float32 steps by -4 from its
  // last stored element. memcpy also copes with misaligned addresses.
  for (size_t i = 0; i < size_; ++i, p += stride_) std::memcpy(out + i, p, sizeof(float));
}

std::vector<float> AudioArg::to_vector() const {
  std::vector<float> samples(size_);
  copy_to(samples.data());
  return samples;
}

bool extract_audio(PyObject* obj, const char* name, AudioArg* out) {
  if (!init_numpy_api()) return add_processing_note(name);
  if (!PyArray_Check(obj)) return type_error(name, obj, "not a NumPy array");
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(array) != 1) {
    PyErr_Format(PyExc_TypeError, "dimensionality mismatch: expected a one-dimensional array, got %d dimensions",
                 PyArray_NDIM(array));
    return add_processing_note(name);
  }
  PyArray_Descr* f32 = PyArray_DescrFromType(NPY_FLOAT32);
  const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), f32);
  Py_DECREF(f32);
  if (!equivalent) {
    PyObject* dtype = PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
    if (dtype == nullptr) return add_processing_note(name);
    PyErr_Format(PyExc_TypeError, "type mismatch: expected float32, got %U", dtype);
    Py_DECREF(dtype);
    return add_processing_note(name);
  }
  // Reached only after every check has passed, so a refused argument leaves `out` as it was.
  out->release();
  Py_INCREF(obj);
  out->array_ = obj;
  out->base_ = static_cast<const char*>(PyArray_DATA(array));
  out->size_ = static_cast<size_t>(PyArray_DIM(array, 0));
  out->stride_ = PyArray_STRIDE(array, 0);
  return true;
}

PyObject* array_from_samples(std::vector<float>&& samples) {
  if (!init_numpy_api()) return nullptr;
  npy_intp dims[1] = {static_cast<npy_intp>(samples.size())};
  // An empty vector has no storage to lend, so NumPy allocates this array itself.
  if (samples.empty()) return PyArray_SimpleNew(1, dims, NPY_FLOAT32);
  auto* owned = new (std::nothrow) std::vector<float>(std::move(samples));
  if (owned == nullptr) return PyErr_NoMemory();
  PyObject* capsule = PyCapsule_New(owned, kBufferCapsule, &free_buffer_capsule);
  if (capsule == nullptr) {
    delete owned;
    return nullptr;
  }
  PyObject* array = PyArray_SimpleNewFromData(1, dims, NPY_FLOAT32, owned->data());
  if (array == nullptr) {
    // The capsule owns the vector by now, so dropping it runs free_buffer_capsule; deleting
    // `owned` as well would free it twice.
    Py_DECREF(capsule);
    return nullptr;
  }
  // Steals the capsule reference, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) < 0) {
    Py_DECREF(array);
    return nullptr;
  }
  return array;
}

}  // namespace veqpy
