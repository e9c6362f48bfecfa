// Low-passed white noise at -65 dBFS added to the collector's hops before analysis, so that the
// analysis network never sees digital silence.
#pragma once

#include <cstdint>
#include <span>

#include "dsp/buffer.h"
#include "murel/status.h"

namespace processor {

class NoiseGenerator {
 public:
  static constexpr uint32_t kSeed = 0x5EED1EAF;
  static constexpr float kInitialPole = 0.99f;
  static constexpr float kLevel = 0.0005623413f;  // 10^(-65/20)
  static constexpr int kCalibrationSamples = 400000;

  // Pole for the rate, gain calibrated to -65 dBFS RMS, state reseeded, buffer of hop zeros.
  murel::Status configure(uint32_t rate, size_t hop);
  // Buffer zeroed, state reseeded.
  void reset();
  // buffer[i] = gain * noise + input[i] for each sample; the noise state carries over between
  // hops. Needs input.size() <= buffer size.
  std::span<const float> add_to(std::span<const float> input);

  size_t capacity() const { return buffer_.size(); }
  float pole() const { return pole_; }
  float gain() const { return gain_; }
  uint32_t state() const { return state_; }

 private:
  static uint32_t advance(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
  static float uniform(uint32_t x) { return static_cast<float>(x) * 0x1p-32f * 2.0f - 1.0f; }

  dsp::Buffer<float> buffer_;
  uint32_t state_ = kSeed;
  float pole_ = kInitialPole;
  float filter_ = 0.0f;
  float gain_ = 0.0f;
  uint32_t calibrated_rate_ = 0;  // the rate gain_ was calibrated for (0: none yet)
};

}  // namespace processor
