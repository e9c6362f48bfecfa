/*
 * Stores samples in a fixed buffer addressed by two counters, write_ advanced by push and clear,
 * read_ by pop. Each counter is reduced modulo the capacity to get a buffer position, and every
 * transfer is split in two where it crosses the buffer's end.
 */
#include "dsp/ring/local_ring.h"

#include <cstdint>
#include <cstring>

namespace dsp {

using veq::Error;
using veq::ErrorKind;

veq::Result<LocalRing> LocalRing::with_latency(size_t capacity, size_t latency) {
  if (capacity == 0 || capacity > SIZE_MAX / 2) {
    return Error::make(ErrorKind::Invalid, "ring capacity %zu is out of range", capacity);
  }
  if (latency >= capacity) {
    return Error::make(ErrorKind::Invalid, "ring latency %zu must be below its capacity %zu", latency, capacity);
  }
  LocalRing r;
  VEQ_ASSIGN(r.buffer_, Buffer<float>::zeroed(capacity));
  r.capacity_ = capacity;
  r.latency_ = latency;
  // Must come after capacity_ and latency_ are set, since clear() uses both to place the zeros.
  r.clear();
  return r;
}

size_t LocalRing::len() const {
  const size_t wrap = 2 * capacity_;
  // Adding wrap keeps the unsigned difference from going below zero: with capacity 4, write_ = 1
  // and read_ = 6 give (1 + 8 - 6) % 8 = 3. A full ring gives 4, an empty one 0.
  return (write_ + wrap - read_) % wrap;
}

size_t LocalRing::push(std::span<const float> samples) {
  const size_t n = samples.size() < free_space() ? samples.size() : free_space();
  const size_t at = write_ % capacity_;
  const size_t first = n < capacity_ - at ? n : capacity_ - at;
  std::memcpy(buffer_.data() + at, samples.data(), first * sizeof(float));
  std::memcpy(buffer_.data(), samples.data() + first, (n - first) * sizeof(float));
  write_ = (write_ + n) % (2 * capacity_);
  return n;
}

size_t LocalRing::pop(std::span<float> out) {
  const size_t stored = len();
  const size_t n = out.size() < stored ? out.size() : stored;
  const size_t at = read_ % capacity_;
  const size_t first = n < capacity_ - at ? n : capacity_ - at;
  std::memcpy(out.data(), buffer_.data() + at, first * sizeof(float));
  std::memcpy(out.data() + first, buffer_.data(), (n - first) * sizeof(float));
  read_ = (read_ + n) % (2 * capacity_);
  return n;
}

void LocalRing::clear() {
  // Drops the stored samples without moving write_ back to 0, so the zeros start wherever writing
  // had stopped.
  read_ = write_;
  // Latency zeros, written in at most two pieces like any push.
  const size_t at = write_ % capacity_;
  const size_t first = latency_ < capacity_ - at ? latency_ : capacity_ - at;
  std::memset(buffer_.data() + at, 0, first * sizeof(float));
  std::memset(buffer_.data(), 0, (latency_ - first) * sizeof(float));
  write_ = (write_ + latency_) % (2 * capacity_);
}

}  // namespace dsp
