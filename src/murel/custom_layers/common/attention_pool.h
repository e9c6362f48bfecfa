// Output head of the analysis networks: normalises each step of [B, T, d], weights the steps by
// a softmax over their attention scores, pools them and maps the pooled vector through up to
// three hidden layers and an output layer.
#pragma once

#include <array>
#include <cstdint>

#include "murel/activation.h"
#include "murel/arena.h"
#include "murel/block.h"
#include "murel/layers/layer_norm.h"
#include "murel/layers/linear.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class AttentionPool {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(AttentionPool);
  // input_size d is the feature count of each step. Fails with "Expected layer config" or
  // "Expected params" when the hidden sizes are not a prefix or lack their weights, and refuses
  // weights that do not fit and a zero or NaN temperature.
  static Result<AttentionPool> create(const AttentionPoolConfig& config, uint64_t input_size, uint64_t output_size,
                                      const AttentionPoolParams& params);

  // [B, T, d] -> [B, output_size] from the HeapArena; consumes the input.
  Result<Tensor> forward(Arena& arena, Tensor input) const;
  // The same for one batch row of `steps` contiguous steps into output_size() values at out, with
  // no checks: for planned passes that sized scratch (scratch_floats) when they were built.
  void run(const Arena& arena, const float* x, uint64_t steps, float* out, float* scratch) const noexcept;
  // Floats of scratch run() takes for `steps` steps; the caller checks the sum cannot overflow.
  uint64_t scratch_floats(uint64_t steps) const { return steps * input_size_ + steps + input_size_ + 2 * widest_hidden(); }

  uint64_t input_size() const { return input_size_; }
  uint64_t output_size() const { return output_.out_features(); }
  uint64_t hidden_count() const { return hidden_count_; }
  uint64_t widest_hidden() const;

 private:
  Linear attention_;
  LayerNorm norm_;
  Linear output_;
  uint64_t hidden_count_ = 0;
  std::array<std::optional<Linear>, kAttentionPoolHiddenSlots> hidden_;
  Activation hidden_activation_ = Activation::ReLU;
  float temperature_ = 1.0f;
  Activation output_activation_ = Activation::Linear;
  uint64_t input_size_ = 0;
};

}  // namespace murel
