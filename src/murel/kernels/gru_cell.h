// Gate arithmetic of one GRU time step for a batch of rows, one build per SimdLevel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "murel/hardware.h"
#include "murel/status.h"

namespace murel {

// Both biases of a GRU, each at least 3*hidden_size values in gate order r, z, n.
struct GruBias {
  std::span<const float> ih;
  std::span<const float> hh;
};

// Overwrites h (rows x H) with the next hidden rows from gx and gh (rows x 3H, gate order r, z, n).
// rows = min(|gx| / 3H, |gh| / 3H, |h| / H); values after the last whole row are not touched.
// Failures: hidden_size 0 "chunk size must be non-zero"; a bias shorter than 3H: SliceRange.
// Both are reported before h is touched.
using GruCellUpdateFn = Status (*)(std::span<const float> gx, std::span<const float> gh,
                                   const std::optional<GruBias>& bias, std::span<float> h,
                                   uint64_t hidden_size);

struct GruCellTable {
  GruCellUpdateFn update;
  // The build's own vector forms, evaluated on one lane.
  float (*fast_exp)(float x);
  float (*fast_sigmoid)(float a);
  float (*fast_tanh)(float a);
};

// The build of one level; tests use it to run every build on one machine.
const GruCellTable& gru_cell_table(SimdLevel level);

Status gru_cell_update_portable(std::span<const float> gx, std::span<const float> gh,
                                const std::optional<GruBias>& bias, std::span<float> h,
                                uint64_t hidden_size);
Status gru_cell_update_sse42(std::span<const float> gx, std::span<const float> gh,
                             const std::optional<GruBias>& bias, std::span<float> h, uint64_t hidden_size);
Status gru_cell_update_avx2(std::span<const float> gx, std::span<const float> gh,
                            const std::optional<GruBias>& bias, std::span<float> h, uint64_t hidden_size);
Status gru_cell_update_avx512(std::span<const float> gx, std::span<const float> gh,
                              const std::optional<GruBias>& bias, std::span<float> h, uint64_t hidden_size);

// Clamped polynomial exp and the gates built on it, in their unfused (portable) form.
float fast_exp(float x);
float fast_sigmoid(float a);
float fast_tanh(float a);

}  // namespace murel
