// The per-export-interval metric record that the audio thread accumulates into.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace telemetry {

using Clock = std::chrono::steady_clock;

struct OtelSnapshot {
  uint64_t calls = 0;
  uint64_t speech_ms = 0;
  uint64_t input_clipping = 0;
  uint64_t output_clipping = 0;
  uint64_t non_finite_hops = 0;  // hops that gave the dry signal for a network output not finite
  double signal_power = 0.0;
  double noise_power = 0.0;
  uint64_t duration_sum_ns = 0;
  uint64_t duration_max_ns = 0;
  uint64_t realtime_violations = 0;
  uint64_t processed_ms = 0;
  bool vad_created = false;
  uint64_t sample_rate = 0;
  uint64_t frame_size = 0;
  uint64_t output_delay = 0;
  float enhancement_level = 0.0f;
  bool bypass = false;
};
static_assert(sizeof(OtelSnapshot) <= 128, "a snapshot is copied on the audio thread");

// Sums and the maximum cover every call since the reader last took a snapshot; the rest is the newest.
inline OtelSnapshot merge_snapshots(const OtelSnapshot& last, const OtelSnapshot& delta) {
  OtelSnapshot m = delta;
  m.calls = last.calls + delta.calls;
  m.input_clipping = last.input_clipping + delta.input_clipping;
  m.output_clipping = last.output_clipping + delta.output_clipping;
  m.non_finite_hops = last.non_finite_hops + delta.non_finite_hops;
  m.signal_power = last.signal_power + delta.signal_power;
  m.noise_power = last.noise_power + delta.noise_power;
  m.duration_sum_ns = last.duration_sum_ns + delta.duration_sum_ns;
  m.realtime_violations = last.realtime_violations + delta.realtime_violations;
  m.duration_max_ns = std::max(last.duration_max_ns, delta.duration_max_ns);
  return m;
}

}  // namespace telemetry
