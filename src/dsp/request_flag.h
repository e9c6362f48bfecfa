// A request set by a control thread and consumed by the audio thread. Consuming is one atomic
// exchange, so a request that arrives while an earlier one is handled is never lost and every
// request is acted on exactly once; release/acquire makes the requester's earlier writes visible.
#pragma once

#include <atomic>

namespace dsp {

class RequestFlag {
  static_assert(std::atomic<bool>::is_always_lock_free, "request flags must be lock-free");

 public:
  void request() { flag_.store(true, std::memory_order_release); }
  // True when a request was pending; clears it in the same step.
  bool consume() { return flag_.exchange(false, std::memory_order_acq_rel); }
  bool pending() const { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace dsp
