// Speech detector of the enhancement pipelines that needs no VAD model: a noise gate on the wet
// hop, the energy of the gated hop, and the shared VAD decision rule with threshold 10^-sensitivity.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "dsp/request_flag.h"
#include "dsp/vad/vad_post_processor.h"
#include "dsp/vad/vad_shared.h"
#include "murel/status.h"
#include "processor/frame_stats.h"
#include "veqmodel/metadata.h"

namespace processor {

// Shared by the pipeline and every energy-VAD context of the processor. Each field is one relaxed
// atomic; the reset request is consumed by one atomic exchange, so it is acted on exactly once.
struct EnergyVadShared {
  static_assert(std::atomic<float>::is_always_lock_free, "shared control values must be lock-free");

  std::atomic<float> sensitivity{0.0f};
  std::atomic<float> speech_hold{0.0f};      // seconds
  std::atomic<float> minimum_speech{0.0f};   // seconds
  std::atomic<float> max_speech_hold{0.0f};  // seconds: 300 hops at the current rate
  std::atomic<bool> enabled{false};
  dsp::RequestFlag reset_request;
  std::atomic<bool> speech_detected{false};

  // A context's reset: the published decision is cleared at once, the detector on the next hop.
  void request_reset() {
    speech_detected.store(false, std::memory_order_relaxed);
    reset_request.request();
  }
};

using EnergyVadSharedRef = dsp::SharedRef<EnergyVadShared>;

// Gate constants (linear amplitude and seconds).
inline constexpr float kGateOpenThreshold = 0.017782794f;  // -35 dBFS
inline constexpr float kGateCloseFloor = 0.01f;            // -40 dBFS
inline constexpr float kGateAttack = 0.006f;
inline constexpr float kGateRelease = 0.4f;
inline constexpr uint64_t kGateHoldNanos = 100000000;  // 0.1 s
inline constexpr float kGateEnvelopeDecay = 0.013333334f;

// 300 hops in seconds: floor(600 * hop / 2) / rate.
float max_speech_hold_secs(uint64_t hop, uint32_t rate);

// Moves a decision post-processor to a new rate and hop keeping its durations (up to whole hops),
// then clears its running state.
void refit_post_processor(dsp::VadPostProcessor& pp, uint32_t rate, uint64_t hop);

// Derives window, hold count and minimum speech frames from durations at the post-processor's rate and hop.
void set_post_processor_durations(dsp::VadPostProcessor& pp, float speech_hold, float minimum_speech);

class EnergyVad {
 public:
  // From the metadata's VAD settings (defaults: sensitivity 6, hold 0.03 s, minimum 0 s) at the
  // model's rate and hop.
  static murel::Result<EnergyVad> create(const std::optional<veqmodel::VadConfig>& config, uint32_t model_rate,
                                         uint64_t model_hop);

  // Rate-dependent coefficients and frame counts for the device rate and hop; clears the state.
  void reconfigure(uint32_t rate, uint64_t hop);
  // Gate closed with gain, envelope and timer 0; decision cleared; published flag false. The
  // shared reset request is left pending.
  void reset();
  // Settings pick-up from the shared block (once per processing call).
  void pick_up();

  // One wet hop (left unchanged); the gated hop goes to scratch when it has room. Publishes the decision
  // and counts the hop's samples as speech when it is speech.
  bool process(std::span<const float> wet, std::span<float> scratch, CallStats& stats);

  const EnergyVadSharedRef& shared() const { return shared_; }
  bool enabled() const { return shared_->enabled.load(std::memory_order_relaxed); }
  const dsp::VadPostProcessor& decision() const { return decision_; }
  float gate_gain() const { return gain_; }
  float envelope() const { return envelope_; }
  bool gate_open() const { return open_; }
  uint64_t hold_timer_nanos() const { return timer_ns_; }

 private:
  void clear_gate();

  EnergyVadSharedRef shared_;
  dsp::VadPostProcessor decision_;
  // Coefficients for the current rate.
  float attack_step_ = 0.0f;
  float release_step_ = 0.0f;
  float decay_step_ = 0.0f;
  uint64_t period_ns_ = 0;
  // Gate running state.
  float gain_ = 0.0f;
  float envelope_ = 0.0f;
  bool open_ = false;
  uint64_t timer_ns_ = 0;
};

}  // namespace processor
