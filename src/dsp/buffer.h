// Heap buffer for DSP state: allocated once at configuration time, never resized,
// and allocation failure is a value rather than an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace dsp {

// Owns one aligned, zero-filled array and frees it on destruction. Storage comes from zeroed(),
// which reports failure as a Result; moves hand the pointer over and leave the source empty, and
// copying is disabled. An empty buffer holds a null pointer and size 0. Indexing is unchecked, so
// callers must stay below size().
template <class T>
class Buffer {
  static_assert(std::is_trivially_copyable_v<T>, "Buffer holds plain values only");

 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Buffer& operator=(Buffer&& o) noexcept {
    // Without this test a self-move would free the array and then keep the dangling pointer.
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { std::free(data_); }

  // Zero-filled, 64-byte aligned.
  static veq::Result<Buffer> zeroed(size_t n) {
    Buffer b;
    if (n == 0) return b;
    constexpr size_t kAlign = 64;
    // Leaves room for the rounding below, so neither the product nor the added 63 can wrap.
    if (n > (SIZE_MAX - kAlign) / sizeof(T)) {
      return veq::Error::make(veq::ErrorKind::CapacityOverflow, "buffer of %zu elements is too large", n);
    }
    // aligned_alloc wants a size that is a multiple of the alignment: 100 floats of 4 bytes are
    // 400 bytes, rounded up to 448.
    size_t bytes = (n * sizeof(T) + kAlign - 1) / kAlign * kAlign;
    void* p = std::aligned_alloc(kAlign, bytes);
    if (p == nullptr) {
      return veq::Error::make(veq::ErrorKind::OutOfMemory, "cannot allocate %zu bytes", bytes);
    }
    std::memset(p, 0, bytes);
    b.data_ = static_cast<T*>(p);
    // The size stays the requested count; the padding is not part of the range.
    b.size_ = n;
    return b;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  void fill(T v) {
    for (size_t i = 0; i < size_; ++i) data_[i] = v;
  }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace dsp
