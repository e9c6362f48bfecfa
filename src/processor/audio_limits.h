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

// Largest input magnitude the pipelines pass on (full scale is 1.0; this is 2^16, +96 dBFS):
// no ordinary audio reaches it, floats scaled like 16-bit integers included, yet one absurd sample
// (1e30 from a broken decoder) can no longer swamp the transform and the networks' states.
inline constexpr float kMaxInputMagnitude = 65536.0f;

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
