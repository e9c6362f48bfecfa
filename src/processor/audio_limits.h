// Bounds of the caller's audio configuration shared by every real-time core.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace processor
