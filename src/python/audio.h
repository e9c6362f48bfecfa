// NumPy audio at the module's boundary: one-dimensional float32 arrays in, owned float32 arrays
// out. The only translation unit that talks to the NumPy C API is audio.cc.
#pragma once

#include "python/machinery.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veqpy {

// Loads the NumPy C API (importing NumPy if needed). Idempotent; false with the error set.
bool init_numpy_api();

// A one-dimensional float32 array argument, held (one reference) for the duration of a call.
// Its samples may be read without the interpreter lock while the reference is held; they are
// never written.
class AudioArg {
 public:
  AudioArg() = default;
  ~AudioArg();
  AudioArg(const AudioArg&) = delete;
  AudioArg& operator=(const AudioArg&) = delete;

  size_t size() const { return size_; }
  // Stride of one element (or fewer than two elements) on a float boundary: the samples can be read
  // in place. A misaligned view (e.g. from a byte buffer at an odd offset) is copied instead.
  bool contiguous() const {
    return (size_ < 2 || stride_ == static_cast<ptrdiff_t>(sizeof(float))) &&
           reinterpret_cast<uintptr_t>(base_) % alignof(float) == 0;
  }
  // The first sample; read `size()` samples from here only when contiguous().
  const float* data() const { return reinterpret_cast<const float*>(base_); }
  // Copies the samples in logical order into `out` (size() elements).
  void copy_to(float* out) const;
  std::vector<float> to_vector() const;
  // Drops the reference (interpreter lock held); the destructor does it otherwise.
  void release();

 private:
  friend bool extract_audio(PyObject* obj, const char* name, AudioArg* out);
  PyObject* array_ = nullptr;
  const char* base_ = nullptr;
  size_t size_ = 0;
  ptrdiff_t stride_ = 0;
};

// Accepts exactly a NumPy array of one dimension whose dtype is equivalent to float32, of any
// length and stride; nothing is cast. Anything else raises TypeError with the note naming `name`.
bool extract_audio(PyObject* obj, const char* name, AudioArg* out);

// A new writeable one-dimensional float32 array whose storage is `samples` itself; the array's
// base object owns the buffer and frees it with the array. nullptr with the error set.
PyObject* array_from_samples(std::vector<float>&& samples);

}  // namespace veqpy
