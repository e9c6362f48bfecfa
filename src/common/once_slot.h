// A value computed once by the first caller, for process-wide facts such as the machine's
// description; header-only, so that any subsystem can hold one.
#pragma once

#include <atomic>
#include <cstdint>

namespace veq {

// A value computed once by the first caller; concurrent first callers wait for it.
// Constant-initialised, so a global one needs no static-init guard.
template <class T>
class OnceSlot {
 public:
  constexpr OnceSlot() = default;
  OnceSlot(const OnceSlot&) = delete;
  OnceSlot& operator=(const OnceSlot&) = delete;

  const T& get(T (*compute)()) {
    uint32_t state = state_.load(std::memory_order_acquire);
    if (state == kComplete) return value_;
    if (state == kNotStarted && state_.compare_exchange_strong(state, kRunning, std::memory_order_acquire)) {
      value_ = compute();
      state_.store(kComplete, std::memory_order_release);
      state_.notify_all();
      return value_;
    }
    while ((state = state_.load(std::memory_order_acquire)) != kComplete) state_.wait(state);
    return value_;
  }

 private:
  enum : uint32_t { kNotStarted = 0, kRunning = 1, kComplete = 2 };
  std::atomic<uint32_t> state_{kNotStarted};
  T value_{};
};

}  // namespace veq
