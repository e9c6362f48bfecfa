// Control block shared by a VAD's pipeline and its VAD contexts. Every field is one relaxed atomic:
// a reader may see one hop's probability with the next hop's flag, and nothing more is promised.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "common/error.h"

namespace dsp {

struct VadShared {
  static_assert(std::atomic<float>::is_always_lock_free, "shared control values must be lock-free");
  static_assert(std::atomic<bool>::is_always_lock_free, "shared control values must be lock-free");

  std::atomic<float> raw_probability{0.0f};
  std::atomic<float> max_speech_hold{0.0f};
  std::atomic<float> speech_hold{0.0f};
  std::atomic<float> minimum_speech{0.0f};
  std::atomic<float> sensitivity{0.0f};
  std::atomic<bool> speech_detected{false};

  // The audio thread's publication after each hop.
  void publish(bool speech, float probability) {
    speech_detected.store(speech, std::memory_order_relaxed);
    raw_probability.store(probability, std::memory_order_relaxed);
  }
  // A context reset clears the published results at once, before the audio thread sees the request.
  void clear_results() {
    speech_detected.store(false, std::memory_order_relaxed);
    raw_probability.store(0.0f, std::memory_order_relaxed);
  }
};

// Reference-counted handle to a value shared across threads (atomic count; freed with the last holder).
template <class T>
class SharedRef {
 public:
  template <class... Args>
  static veq::Result<SharedRef> create(Args&&... args) {
    auto* b = new (std::nothrow) Block{{1}, T(std::forward<Args>(args)...)};
    if (b == nullptr) return veq::Error::make(veq::ErrorKind::OutOfMemory, "cannot allocate a shared block");
    return SharedRef(b);
  }

  SharedRef() = default;
  SharedRef(const SharedRef& o) : b_(o.b_) {
    if (b_ != nullptr) b_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedRef(SharedRef&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  SharedRef& operator=(SharedRef o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~SharedRef() {
    if (b_ != nullptr && b_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b_;
  }

  T* get() const { return b_ != nullptr ? &b_->value : nullptr; }
  T* operator->() const { return &b_->value; }
  T& operator*() const { return b_->value; }
  explicit operator bool() const { return b_ != nullptr; }

 private:
  struct Block {
    std::atomic<uint32_t> refs;
    T value;
  };
  explicit SharedRef(Block* b) : b_(b) {}
  Block* b_ = nullptr;
};

}  // namespace dsp
