// One-dimensional convolution over time: im2col followed by one matrix product per sample
// (per group and sample on the grouped path), bias added afterwards.
#pragma once

#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

struct Conv1dConfig {
  uint64_t in_channels = 0;
  uint64_t out_channels = 0;
  uint64_t groups = 1;
  uint64_t padding = 0;
  uint64_t dilation = 1;
  uint64_t stride = 1;
  uint64_t kernel_size = 1;
  bool grouped = false;  // the per-group path; set together with groups
};

class Conv1d {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(Conv1d);
  // Borrows the record's weight [out, (in / groups) · kernel] and optional bias [out]. Refuses zero
  // kernel sizes, strides and groups, channels that do not split into the groups, a groups count
  // above one without the grouped path, and weights or biases that do not fit.
  static Result<Conv1d> create(const Conv1dParams& params, const Conv1dConfig& config);

  // L_out = (L + 2p − d·(k − 1) − 1) / s + 1; refuses an input shorter than the dilated kernel.
  Result<uint64_t> output_length(uint64_t length) const;

  // [C, L] -> [O, L_out] or [N, C, L] -> [N, O, L_out] from the HeapArena; consumes the input.
  Result<Tensor> forward(Arena& arena, Tensor input) const;
  // One sample [C, L] -> [O, l_out] from the HeapArena; consumes the input.
  Result<Tensor> forward_sample(Arena& arena, Tensor input, uint64_t l_out) const;

  const Conv1dConfig& config() const { return config_; }

 private:
  Tensor weight_;
  std::optional<Tensor> bias_;
  Conv1dConfig config_;
};

// [C', L] -> StackArena [C' · kernel_size, l_out] with cols[c·k + j, t] = input[c, t·s + j·d − p], zero
// outside the signal. Consumes the input.
Result<Tensor> conv1d_im2col(Arena& arena, Tensor input, uint64_t kernel_size, uint64_t stride, uint64_t padding,
                             uint64_t dilation, uint64_t l_out);

}  // namespace murel
