// Per-call records of the block step: what the frame processing reads, and what it adds up.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace processor {

struct FrameParams {
  bool collect_statistics = false;
  float snr_speech_threshold = 0.0f;  // linear mean power; ignored without statistics
  float enhancement_level = 0.0f;     // as set through the context, unscaled
  float effective_level = 0.0f;       // 0 in bypass, else level times the model's level scale

  // No share of the network's output reaches the caller: the output is the delayed input as it
  // came in, and the network runs only for what listens to it (a VAD).
  bool passes_dry() const { return !(effective_level > 0.0f); }
};

struct CallStats {
  uint64_t processed_samples = 0;
  uint64_t speech_samples = 0;
  uint64_t input_clipping = 0;   // only when statistics are collected
  uint64_t output_clipping = 0;  // only when statistics are collected
  double signal_power = 0.0;
  double residual_power = 0.0;
  // Hops whose network output was not finite and that gave the dry signal instead (always counted).
  uint64_t non_finite_hops = 0;
  bool collect_statistics = false;
};

// Whether every sample is finite: one branch-free pass (vectorised), no allocation. A float is NaN
// or infinite exactly when its exponent bits are all set; adding one to the exponent then carries
// into the top bit, which only such a value sets.
inline bool all_finite(std::span<const float> samples) {
  uint32_t carries = 0;
  for (const float x : samples) carries |= (std::bit_cast<uint32_t>(x) & 0x7F800000u) + 0x00800000u;
  return (carries & 0x80000000u) == 0;
}

// Samples with |x| >= 1.0; NaN does not count.
inline uint64_t count_clipped(std::span<const float> samples) {
  uint64_t n = 0;
  for (const float x : samples) n += (x >= 1.0f || x <= -1.0f) ? 1 : 0;
  return n;
}

}  // namespace processor
