// Single-thread ring of samples: re-blocking rings of the block adapter and the dry-path delay line.
#pragma once

#include <cstddef>
#include <span>

#include "common/error.h"
#include "dsp/buffer.h"

namespace dsp {

class LocalRing {
 public:
  // capacity samples of storage, holding latency zeros; requires latency < capacity.
  static veq::Result<LocalRing> with_latency(size_t capacity, size_t latency);

  LocalRing() = default;
  LocalRing(LocalRing&&) noexcept = default;
  LocalRing& operator=(LocalRing&&) noexcept = default;

  // Copies as many samples as fit; returns the number copied.
  size_t push(std::span<const float> samples);
  // Copies out up to out.size() stored samples, oldest first; returns the number copied.
  size_t pop(std::span<float> out);
  // Back to the freshly created state: exactly latency zeros stored.
  void clear();

  size_t len() const;
  size_t free_space() const { return capacity_ - len(); }
  size_t capacity() const { return capacity_; }
  size_t latency() const { return latency_; }

 private:
  // Counters run modulo 2 * capacity so that full and empty differ.
  size_t read_ = 0;
  size_t write_ = 0;
  Buffer<float> buffer_;
  size_t capacity_ = 0;
  size_t latency_ = 0;
};

}  // namespace dsp
