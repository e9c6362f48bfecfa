// Dry-path delay: a ring that always holds the delay's worth of samples between hops, so a hop
// pushed in comes back delayed by exactly that many samples.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "dsp/ring/local_ring.h"
#include "murel/status.h"

namespace processor {

class DelayLine {
 public:
  // Replaces the ring: capacity samples holding delay zeros (delay < capacity).
  murel::Status configure(size_t capacity, size_t delay);
  // Pushes the samples and pops as many back. The line was configured for the hop it takes (room
  // for capacity() - delay() samples); a debug build asserts it.
  void process(std::span<float> samples) noexcept;
  // Back to exactly delay zeros; an unconfigured line stays so.
  void clear();

  bool configured() const { return ring_.has_value(); }
  size_t delay() const { return ring_ ? ring_->latency() : 0; }
  size_t capacity() const { return ring_ ? ring_->capacity() : 0; }

 private:
  std::optional<dsp::LocalRing> ring_;
};

}  // namespace processor
