/*
 * Turns one hop of audio at a time into a spectrum for the network and turns the network's answer
 * into mixed audio, a speech decision or a stored frame. create() fixes what depends on the model
 * alone; reconfigure() then sizes the delay line, work buffers and transform for the device rate
 * and has to succeed before hops are processed. Enhancement hops split into a delayed dry copy in
 * the caller's buffer and a wet copy in work_, which meet again in the mixers. The hop functions
 * share the transform's history and the spectrum buffer, so hops must come in stream order.
 */
#include "processor/model_pipeline.h"

#include <cassert>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <limits>

#include "processor/env_settings.h"

namespace processor {

namespace {

using murel::Error;
using murel::ErrorKind;

// Built-in transform of the fixed-rate enhancement kind.
constexpr dsp::StftParams kFixedRateStft{960, 960, 480, false};
constexpr uint32_t kFixedRateModelRate = 48000;

// A window type other than Vorbis becomes Hann, and a symmetry other than Symmetric becomes the
// non-symmetric form.
dsp::StftParams stft_params(const veqmodel::StftConfig& c) {
  const dsp::WindowShape shape =
      c.window_type == veqmodel::WindowType::Vorbis ? dsp::WindowShape::Vorbis : dsp::WindowShape::Hann;
  return {c.fft_size, c.window_size, c.hop_size, c.window_symmetry == veqmodel::WindowSymmetry::Symmetric, shape};
}

// Converting a float outside the target's range is undefined, so both ends are tested before the
// cast. Halves round away from zero: 2.5 gives 3, while 0.4 and negative values give 0.
uint32_t round_to_u32(float x) {
  const float r = std::round(x);
  if (!(r > 0.0f)) return 0;  // negative and NaN
  if (r >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

// Ring capacity counted in values, not frames: 200 frames of 481 bins need 96200. A zero factor is
// refused here because it would make a ring that can hold nothing.
murel::Result<uint64_t> checked_frames_capacity(uint64_t frames, uint64_t per_frame) {
  uint64_t capacity = 0;
  if (frames == 0 || per_frame == 0) return Error::make(ErrorKind::Invalid, "assertion failed: capacity > 0");
  if (__builtin_mul_overflow(frames, per_frame, &capacity)) {
    return Error::make(ErrorKind::CapacityOverflow, "frame ring of %" PRIu64 " x %" PRIu64 " values overflows", frames,
                       per_frame);
  }
  return capacity;
}

}  // namespace

murel::Result<ModelPipeline> ModelPipeline::create(const veqmodel::ModelMetadata& metadata,
                                                   std::optional<uint64_t> frame_count) {
  ModelPipeline p;
  // The cast is unchecked, so the enumerators of ModelKind must stay in step with the order of the
  // metadata's variants.
  p.kind_ = static_cast<ModelKind>(metadata.kind());

  // Two levels of absence: a null pointer means the kind has no energy VAD at all, while a pointer
  // to an empty optional still builds one, without model settings.
  const std::optional<veqmodel::VadConfig>* energy_config = nullptr;
  const std::optional<veqmodel::DynamicOaConfig>* mixer_config = nullptr;
  if (const auto* m = metadata.get<veqmodel::EnhancementMetadata>()) {
    p.model_stft_ = stft_params(m->stft);
    p.model_rate_ = m->stft.sample_rate;
    p.lookahead_ = m->lookahead;
    energy_config = &m->vad;
    mixer_config = &m->mixer;
  } else if (const auto* m = metadata.get<veqmodel::TseEnhancementMetadata>()) {
    p.model_stft_ = stft_params(m->stft);
    p.model_rate_ = m->stft.sample_rate;
    p.lookahead_ = m->lookahead;
    energy_config = &m->vad;
    mixer_config = &m->mixer;
  } else if (const auto* m = metadata.get<veqmodel::VadMetadata>()) {
    p.model_stft_ = stft_params(m->stft);
    p.model_rate_ = m->stft.sample_rate;
    p.lookahead_ = m->lookahead;
  } else if (const auto* m = metadata.get<veqmodel::AnalysisMetadata>()) {
    // Analysis and enrollment models have no lookahead setting; lookahead_ keeps its 0.
    p.model_stft_ = stft_params(m->stft);
    p.model_rate_ = m->stft.sample_rate;
  } else if (const auto* m = metadata.get<veqmodel::EnrollmentMetadata>()) {
    p.model_stft_ = stft_params(m->stft);
    p.model_rate_ = m->stft.sample_rate;
  } else {
    // Static because energy_config still points to it after this block has ended.
    static const std::optional<veqmodel::VadConfig> kNoVadConfig;
    p.model_stft_ = kFixedRateStft;
    p.model_rate_ = kFixedRateModelRate;
    energy_config = &kNoVadConfig;
  }
  p.non_enhancement_ = p.kind_ == ModelKind::Vad || p.kind_ == ModelKind::Analysis || p.kind_ == ModelKind::Enrollment;
  // Below the model's rate the band above the device's is empty to the last bit, as no recording
  // is: the enhancement networks then pass much of a click that fills the real band (one clamped
  // sample at 8 kHz came out of the light model at up to 7.7) and clean speech less well. Its
  // images keep their view full-band; the synthesis drops those bins. The other kinds keep the band
  // empty: the analysis models read an empty band as a codec's cut.
  p.model_stft_.images_above_band = !p.non_enhancement_;

  MUREL_ASSIGN(p.stft_, dsp::Stft::create(p.model_stft_, p.model_rate_, p.model_rate_));
  // Sized only here. reconfigure() leaves this buffer alone, so the number of bins must stay the
  // same whatever the device rate.
  MUREL_ASSIGN(p.spectrum_, dsp::Buffer<std::complex<float>>::zeroed(p.stft_.spectrum_size()));
  const uint32_t rate = p.model_rate_;
  const uint64_t hop = p.model_stft_.hop_size;

  if (const auto* m = metadata.get<veqmodel::AnalysisMetadata>()) {
    MUREL_ASSIGN(const uint64_t capacity,
                 checked_frames_capacity(frame_count.value_or(m->max_frames), p.stft_.spectrum_size()));
    MUREL_ASSIGN(SpectralFrameRing ring, SpectralFrameRing::create(capacity));
    p.spectral_ring_.emplace(std::move(ring));
    // Marks this kind as one that adds noise; reconfigure() puts a generator set up for the device
    // rate in its place.
    p.noise_.emplace();
  }
  if (const auto* m = metadata.get<veqmodel::EnrollmentMetadata>()) {
    p.enrollment_frames_ = frame_count.value_or(m->window_frames);
    // Checked by hand because the ring made below has a fixed size of 1 and would hide a frame
    // count of 0.
    if (p.enrollment_frames_ == 0) return Error::make(ErrorKind::Invalid, "assertion failed: capacity > 0");
    // A stand-by ring of one sample: the real size is frames times hop, and the hop in samples is
    // known only once reconfigure() has the device rate.
    MUREL_ASSIGN(SampleFrameRing ring, SampleFrameRing::create(1));
    p.sample_ring_.emplace(std::move(ring));
  }
  if (const auto* m = metadata.get<veqmodel::VadMetadata>()) {
    const float hold = duration_secs_f32(m->vad.speech_hold_duration);
    const float minimum = duration_secs_f32(m->vad.minimum_speech_duration);
    dsp::VadPostProcessor pp;
    pp.configure(rate, hop);
    set_post_processor_durations(pp, hold, minimum);
    pp.set_threshold(m->vad.sensitivity);
    p.model_vad_.emplace(pp);
    MUREL_ASSIGN(p.vad_shared_, dsp::SharedRef<dsp::VadShared>::create());
    dsp::VadShared& s = *p.vad_shared_;
    // Nobody else holds the block yet, so relaxed stores are enough. pick_up_vad_settings() later
    // reads the hold, minimum and sensitivity back from here, so they have to start out equal to
    // what the post-processor was given.
    s.raw_probability.store(0.0f, std::memory_order_relaxed);
    s.max_speech_hold.store(max_speech_hold_secs(hop, rate), std::memory_order_relaxed);
    s.speech_hold.store(hold, std::memory_order_relaxed);
    s.minimum_speech.store(minimum, std::memory_order_relaxed);
    s.sensitivity.store(m->vad.sensitivity, std::memory_order_relaxed);
    s.speech_detected.store(false, std::memory_order_relaxed);
  }
  if (energy_config != nullptr) {
    MUREL_ASSIGN(EnergyVad vad, EnergyVad::create(*energy_config, rate, hop));
    p.energy_vad_.emplace(std::move(vad));
  }

  float routing_threshold = 0.0f;
  uint32_t onset_frames = 0;
  if (mixer_config != nullptr && mixer_config->has_value()) {
    p.mixer_config_ = **mixer_config;
    routing_threshold = p.mixer_config_->routing_threshold;
    // Routing time in hops: 0.05 s at 48000 Hz with a hop of 480 gives 5. The count is taken at
    // the model's own rate and hop; reconfigure() passes only the device rate to the stage.
    onset_frames = round_to_u32(duration_secs_f32(p.mixer_config_->routing_time) * static_cast<float>(rate) /
                                static_cast<float>(hop));
  }
  // Presence alone counts, so a variable set to 0 or to nothing also switches routing off. Both
  // switches are read once here, and a later change reaches only pipelines created afterwards.
  const bool routing_enabled = !env_present(kDisableRoutingVar);
  p.skip_postprocessing_ = env_present(kSkipPostprocessingVar);
  p.routing_ = RoutingStage(routing_threshold, onset_frames, routing_enabled, rate);
  return p;
}

// Works from model_stft_ and model_rate_, which create() set and this leaves unchanged, so
// repeated calls at different rates do not pile up rounding.
murel::Status ModelPipeline::reconfigure(uint32_t device_rate, size_t adapter_latency) {
  // Everything that can fail is built first, so a failure leaves the old configuration in place.
  MUREL_ASSIGN(dsp::Stft stft, dsp::Stft::create(model_stft_, device_rate, model_rate_));
  const uint64_t s = stft.fft_size(), h = stft.hop_size();

  // The dry path must lag as much as the wet one: fft size minus hop for the overlap, plus the
  // lookahead hops. With 960/480 and a lookahead of 2 that is 480 + 960 = 1440 samples. The
  // non-enhancement kinds keep a delay of 0, as they do not use the delay line.
  uint64_t delay = 0, capacity = 0, lookahead_span = 0, frames_span = 0;
  bool overflow = __builtin_mul_overflow(lookahead_, h, &lookahead_span);
  if (!non_enhancement_) overflow = overflow || __builtin_add_overflow(s - h, lookahead_span, &delay);
  uint64_t ring_hops = 0;
  // Capacity is the adapter latency plus one fft size plus lookahead + 2 hops: 480 + 960 + 4 * 480
  // = 3360 in the same example. Once one step has overflowed, the rest are skipped and their
  // values go unused.
  overflow = overflow || __builtin_add_overflow(lookahead_, uint64_t{2}, &ring_hops) ||
             __builtin_mul_overflow(ring_hops, h, &frames_span) ||
             __builtin_add_overflow(static_cast<uint64_t>(adapter_latency), s, &capacity) ||
             __builtin_add_overflow(capacity, frames_span, &capacity);
  if (overflow) {
    return Error::make(ErrorKind::CapacityOverflow, "delay line for a lookahead of %" PRIu64 " hops overflows",
                       lookahead_);
  }
  DelayLine delay_line;
  MUREL_TRY(delay_line.configure(capacity, delay));
  MUREL_ASSIGN(dsp::Buffer<float> work, dsp::Buffer<float>::zeroed(h));
  MUREL_ASSIGN(dsp::Buffer<float> plain, dsp::Buffer<float>::zeroed(h));
  MUREL_ASSIGN(dsp::Buffer<float> scratch, dsp::Buffer<float>::zeroed(h));
  std::optional<NoiseGenerator> noise;
  if (noise_) {
    noise.emplace();
    MUREL_TRY(noise->configure(device_rate, h));
  }
  std::optional<SampleFrameRing> sample_ring;
  if (sample_ring_) {
    MUREL_ASSIGN(const uint64_t ring_capacity, checked_frames_capacity(enrollment_frames_, h));
    MUREL_ASSIGN(SampleFrameRing ring, SampleFrameRing::create(ring_capacity));
    sample_ring.emplace(std::move(ring));
  }

  // Only moves and calls without a status follow, so from here on the new configuration is taken
  // as a whole.
  stft_ = std::move(stft);
  delay_ = std::move(delay_line);
  work_ = std::move(work);
  plain_ = std::move(plain);
  energy_scratch_ = std::move(scratch);
  if (noise) noise_ = std::move(noise);
  if (sample_ring) sample_ring_ = std::move(sample_ring);

  routing_.configure(device_rate);
  if (energy_vad_) energy_vad_->reconfigure(device_rate, h);
  if (model_vad_) {
    refit_post_processor(*model_vad_, device_rate, h);
    // Readers would otherwise see the last decision of the old configuration until the first new
    // hop is published.
    vad_shared_->clear_results();
    vad_shared_->max_speech_hold.store(max_speech_hold_secs(h, device_rate), std::memory_order_relaxed);
  }
  // The smooth mixer first comes into being here, since it depends on the device rate and hop. The
  // overrides are read again at each reconfiguration.
  if (mixer_config_) {
    smooth_mixer_ = SmoothMixer::create(smooth_mixer_settings(*mixer_config_, read_smooth_mixer_overrides()),
                                        device_rate, h);
  }
  // Cleared rather than replaced: its size in bins does not depend on the device rate, and its
  // reader half may already have been handed out by take_spectral_reader(), which a new ring would
  // cut off.
  if (spectral_ring_) spectral_ring_->writer.clear();
  return murel::Status::Ok();
}

// ProcessorCore also calls this in mid-stream when the network stops running. The dry signal goes
// on through the delay line then, and clearing the line would put a gap into it.
void ModelPipeline::reset() {
  stft_.reset();
  if (energy_vad_) energy_vad_->reset();
  if (model_vad_) {
    model_vad_->clear();
    vad_shared_->clear_results();
  }
  if (smooth_mixer_) smooth_mixer_->reset();
  routing_.reset();
  if (spectral_ring_) spectral_ring_->writer.clear();
  if (sample_ring_) sample_ring_->writer.clear();
  if (noise_) noise_->reset();
}

// The settings are loaded one by one, so a change of several of them made during this call may be
// picked up in part; the next call gets the rest.
void ModelPipeline::pick_up_vad_settings() {
  if (model_vad_) {
    const dsp::VadShared& s = *vad_shared_;
    model_vad_->pick_up(s.speech_hold.load(std::memory_order_relaxed), s.minimum_speech.load(std::memory_order_relaxed),
                        s.sensitivity.load(std::memory_order_relaxed), dsp::VadPostProcessor::Detector::Model);
  }
  if (energy_vad_) energy_vad_->pick_up();
}

void ModelPipeline::process_frame(runner::EnhancementStep& runner, std::span<float> hop, const FrameParams& params,
                                  CallStats& stats) noexcept {
  const size_t h = stft_.hop_size();
  assert(hop.size() == h && work_.size() == h && delay_.configured());

  // Counted before the network runs, so hops that fall back to the dry signal are included.
  stats.processed_samples += h;
  if (params.collect_statistics) stats.input_clipping += count_clipped(hop);
  // The copy has to come before the delay line, which replaces the hop in place. From then on
  // work_ carries the wet path and hop the delayed dry signal that lines up with it.
  std::memcpy(work_.data(), hop.data(), h * sizeof(float));
  delay_.process(hop);

  const std::span<std::complex<float>> spectrum(spectrum_.data(), spectrum_.size());
  const std::span<float> wet(work_.data(), h);
  stft_.analyze(wet, spectrum);
  const std::optional<float> p = runner.process_frame(spectrum);
  stft_.synthesize(spectrum, wet);

  // Nothing non-finite leaves the engine: a hop whose network output is not finite (weights that
  // overflow on this input) gives the dry signal the hop already holds, and the network and the
  // transform's overlap, which may hold the overflow, start afresh with the next hop.
  if (!all_finite(wet) || (p && !std::isfinite(*p))) {
    runner.reset();
    stft_.reset();
    ++stats.non_finite_hops;
    if (params.collect_statistics) stats.output_clipping += count_clipped(hop);
    // Leaving here skips the energy VAD and the mixers, which keep the state of the hop before.
    return;
  }

  // Has to see the network's output before the mixing, which may write into the wet buffer.
  if (energy_vad_) energy_vad_->process(wet, {energy_scratch_.data(), h}, stats);

  if (params.collect_statistics) {
    float signal = 0.0f, dry = 0.0f;
    for (size_t i = 0; i < h; ++i) signal += wet[i] * wet[i];
    for (size_t i = 0; i < h; ++i) dry += hop[i] * hop[i];
    // The threshold is compared with the mean power, but the sums take the hop's total. With 480
    // samples, a wet sum of 4.8 has a mean of 0.01; if that reaches the threshold and the dry sum
    // is 6.0, 4.8 and 1.2 are added. Hops below it add to neither sum, so both cover the same
    // hops.
    if (signal / static_cast<float>(h) >= params.snr_speech_threshold) {
      stats.signal_power += static_cast<double>(signal);
      // The network can put out more power than came in; the clamp keeps such a hop from lowering
      // the residual sum.
      stats.residual_power += static_cast<double>(std::fmax(dry - signal, 0.0f));
    }
  }

  // At an effective level of 0 (bypass, level 0) the hop already holds the output: the dry signal,
  // untouched by any arithmetic, so signed zeros leave exactly as the delay line gave them, as
  // when the network does not run. The smart mixer still advances on
  // the wet buffer, so its speech gate and routing are current when the level rises again.
  const bool dry_out = params.passes_dry();
  // With a dry output the mixer's result goes into the wet buffer, which is scratch by now, and
  // the hop stays untouched.
  const std::span<float> out = dry_out ? wet : hop;
  // A model with mixer settings whose network gives no speech probability cannot drive the smart
  // mixer; its hops are mixed plainly.
  if (smooth_mixer_ && !skip_postprocessing_ && p.has_value()) {
    mix_smart(hop, out, *p, params);
  } else if (!dry_out) {
    mix_plain(hop, params.effective_level);
  }

  if (params.collect_statistics) stats.output_clipping += count_clipped(hop);
}

// Linear crossfade without a clamp: at level 0.8 a wet 0.5 and a dry 1.0 give 0.4 + 0.2 = 0.6. A
// level scale that lifts the level to 1.2 makes the dry share -0.2.
void ModelPipeline::mix_plain(std::span<float> hop, float level) {
  const float* wet = work_.data();
  const float dry_share = 1.0f - level;
  for (size_t i = 0; i < hop.size(); ++i) hop[i] = wet[i] * level + hop[i] * dry_share;
}

void ModelPipeline::mix_smart(std::span<const float> dry, std::span<float> out, float p, const FrameParams& params) {
  const size_t h = dry.size();
  routing_.observe(p);
  // The alternative for routing uses half the effective level: 0.8 gives 0.4 wet and 0.6 dry, and
  // bypass gives the pure dry signal.
  const float half = params.effective_level * 0.5f;
  const float* wet = work_.data();
  float* plain = plain_.data();
  // Must be finished before the smooth mixer runs, because that gets work_ as a writable buffer
  // and this mix needs the network's output as it was.
  for (size_t i = 0; i < h; ++i) plain[i] = wet[i] * half + dry[i] * (1.0f - half);
  // Takes the level as set through the context, unlike the mix above, which uses the scaled one
  // that is 0 in bypass.
  smooth_mixer_->process(p, params.enhancement_level, {work_.data(), h}, dry);
  routing_.mix({work_.data(), h}, {plain_.data(), h}, out);
}

// The hop is only read, so a VAD model passes audio on unchanged and without the delay line.
void ModelPipeline::process_vad_frame(runner::VadStep& runner, std::span<const float> hop, const FrameParams& params,
                                      CallStats& stats) noexcept {
  const size_t h = stft_.hop_size();
  assert(model_vad_ && hop.size() == h);
  stats.processed_samples += h;
  if (params.collect_statistics) stats.input_clipping += count_clipped(hop);
  const std::span<std::complex<float>> spectrum(spectrum_.data(), spectrum_.size());
  stft_.analyze(hop, spectrum);
  float p = runner.process_vad(spectrum);
  // A probability that is not a number counts as no speech; the network and transform start afresh.
  if (!std::isfinite(p)) {
    runner.reset();
    stft_.reset();
    ++stats.non_finite_hops;
    // The zero still goes through decide(), so the post-processor counts this hop in time like one
    // without speech.
    p = 0.0f;
  }
  const bool speech = model_vad_->decide(p);
  vad_shared_->publish(speech, p);
  // The decision holds for the whole hop, so all of its samples count as speech.
  if (speech) stats.speech_samples += h;
}

void ModelPipeline::collect_frame(std::span<const float> hop, bool publish) noexcept {
  assert(hop.size() == stft_.hop_size());
  // Enrollment keeps raw samples: neither noise nor the transform is applied.
  if (sample_ring_) {
    sample_ring_->writer.append(hop);
    if (publish) sample_ring_->writer.publish();
    return;
  }
  // Only the analysis and enrollment kinds collect, and each has its ring from create().
  assert(spectral_ring_);
  std::span<const float> input = hop;
  // add_to() returns no more samples than its buffer holds, and the transform needs the full hop,
  // so a generator with too small a buffer is passed over. The returned span is the generator's
  // own buffer and is overwritten by its next use.
  if (noise_ && noise_->capacity() >= hop.size()) input = noise_->add_to(hop);
  const std::span<std::complex<float>> spectrum(spectrum_.data(), spectrum_.size());
  stft_.analyze(input, spectrum);
  spectral_ring_->writer.append(std::span<const std::complex<float>>(spectrum));
  if (publish) spectral_ring_->writer.publish();
}

void ModelPipeline::publish_collected() {
  if (sample_ring_) sample_ring_->writer.publish();
  if (spectral_ring_) spectral_ring_->writer.publish();
}

std::optional<dsp::FrameRingReader<std::complex<float>>> ModelPipeline::take_spectral_reader() {
  if (!spectral_ring_ || !spectral_ring_->reader) return std::nullopt;
  auto reader = std::move(spectral_ring_->reader);
  // Moving out of an optional leaves it engaged, so without this reset a second call would hand
  // out an emptied reader instead of none.
  spectral_ring_->reader.reset();
  return reader;
}

}  // namespace processor
