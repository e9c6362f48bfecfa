#include "processor/energy_vad.h"

#include <cmath>
#include <limits>

#include "processor/env_settings.h"

namespace processor {

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kDefaultSensitivity = 6.0f;
constexpr veqmodel::Duration kDefaultSpeechHold{0, 30000000};

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// std::fmax and std::fmin without the library call the compiler makes for them per sample: the
// other operand when one is NaN, else the larger (smaller) one.
inline float larger(float a, float b) { return a > b || b != b ? a : b; }
inline float smaller(float a, float b) { return a < b || b != b ? a : b; }

// larger(envelope - decay, a) for an envelope and decay whose difference is not NaN: the max
// instruction's form (a NaN sample gives the difference, as larger does; equal values are the same float).
inline float envelope_step(float envelope, float decay, float a) {
  const float d = envelope - decay;
  return a > d ? a : d;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace

float max_speech_hold_secs(uint64_t hop, uint32_t rate) {
  return static_cast<float>(saturating_mul(600, hop) / 2) / static_cast<float>(rate);
}

void set_post_processor_durations(dsp::VadPostProcessor& pp, float speech_hold, float minimum_speech) {
  const uint64_t hold = dsp::VadPostProcessor::duration_to_frames(speech_hold, pp.rate(), pp.hop());
  const uint64_t window = saturating_mul(hold, 2);
  pp.set_window(window < dsp::VadPostProcessor::kMaxWindow ? static_cast<size_t>(window)
                                                           : dsp::VadPostProcessor::kMaxWindow);
  pp.set_minimum_speech_frames(dsp::VadPostProcessor::duration_to_frames(minimum_speech, pp.rate(), pp.hop()));
}

void refit_post_processor(dsp::VadPostProcessor& pp, uint32_t rate, uint64_t hop) {
  const uint32_t old_rate = pp.rate();
  const uint64_t old_hop = pp.hop();
  if (old_rate == 0 || old_hop == 0) {
    pp.configure(rate, hop);
    return;
  }
  const float minimum =
      static_cast<float>(saturating_mul(pp.minimum_speech_frames(), old_hop)) / static_cast<float>(old_rate);
  const float hold = static_cast<float>(saturating_mul(pp.window(), old_hop) / 2) / static_cast<float>(old_rate);
  pp.configure(rate, hop);  // clears the running state
  set_post_processor_durations(pp, hold, minimum);
}

murel::Result<EnergyVad> EnergyVad::create(const std::optional<veqmodel::VadConfig>& config, uint32_t model_rate,
                                           uint64_t model_hop) {
  const float sensitivity = config ? config->sensitivity : kDefaultSensitivity;
  const float hold = duration_secs_f32(config ? config->speech_hold_duration : kDefaultSpeechHold);
  const float minimum = config ? duration_secs_f32(config->minimum_speech_duration) : 0.0f;

  EnergyVad v;
  MUREL_ASSIGN(v.shared_, EnergyVadSharedRef::create());
  v.shared_->sensitivity.store(sensitivity, std::memory_order_relaxed);
  v.shared_->speech_hold.store(hold, std::memory_order_relaxed);
  v.shared_->minimum_speech.store(minimum, std::memory_order_relaxed);
  v.shared_->max_speech_hold.store(max_speech_hold_secs(model_hop, model_rate), std::memory_order_relaxed);

  v.decision_.configure(model_rate, model_hop);
  set_post_processor_durations(v.decision_, hold, minimum);
  v.decision_.set_threshold(std::pow(10.0f, -sensitivity));
  return v;
}

void EnergyVad::clear_gate() {
  gain_ = 0.0f;
  envelope_ = 0.0f;
  open_ = false;
  timer_ns_ = 0;
}

void EnergyVad::reconfigure(uint32_t rate, uint64_t hop) {
  clear_gate();
  const float r = static_cast<float>(rate);
  period_ns_ = static_cast<uint64_t>(std::llround((1.0 / static_cast<double>(rate)) * 1e9));
  release_step_ = 1.0f / (kGateRelease * r);
  attack_step_ = 1.0f / (kGateAttack * r);
  decay_step_ = (kGateOpenThreshold - kGateCloseFloor) / (r * kGateEnvelopeDecay);
  refit_post_processor(decision_, rate, hop);
  shared_->speech_detected.store(false, std::memory_order_relaxed);
  shared_->max_speech_hold.store(max_speech_hold_secs(hop, rate), std::memory_order_relaxed);
}

void EnergyVad::reset() {
  clear_gate();
  decision_.clear();
  shared_->speech_detected.store(false, std::memory_order_relaxed);
}

void EnergyVad::pick_up() {
  const EnergyVadShared& s = *shared_;
  decision_.pick_up(s.speech_hold.load(std::memory_order_relaxed), s.minimum_speech.load(std::memory_order_relaxed),
                    s.sensitivity.load(std::memory_order_relaxed), dsp::VadPostProcessor::Detector::Energy);
}

bool EnergyVad::process(std::span<const float> wet, std::span<float> scratch, CallStats& stats) {
  if (shared_->reset_request.consume()) {
    decision_.clear();
    clear_gate();
  }
  const size_t n = wet.size();
  const bool keep_gated = scratch.size() >= n;
  float energy = 0.0f;
  // The gate's state lives in locals for the loop: as members, every gated store could alias them
  // and each sample would reload and store them in the recurrence's path.
  float gain = gain_, envelope = envelope_;
  bool open = open_;
  uint64_t timer = timer_ns_;
  const float attack = attack_step_, release = release_step_, decay = decay_step_;
  const uint64_t period = period_ns_;
  float* const out = keep_gated ? scratch.data() : nullptr;
  const float* const in = wet.data();
  // The gate's gain holds still for most samples (shut, or fully open): its raised-cosine shape
  // is computed again only when the gain moves.
  float shaped_for = gain;
  float shape = (1.0f - std::cos(gain * kPi)) * 0.5f;
  // With a finite decay the envelope is never NaN (it starts at 0 and falls by a finite step), so
  // the resting loops can take its step as one max instruction.
  const bool finite_decay = decay - decay == 0.0f;
  for (size_t i = 0; i < n; ++i) {
    // The two resting states run without the general step's branches, each sample exactly as the
    // general step would take it, until the first sample that would move the gate.
    if (open && gain == 1.0f && finite_decay) {
      // Fully open: the gain stays at 1 (the attack clamps it) until the envelope falls below the floor.
      for (; i < n; ++i) {
        const float x = in[i];
        const float next = envelope_step(envelope, decay, std::fabs(x));
        if (next < kGateCloseFloor) break;
        envelope = next;
        const float gated = x * shape;
        if (out) out[i] = gated;
        energy += gated * gated;
      }
      if (i == n) break;
    } else if (!open && gain == 0.0f && timer > kGateHoldNanos && finite_decay) {
      // Shut past the hold: the release (a positive step) keeps the gain at 0 until a sample opens
      // the gate, so only the envelope and the timer move.
      for (; i < n; ++i) {
        const float x = in[i];
        const float a = std::fabs(x);
        if (a > kGateOpenThreshold) break;
        envelope = envelope_step(envelope, decay, a);
        timer = saturating_add(timer, period);
        const float gated = x * shape;
        if (out) out[i] = gated;
        energy += gated * gated;
      }
      if (i == n) break;
    }
    const float x = in[i];
    const float a = std::fabs(x);
    if (!open && a > kGateOpenThreshold) open = true;
    envelope = larger(envelope - decay, a);
    bool hold_check = false;
    if (open && envelope < kGateCloseFloor) {
      open = false;
      timer = period;
      hold_check = true;
    } else if (open) {
      gain = smaller(gain + attack, 1.0f);
    } else {
      timer = saturating_add(timer, period);
      hold_check = true;
    }
    if (hold_check && timer > kGateHoldNanos) gain = larger(gain - release, 0.0f);
    if (gain != shaped_for) {
      shaped_for = gain;
      shape = (1.0f - std::cos(gain * kPi)) * 0.5f;
    }
    const float gated = x * shape;
    if (out) out[i] = gated;
    energy += gated * gated;
  }
  gain_ = gain;
  envelope_ = envelope;
  open_ = open;
  timer_ns_ = timer;
  const bool speech = decision_.decide(energy);
  shared_->speech_detected.store(speech, std::memory_order_relaxed);
  if (speech) stats.speech_samples += n;
  return speech;
}

}  // namespace processor
