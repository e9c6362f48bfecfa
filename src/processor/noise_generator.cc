#include "processor/noise_generator.h"

#include <cmath>

namespace processor {

murel::Status NoiseGenerator::configure(uint32_t rate, size_t hop) {
  pole_ = static_cast<float>(std::pow(0.99, 16000.0 / static_cast<double>(rate)));
  // The calibration depends on the rate alone and costs 400k filter steps: a collector configured again
  // at the same rate (a file analyzer does so for every file) keeps its gain.
  if (rate != calibrated_rate_) {
    uint32_t x = kSeed;
    float y = 0.0f;
    double sum = 0.0;
    for (int i = 0; i < kCalibrationSamples; ++i) {
      x = advance(x);
      y = y * pole_ + (1.0f - pole_) * uniform(x);
      sum += static_cast<double>(y) * static_cast<double>(y);
    }
    gain_ = static_cast<float>(std::sqrt(static_cast<double>(kCalibrationSamples) / sum)) * kLevel;
    calibrated_rate_ = rate;
  }
  MUREL_ASSIGN(buffer_, dsp::Buffer<float>::zeroed(hop));
  state_ = kSeed;
  filter_ = 0.0f;
  return murel::Status::Ok();
}

void NoiseGenerator::reset() {
  buffer_.fill(0.0f);
  state_ = kSeed;
  filter_ = 0.0f;
}

std::span<const float> NoiseGenerator::add_to(std::span<const float> input) {
  const size_t n = input.size() < buffer_.size() ? input.size() : buffer_.size();
  for (size_t i = 0; i < n; ++i) {
    state_ = advance(state_);
    filter_ = filter_ * pole_ + uniform(state_) * (1.0f - pole_);
    buffer_[i] = gain_ * filter_ + input[i];
  }
  return {buffer_.data(), n};
}

}  // namespace processor
