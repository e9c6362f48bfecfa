// Bounds of the caller's audio configuration shared by every real-time core.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace processor {

// Longest caller block: one minute of audio at the configured rate, room enough for callers that
// hand over long stretches at once. A longer block is a mistake, not a real-time block, and would
// only make initialisation allocate rings and buffers of its size.
inline constexpr size_t kMaxBlockSeconds = 60;
inline constexpr size_t max_block_size(uint32_t sample_rate) { return size_t{sample_rate} * kMaxBlockSeconds; }

inline constexpr uint32_t kMinSampleRate = 8000;
inline constexpr uint32_t kMaxSampleRate = 192000;

// A rate and block size a processor or collector can be initialised with; anything else is refused
// before anything is allocated.
inline constexpr bool audio_config_supported(uint32_t sample_rate, size_t block_size) {
  return sample_rate >= kMinSampleRate && sample_rate <= kMaxSampleRate && block_size <= max_block_size(sample_rate);
}

// Largest input magnitude the pipelines pass on. Samples are full scale at 1.0; this is +18 dBFS,
// which no ordinary audio reaches (hot float mixes stay within a few dB of full scale). Up to it, a
// lone sample's burst through the transform and the deep filter stays within the output's normal
// range; far beyond it (1e30 from a broken decoder) it gave thousands of full-scale samples.
inline constexpr float kMaxInputMagnitude = 8.0f;

// Every hop is passed through this before anything reads it: a non-finite sample (NaN, infinity)
// becomes 0 and a larger magnitude the bound with its sign; every other sample, signed zeros
// included, stays bit for bit. Allocation-free, one pass.
inline void sanitize_input(std::span<float> hop) noexcept {
  for (float& x : hop) {
    const float a = std::fabs(x);
    x = a <= kMaxInputMagnitude ? x : (a <= std::numeric_limits<float>::max() ? std::copysign(kMaxInputMagnitude, x) : 0.0f);
  }
}

}  // namespace processor
