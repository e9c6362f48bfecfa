// Re-blocking between the caller's block size and the model hop at the caller's rate.
#pragma once

#include <cstddef>
#include <optional>

#include "common/error.h"
#include "dsp/buffer.h"
#include "dsp/ring/local_ring.h"

namespace dsp {

class BlockAdapter {
 public:
  // Fails (leaving everything unchanged) for a zero or oversized block; callers report that as an
  // unsupported audio configuration. The caller then creates the output ring with capacity
  // user_block + latency() holding latency() zeros.
  veq::Status<> configure(size_t user_block, size_t model_block, bool variable);

  // Re-blocking latency: model_block - 1 in variable mode, model_block - gcd(user, model) in fixed mode.
  static size_t latency_for(size_t user_block, size_t model_block, bool variable);

  std::optional<LocalRing>& input_ring() { return input_ring_; }
  Buffer<float>& work() { return work_; }
  size_t user_block() const { return user_block_; }
  size_t model_block() const { return model_block_; }
  size_t latency() const { return latency_; }
  bool variable() const { return variable_; }

 private:
  std::optional<LocalRing> input_ring_;
  Buffer<float> work_;
  size_t user_block_ = 0;
  size_t model_block_ = 0;
  size_t latency_ = 0;
  bool variable_ = false;
};

}  // namespace dsp
