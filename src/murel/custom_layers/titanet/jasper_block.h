// One block of the speaker-embedding encoder: depthwise-separable 1-D convolutions over time with
// batch normalisation, squeeze-excite gating and an optional 1×1 residual path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/custom_layers/titanet/squeeze_excite.h"
#include "murel/layers/batch_norm_1d.h"
#include "murel/layers/conv1d.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

inline constexpr float kJasperNormEps = 1e-3f;

// The fixed shape of one block.
struct JasperBlockShape {
  uint64_t in_channels;
  uint64_t out_channels;
  uint64_t repeat;  // sub-blocks, 1 to 3
  uint64_t kernel;  // odd, so the time extent is kept
  uint64_t dilation;
  uint64_t se_reduction;
  bool residual;
};

struct JasperConvBlock {
  Conv1d depthwise;
  Conv1d pointwise;
  BatchNorm1d norm;
};

struct JasperResidual {
  Conv1d conv;
  BatchNorm1d norm;
};

class JasperBlock {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(JasperBlock);
  // Fails with "Params should exist" when a used sub-block lacks its record and with "JasperBlock
  // residual params should exist" when a residual block lacks its path; refuses weights that do
  // not fit the shape.
  static Result<JasperBlock> create(const JasperBlockParams& params, const JasperBlockShape& shape);
  // The record checks of create alone, so that a network can check every block before building any.
  static Status check_records(const JasperBlockParams& params, const JasperBlockShape& shape);

  // x [B, I, T] (contiguous) -> HeapArena [B, C, T]; consumes x.
  Result<Tensor> forward(Arena& arena, Tensor x) const;

 private:
  uint64_t repeat_ = 0;
  std::array<std::optional<JasperConvBlock>, kJasperRepeatSlots> conv_blocks_;
  std::optional<SqueezeExcite> squeeze_excite_;
  std::optional<JasperResidual> residual_;
};

}  // namespace murel
