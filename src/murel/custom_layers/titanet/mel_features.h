// Log-mel front end of the speaker-embedding network: power spectrum, mel filterbank, natural
// logarithm and per-band normalisation over time.
#pragma once

#include <cstdint>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

inline constexpr float kMelLogGuard = 5.9604645e-8f;  // 2^-24
inline constexpr float kMelStdGuard = 1e-5f;

class MelFeatures {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(MelFeatures);
  // filterbank [1, N, F] (borrowed); re and im [F, T] read through their strides, T ≥ 1.
  // Returns [1, N, T] from the HeapArena: each band's log energies normalised to zero mean and
  // unit sample deviation over time (all zeros for a single frame).
  static Result<Tensor> forward(Arena& arena, const Tensor& filterbank, const Tensor& re, const Tensor& im);
};

}  // namespace murel
