/*
 * Drives one model over a caller's audio stream, whatever the block size. create() builds the
 * runner, pipeline, telemetry session and shared settings; initialize() fits them to a device rate
 * and must succeed before process() does any work. Each process() call reads the shared atomics,
 * pushes the block into an input ring, takes out whole model hops, sends them through the network
 * or only the delay line, and hands back a block from the output ring. Sample totals are kept at
 * the device rate and go to telemetry at the end of the call.
 */
#include "processor/processor_core.h"

#include <cassert>
#include <cstring>
#include <utility>

namespace processor {

namespace {

// The level is only the starting value of a setting the context can change, while the scale stays
// fixed and multiplies it in process(): 0.8 with a scale of 1.5 works as 1.2.
struct LevelDefaults {
  float level = 1.0f;
  float scale = 1.0f;
};

// Kinds other than the two enhancement variants keep 1.0 for both values, as do models that leave
// them out.
LevelDefaults level_defaults(const veqmodel::ModelMetadata& metadata) {
  LevelDefaults d;
  if (const auto* m = metadata.get<veqmodel::EnhancementMetadata>()) {
    d.level = m->default_enhancement_level.value_or(1.0f);
    d.scale = m->enhancement_level_scale.value_or(1.0f);
  } else if (const auto* m = metadata.get<veqmodel::TseEnhancementMetadata>()) {
    d.level = m->default_enhancement_level.value_or(1.0f);
    d.scale = m->enhancement_level_scale.value_or(1.0f);
  }
  return d;
}

// count * to / from without wrapping; from is never 0 here.
uint64_t rescale(uint64_t count, uint32_t to, uint32_t from) {
  // Multiplying first in 128 bits keeps the precision: 96000 samples at 48000 Hz become 32000 at
  // 16000 Hz. The division rounds down, and a result too large for 64 bits is capped.
  const unsigned __int128 r = static_cast<unsigned __int128>(count) * to / from;
  return r > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(r);
}

// Rounds down to whole milliseconds: 1000 samples at 48000 Hz are 20 ms.
uint64_t samples_to_ms(uint64_t samples, uint32_t rate) {
  if (rate == 0) return 0;
  const unsigned __int128 r = static_cast<unsigned __int128>(samples) * 1000 / rate;
  return r > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(r);
}

// An empty span may hold a null pointer, which memset must not be given even for zero bytes.
void zero(std::span<float> audio) {
  if (!audio.empty()) std::memset(audio.data(), 0, audio.size_bytes());
}

}  // namespace

// Nothing is handed out until each part has been built. The cause is filled in only when building
// the runner fails; the other failures give just the error code.
ProcessorResult<std::unique_ptr<ProcessorCore>> ProcessorCore::create(std::shared_ptr<const runner::LoadedModel> model,
                                                                     const telemetry::OtelConfigRecord* otel,
                                                                     std::optional<murel::Error>* cause) {
  if (!model) return ProcessorError::Internal;
  auto built = runner::build_runner(model->section());
  if (!built.ok()) {
    if (cause != nullptr) cause->emplace(built.error());
    return build_failure(built.error().kind());
  }

  const runner::RunnerKind kind = built.value().kind;
  // run_hop() needs an enhancement or a VAD step, and these two kinds only collect frames.
  if (kind == runner::RunnerKind::Analyzer || kind == runner::RunnerKind::Enrollment) {
    return ProcessorError::ModelTypeUnsupported;
  }

  const veqmodel::ModelMetadata& metadata = built.value().runner->metadata();
  // Settings that no pipeline can be built from make the model unusable for this handle.
  auto pipeline = ModelPipeline::create(metadata);
  if (!pipeline.ok()) return ProcessorError::ModelTypeUnsupported;

  const dsp::Stft& stft = pipeline.value().stft();
  // Delay at the model's own rate, without an adapter, so that a value can be read before
  // initialize(): lookahead times hop plus fft size minus hop, for instance 2 * 480 + 960 - 480 =
  // 1440. The hop comes off last, after the check that the difference cannot wrap.
  uint64_t initial_delay = 0;
  if (__builtin_mul_overflow(pipeline.value().lookahead(), static_cast<uint64_t>(stft.hop_size()), &initial_delay) ||
      __builtin_add_overflow(initial_delay, static_cast<uint64_t>(stft.fft_size()), &initial_delay) ||
      initial_delay < stft.hop_size() || initial_delay - stft.hop_size() > SIZE_MAX) {
    return ProcessorError::ModelTypeUnsupported;
  }
  initial_delay -= stft.hop_size();

  // Only a model this handle accepts opens a session: opening one starts the telemetry thread and
  // exports usage at its end.
  std::optional<telemetry::OtelConfig> config;
  if (otel != nullptr) config = telemetry::OtelConfig::from_record(otel);
  auto session = telemetry::TelemetrySession::create(built.value().runner->model_id(), std::move(config));
  if (!session.ok()) return ProcessorError::Internal;

  // Copied out now, while the metadata's owner is still in built, which is moved into the core
  // below.
  const LevelDefaults levels = level_defaults(metadata);
  auto shared = ProcessorSharedRef::create();
  if (!shared.ok()) return ProcessorError::Internal;
  shared.value()->audio_delay.store(static_cast<size_t>(initial_delay), std::memory_order_relaxed);
  shared.value()->enhancement_level.store(levels.level, std::memory_order_relaxed);

  std::unique_ptr<ProcessorCore> core(new ProcessorCore(std::move(model), std::move(built.value()),
                                                        std::move(session.value()), std::move(pipeline.value()),
                                                        std::move(shared.value())));
  core->audio_delay_ = static_cast<size_t>(initial_delay);
  core->level_scale_ = levels.scale;
  return core;
}

// The step pointers must be taken from built before its runner is moved out. Members are
// initialised in the order of their declaration, so the class has to declare both steps ahead of
// runner_.
ProcessorCore::ProcessorCore(std::shared_ptr<const runner::LoadedModel> model, runner::BuiltRunner built,
                             std::unique_ptr<telemetry::TelemetrySession> session, ModelPipeline pipeline,
                             ProcessorSharedRef shared)
    : model_(std::move(model)),
      pipeline_(std::move(pipeline)),
      runner_kind_(built.kind),
      enhancement_(built.enhancement_step()),
      vad_(built.vad_step()),
      runner_(std::move(built.runner)),
      session_(std::move(session)),
      shared_(std::move(shared)) {
  block_size_ = pipeline_.stft().hop_size();
  sample_rate_ = pipeline_.model_rate();
  counter_rate_ = sample_rate_;
}

ProcessorCore::~ProcessorCore() = default;

ProcessorStatus ProcessorCore::initialize(uint32_t sample_rate, size_t block_size, bool variable) {
  // Cleared first, so that a failure partway leaves process() refusing to run instead of working
  // with a mix of old and new sizes.
  initialized_ = false;
  if (!audio_config_supported(sample_rate, block_size)) return ProcessorError::AudioConfigUnsupported;
  block_size_ = block_size;
  sample_rate_ = sample_rate;

  const uint64_t model_rate = pipeline_.model_rate();
  uint64_t product = 0;
  if (model_rate == 0 || __builtin_mul_overflow(static_cast<uint64_t>(sample_rate), pipeline_.model_hop(), &product)) {
    return ProcessorError::AudioConfigUnsupported;
  }
  // The model's hop at the device rate, rounded down: 44100 * 480 / 48000 is 441, and at 22050 Hz
  // 220.5 becomes 220.
  const uint64_t model_block = product / model_rate;
  if (model_block > SIZE_MAX) return ProcessorError::AudioConfigUnsupported;

  if (!adapter_.configure(block_size, static_cast<size_t>(model_block), variable).ok()) {
    return ProcessorError::AudioConfigUnsupported;
  }
  const size_t latency = adapter_.latency();
  size_t ring_capacity = 0;
  // Room for the latency the ring starts out with plus one block. That head start lets the first
  // call return a full block before a hop has been completed.
  if (__builtin_add_overflow(block_size, latency, &ring_capacity)) return ProcessorError::AudioConfigUnsupported;
  auto ring = dsp::LocalRing::with_latency(ring_capacity, latency);
  if (!ring.ok()) return ProcessorError::AudioConfigUnsupported;
  output_ring_.emplace(std::move(ring.value()));

  // Comes after the adapter's setup because the delay line's capacity depends on the adapter's
  // latency.
  if (!pipeline_.reconfigure(sample_rate, latency).ok()) return ProcessorError::AudioConfigUnsupported;
  // Both scale the model's hop to this rate alike; every hop size is settled here, once.
  if (adapter_.model_block() != pipeline_.stft().hop_size()) return ProcessorError::AudioConfigUnsupported;

  const dsp::Stft& stft = pipeline_.stft();
  // Same sum as in create(), now at the device rate and with the adapter's latency added.
  // Lookahead 2, hop 441, fft size 882 and latency 441 give 882 + 441 + 441 = 1764 samples.
  size_t delay = 0;
  if (__builtin_mul_overflow(static_cast<size_t>(pipeline_.lookahead()), stft.hop_size(), &delay) ||
      __builtin_add_overflow(delay, stft.fft_size() - stft.hop_size(), &delay) ||
      __builtin_add_overflow(delay, latency, &delay)) {
    return ProcessorError::AudioConfigUnsupported;
  }
  audio_delay_ = delay;
  shared_->audio_delay.store(delay, std::memory_order_relaxed);

  // The pipeline has just started afresh, and the network must not carry state from the earlier
  // stream into it.
  runner_->reset();

  // The totals are sample counts, so they are converted to keep standing for the same time: 96000
  // at 48000 Hz and 32000 at 16000 Hz are both 2000 ms.
  if (sample_rate != counter_rate_ && counter_rate_ != 0) {
    model_processed_samples_ = rescale(model_processed_samples_, sample_rate, counter_rate_);
    speech_samples_ = rescale(speech_samples_, sample_rate, counter_rate_);
  }
  counter_rate_ = sample_rate;
  initialized_ = true;
  return {};
}

// The network's state and the transform's overlap describe the same stream, so they are reset
// together. The rings and the delay line are left to the caller.
void ProcessorCore::reset_state() {
  runner_->reset();
  pipeline_.reset();
}

// The state of the audio on an error depends on the case: untouched when not initialized or
// without an embedding, zeroed for a wrong length, and passed through without the network when
// processing is not allowed.
ProcessorStatus ProcessorCore::process(std::span<float> audio) {
  if (!initialized_) return ProcessorError::NotInitialized;
  if (runner_kind_ == runner::RunnerKind::TseEnhancement && !runner_->embedding().has_value()) {
    return ProcessorError::SpeakerEmbeddingMissing;
  }

  FrameParams params;
  params.collect_statistics = session_->has_metrics();
  std::optional<telemetry::Clock::time_point> started;
  if (params.collect_statistics) started = telemetry::Clock::now();
  params.snr_speech_threshold = session_->config().snr_speech_threshold;
  const bool allowed = session_->processing_allowed();

  const bool bypass = shared_->bypass.load(std::memory_order_relaxed);
  params.enhancement_level = shared_->enhancement_level.load(std::memory_order_relaxed);
  // Bypass shows up as a level of 0, which passes_dry() tests. The unscaled level is kept beside
  // it for the smart mixer and telemetry.
  params.effective_level = bypass ? 0.0f : params.enhancement_level * level_scale_;

  // Done before enabled() is asked below, so that the choice of running the network rests on this
  // call's settings.
  pipeline_.pick_up_vad_settings();

  const bool model_vad = pipeline_.has_model_vad();
  const bool energy_vad = pipeline_.has_energy_vad() && pipeline_.energy_vad()->enabled();
  // An enhancement network runs on in bypass or at level 0 when an energy VAD is enabled, since
  // that listens to its output. A VAD model runs whenever processing is allowed.
  const bool network_runs =
      allowed && (model_vad || energy_vad ||
                  (runner_kind_ != runner::RunnerKind::Vad && !params.passes_dry()));
  const bool vad_active = model_vad || energy_vad;

  // Handled before the length check, so a requested reset takes effect even if this block is then
  // refused.
  if (shared_->reset_request.consume()) {
    if (adapter_.input_ring()) adapter_.input_ring()->clear();
    if (output_ring_) output_ring_->clear();
    pipeline_.delay_line().clear();
    reset_state();
  } else if (!network_runs && model_active_) {
    // Runs once when the network stops, as clearing model_active_ keeps later calls from repeating
    // it. The network then starts from a fresh state instead of an overlap from before the pause.
    // Rings and delay line go on, so the dry signal does not break off.
    reset_state();
    model_active_ = false;
  }

  // Variable mode takes shorter blocks too, down to an empty one; fixed mode takes the exact size
  // only.
  const bool length_ok = adapter_.variable() ? audio.size() <= block_size_ : audio.size() == block_size_;
  if (!length_ok) {
    zero(audio);
    return ProcessorError::AudioConfigMismatch;
  }

  // The rings were sized at initialize: what the input holds between calls plus what the output
  // holds is always the adapter's latency, so a block fits the input, every hop fits the output and
  // the output holds a whole block to give back (a debug build asserts it).
  dsp::LocalRing& input = *adapter_.input_ring();
  dsp::LocalRing& output = *output_ring_;
  [[maybe_unused]] const size_t taken = input.push(audio);
  assert(taken == audio.size());

  CallStats stats;
  stats.collect_statistics = params.collect_statistics;
  const size_t model_block = adapter_.model_block();
  const std::span<float> hop(adapter_.work().data(), model_block);
  // A call may complete no hop, one or several. With blocks of 256 and a hop of 480, starting from
  // an empty input, the first call runs none and the second runs one at 512 and leaves 32 behind.
  while (input.len() >= model_block) {
    input.pop(hop);
    // Comes before both paths, so the dry signal, the network and the clipping counts all start
    // from the same samples.
    sanitize_input(hop);
    run_hop(hop, network_runs, params, stats);
    [[maybe_unused]] const size_t kept = output.push(hop);
    assert(kept == hop.size());
  }
  [[maybe_unused]] const size_t given = output.pop(audio);
  assert(given == audio.size());

  // Only hops that went through the network add to this total; hops that took just the delay line
  // do not.
  model_processed_samples_ += stats.processed_samples;
  // The energy VAD decides on every hop the network runs, but its speech counts as the handle's
  // only once a context has switched it on.
  if (vad_active) speech_samples_ += stats.speech_samples;
  publish_stats(started, vad_active, params, bypass, stats);
  // Reported last, after the output block and the statistics have been delivered, so the stream
  // keeps its timing while the network is off.
  if (!allowed) return ProcessorError::ProcessingNotAllowed;
  return {};
}

void ProcessorCore::run_hop(std::span<float> hop, bool network_runs, const FrameParams& params,
                            CallStats& stats) noexcept {
  // One of the two steps is set, by the runner's kind, since create().
  if (enhancement_ != nullptr) {
    if (network_runs) {
      model_active_ = true;
      pipeline_.process_frame(*enhancement_, hop, params, stats);
    } else {
      // The dry path keeps the same delay as the network path, so switching between them does not
      // shift the audio in time.
      pipeline_.delay_line().process(hop);
    }
  } else if (network_runs) {
    // Set where a hop really runs, so calls that complete no hop do not bring about a reset later.
    // Without the network, a VAD model's hop passes through as it is.
    model_active_ = true;
    pipeline_.process_vad_frame(*vad_, hop, params, stats);
  }
}

// Joins two kinds of numbers: the processed and speech times are running totals of the handle,
// while clipping, powers and non-finite hops belong to this call alone, which is why calls is 1.
void ProcessorCore::publish_stats(const std::optional<telemetry::Clock::time_point>& started, bool vad_active,
                                  const FrameParams& params, bool bypass, const CallStats& stats) {
  telemetry::TelemetryStats t;
  t.started = started;
  t.processed_ms = samples_to_ms(model_processed_samples_, sample_rate_);
  t.vad_created = vad_active;
  if (params.collect_statistics) {
    telemetry::OtelSnapshot& m = t.metrics.emplace();
    m.calls = 1;
    m.speech_ms = samples_to_ms(speech_samples_, sample_rate_);
    m.input_clipping = stats.input_clipping;
    m.output_clipping = stats.output_clipping;
    m.non_finite_hops = stats.non_finite_hops;
    m.signal_power = stats.signal_power;
    m.noise_power = stats.residual_power;
    m.sample_rate = sample_rate_;
    m.frame_size = block_size_;
    m.output_delay = audio_delay_;
    m.enhancement_level = params.enhancement_level;
    m.bypass = bypass;
  }
  session_->publish(t);
}

}  // namespace processor
