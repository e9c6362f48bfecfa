#include "processor/delay_line.h"

#include <cassert>

namespace processor {

murel::Status DelayLine::configure(size_t capacity, size_t delay) {
  MUREL_ASSIGN(dsp::LocalRing ring, dsp::LocalRing::with_latency(capacity, delay));
  ring_ = std::move(ring);
  return murel::Status::Ok();
}

void DelayLine::process(std::span<float> samples) noexcept {
  assert(ring_ && ring_->free_space() >= samples.size());
  ring_->push(samples);
  // The ring held delay() samples before the push, so at least samples.size() are there to pop.
  ring_->pop(samples);
}

void DelayLine::clear() {
  if (ring_) ring_->clear();
}

}  // namespace processor
