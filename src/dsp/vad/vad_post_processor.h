// Turns per-hop detector values (a speech probability or an energy value) into a stable speech
// flag with a speech hold, a minimum speech duration and a threshold.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dsp {

class VadPostProcessor {
 public:
  static constexpr size_t kMaxWindow = 600;

  // Which detector's settings are picked up: the model VAD uses the sensitivity as its threshold,
  // the energy VAD 10^-sensitivity.
  enum class Detector : uint8_t { Model, Energy };

  // Frames of a duration at this rate and hop: round(rate * t / hop), saturating to [0, 2^64 - 1].
  static uint64_t duration_to_frames(float seconds, uint32_t rate, uint64_t hop);

  // Rate and hop of the pipeline; clears the decision state.
  void configure(uint32_t rate, uint64_t hop);
  // Settings pick-up, once per block.
  void pick_up(float speech_hold, float minimum_speech, float sensitivity, Detector detector);
  // One per-hop value in, the speech flag out.
  bool decide(float value);
  // History, position, run and speech cleared; window, frame counts and threshold kept.
  void clear();

  // Direct settings for detectors that derive them themselves.
  void set_window(size_t window);
  void set_minimum_speech_frames(uint64_t frames) { min_speech_frames_ = frames; }
  void set_threshold(float threshold) { threshold_ = threshold; }

  size_t window() const { return window_; }
  uint64_t hold_count() const { return hold_count_; }
  uint64_t minimum_speech_frames() const { return min_speech_frames_; }
  uint64_t run() const { return run_; }
  float threshold() const { return threshold_; }
  bool speech() const { return speech_; }
  uint32_t rate() const { return rate_; }
  uint64_t hop() const { return hop_; }

 private:
  uint8_t history_[kMaxWindow] = {};
  size_t write_index_ = 0;
  size_t window_ = 0;
  uint64_t min_speech_frames_ = 0;
  uint64_t hold_count_ = 1;
  uint64_t run_ = 0;
  uint64_t hop_ = 0;
  float threshold_ = 0.0f;
  uint32_t rate_ = 0;
  bool speech_ = false;
};

}  // namespace dsp
