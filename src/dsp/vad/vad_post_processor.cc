#include "dsp/vad/vad_post_processor.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace dsp {

namespace {

uint64_t saturate_u64(float v) {
  if (!(v > 0.0f)) return 0;  // negative and NaN
  if (v >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Seconds and whole nanoseconds (to the nearest), re-joined in single precision.
float whole_nanos_seconds(float d) {
  if (!(d >= 0.0f)) return 0.0f;
  if (d >= 1e15f) return d;
  // 24-bit mantissa times the 30-bit 1e9 is exact in the 64-bit mantissa of long double.
  const long double total = std::roundl(static_cast<long double>(d) * 1e9L);
  // From about 1.8e10 s the nanoseconds no longer fit 64 bits: saturate rather than convert out
  // of range (undefined).
  const uint64_t ns_total = total < 18446744073709551616.0L ? static_cast<uint64_t>(total)
                                                           : std::numeric_limits<uint64_t>::max();
  const uint64_t secs = ns_total / 1000000000u;
  const uint32_t nanos = static_cast<uint32_t>(ns_total % 1000000000u);
  return static_cast<float>(secs) + static_cast<float>(nanos) / 1e9f;
}

bool approx_equal(float stored, float fresh) {
  float m = std::fmax(std::fabs(stored), std::fabs(fresh));
  if (std::isnan(m)) m = std::fabs(stored);
  return !(std::fabs(fresh - stored) > m * 3.8146973e-6f);
}

}  // namespace

uint64_t VadPostProcessor::duration_to_frames(float seconds, uint32_t rate, uint64_t hop) {
  const float t = whole_nanos_seconds(seconds);
  const float frames = static_cast<float>(rate) * t / static_cast<float>(hop);
  return saturate_u64(std::round(frames));
}

void VadPostProcessor::configure(uint32_t rate, uint64_t hop) {
  rate_ = rate;
  hop_ = hop;
  clear();
}

void VadPostProcessor::clear() {
  std::memset(history_, 0, sizeof(history_));
  write_index_ = 0;
  run_ = 0;
  speech_ = false;
}

void VadPostProcessor::set_window(size_t window) {
  window_ = window < kMaxWindow ? window : kMaxWindow;
  hold_count_ = window_ / 2 > 1 ? window_ / 2 : 1;
}

void VadPostProcessor::pick_up(float speech_hold, float minimum_speech, float sensitivity, Detector detector) {
  const uint64_t hold_frames = duration_to_frames(speech_hold, rate_, hop_);
  const uint64_t doubled = hold_frames > std::numeric_limits<uint64_t>::max() / 2
                               ? std::numeric_limits<uint64_t>::max()
                               : 2 * hold_frames;
  const size_t window = doubled < kMaxWindow ? static_cast<size_t>(doubled) : kMaxWindow;
  if (window != window_) {
    set_window(window);
    clear();
  }
  const uint64_t min_frames = duration_to_frames(minimum_speech, rate_, hop_);
  if (min_frames != min_speech_frames_) min_speech_frames_ = min_frames;
  const float threshold = detector == Detector::Model ? sensitivity : std::pow(10.0f, -sensitivity);
  if (!approx_equal(threshold_, threshold)) {
    threshold_ = threshold;
    clear();
  }
}

bool VadPostProcessor::decide(float value) {
  const bool positive = value > threshold_;
  const size_t pos = window_ != 0 ? (write_index_ + 1) % window_ : 0;
  history_[pos] = positive ? 1 : 0;
  uint32_t count = 0;
  for (size_t i = 0; i < window_; ++i) count += history_[i];
  if (positive) {
    if (run_ != std::numeric_limits<uint64_t>::max()) ++run_;
    // Positive evidence never ends speech: only a fresh onset waits for the minimum run.
    speech_ = speech_ || run_ >= min_speech_frames_;
  } else {
    run_ = 0;
    speech_ = count >= hold_count_;
  }
  write_index_ = pos;
  return speech_;
}

}  // namespace dsp
