/*
 * Turns the caller's audio into model-sized hops, has a pipeline make spectral frames of them, and
 * scores the newest window of frames with the analysis network. The collecting and the scoring
 * side meet only in the pipeline's frame ring and a shared reset flag, which the analyzer raises
 * and the collector lowers. create_analyzer_pair wires both sides from one model, and initialize
 * must succeed before buffer accepts audio. Failures come back as error codes, and sample totals
 * saturate instead of wrapping.
 */
#include "processor/collector.h"

#include <cassert>
#include <cmath>
#include <utility>

#include "processor/audio_limits.h"
#include "telemetry/otel_config.h"

namespace processor {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The 128-bit product keeps the multiplication by 1000 exact for any sample count, so only the
// final result can saturate. For example, 24000 samples at 16000 Hz give 1500 ms.
uint64_t samples_to_ms(uint64_t samples, uint32_t rate) {
  if (rate == 0) return 0;
  const unsigned __int128 r = static_cast<unsigned __int128>(samples) * 1000 / rate;
  return r > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(r);
}

}  // namespace

AnalysisScores scores_from_outputs(const runner::AnalyzerScores& s, const std::array<float, 3>& w) {
  AnalysisScores r;
  // The weights are not in output order: w[0] belongs to s[2], w[1] to s[0] and w[2] to s[1]. Keep
  // the grouping too, since float addition in another order can change the last bits.
  r.risk_score = (s[2] * w[0] + s[0] * w[1]) + s[1] * w[2];
  r.speaker_reverb = s[3];
  r.speaker_loudness = s[4];
  r.interfering_speech = std::fmax(s[6], s[7]);  // a NaN operand is ignored
  r.noise = s[5];
  r.codec_degradation = s[8];
  r.packet_loss = s[9];
  return r;
}

ProcessorStatus Collector::initialize(uint32_t sample_rate, size_t block_size, bool variable) {
  // Cleared first because a later step can fail after the adapter has already taken the new sizes;
  // buffer() must then refuse audio even if an earlier initialize succeeded.
  initialized_ = false;
  if (!audio_config_supported(sample_rate, block_size)) return ProcessorError::AudioConfigUnsupported;
  const uint64_t model_rate = pipeline_.model_rate();
  uint64_t product = 0;
  // A model without a rate has no block at any rate.
  if (model_rate == 0 || __builtin_mul_overflow(static_cast<uint64_t>(sample_rate), pipeline_.model_hop(), &product)) {
    return ProcessorError::AudioConfigUnsupported;
  }
  // The model's hop in samples at the caller's rate, rounded down. A hop of 256 at 16000 Hz
  // becomes 768 at 48000 Hz, and 705 (from 705.6) at 44100 Hz.
  const uint64_t model_block = product / model_rate;
  if (model_block > SIZE_MAX) return ProcessorError::AudioConfigUnsupported;
  if (!adapter_.configure(block_size, static_cast<size_t>(model_block), variable).ok()) {
    return ProcessorError::AudioConfigUnsupported;
  }
  // Must follow the adapter's configure, which settles the latency passed here.
  if (!pipeline_.reconfigure(sample_rate, adapter_.latency()).ok()) return ProcessorError::AudioConfigUnsupported;
  // Both scale the model's hop to this rate alike; every hop size is settled here, once.
  if (adapter_.model_block() != pipeline_.stft().hop_size()) return ProcessorError::AudioConfigUnsupported;
  initialized_ = true;
  return {};
}

void Collector::consume_reset_request() {
  if (!shared_->reset_request.load(std::memory_order_acquire)) return;
  if (adapter_.input_ring()) adapter_.input_ring()->clear();
  pipeline_.delay_line().clear();
  pipeline_.reset();  // also publishes an empty window
  // Lowered last. A request raised again while this runs merges into it, which loses nothing
  // because no new audio is taken in before the store.
  shared_->reset_request.store(false, std::memory_order_release);
}

ProcessorStatus Collector::buffer(std::span<const float> audio) {
  if (!initialized_) return ProcessorError::NotInitialized;
  // Runs before the push so that the new samples survive the reset, and before the length check so
  // that even a rejected block carries out a pending one.
  consume_reset_request();

  const size_t user_block = adapter_.user_block();
  // Variable mode takes any length up to the configured block, an empty one included; fixed mode
  // takes exactly that block.
  const bool length_ok = adapter_.variable() ? audio.size() <= user_block : audio.size() == user_block;
  if (!length_ok) return ProcessorError::AudioConfigMismatch;
  // The input ring holds less than a hop between calls and was sized for a block more.
  dsp::LocalRing& input = *adapter_.input_ring();
  [[maybe_unused]] const size_t taken = input.push(audio);
  assert(taken == audio.size());

  const size_t model_block = adapter_.model_block();
  const std::span<float> hop(adapter_.work().data(), model_block);
  // One call may yield no hop, one or several. With a hop of 160, 100 samples left over and a
  // block of 480, the 580 samples give three hops and leave 100 for the next call.
  while (input.len() >= model_block) {
    input.pop(hop);
    // Works on the copy in the adapter's buffer, so the caller's samples stay as they were.
    sanitize_input(hop);
    pipeline_.collect_frame(hop, !held_);
  }
  return {};
}

void Collector::hold_publication(bool held) {
  // Only the change from held to released publishes; releasing twice does nothing more.
  if (held_ && !held) pipeline_.publish_collected();
  held_ = held;
}

ProcessorResult<AnalysisScores> Analyzer::analyze() {
  // Read once, so that scoring, the sample count and the returned status agree even if the session
  // ends during the call.
  const bool allowed = session_->processing_allowed();

  std::span<const std::complex<float>> window;
  // Until the collector has acted on the request, the ring may still show audio from before the
  // reset, so zeros stand in for it.
  if (shared_->reset_request.load(std::memory_order_acquire)) {
    window = {zero_window_.data(), zero_window_.size()};
  } else {
    const dsp::FrameSlot<std::complex<float>>* slot = reader_ ? reader_->read_newest() : nullptr;
    if (slot == nullptr) return ProcessorError::Internal;
    // The whole slot: the filled frames oldest first, zeros after them.
    window = {slot->data.data(), slot->data.size()};
  }
  if (window.size() != expected_count_) return ProcessorError::Internal;
  if (model_rate_ == 0 || hop_ == 0) return ProcessorError::Internal;
  // A real transform of fft_size_ points has this many bins: 512 points give 257, so a window of
  // 100 frames holds 25700 values.
  const uint64_t bins_per_frame = fft_size_ / 2 + 1;
  if (window.size() % bins_per_frame != 0) return ProcessorError::Internal;
  const uint64_t frames = window.size() / bins_per_frame;
  if (frames < min_frames_ || frames > max_frames_) return ProcessorError::Internal;
  // Counts every frame of the window, zero padding included, and again on each analysis: 100
  // frames with a hop of 256 add 25600 samples.
  const uint64_t window_samples = saturating_mul(frames, hop_);

  runner::AnalyzerScores raw{};
  if (allowed) {
    if (!analysis_->process_analysis(window, raw).ok()) return ProcessorError::Internal;
    analyzed_samples_ = saturating_add(analyzed_samples_, window_samples);
  }

  telemetry::TelemetryStats stats;
  stats.processed_ms = samples_to_ms(analyzed_samples_, model_rate_);
  stats.vad_created = false;
  // Published even when processing is not allowed, with the total unchanged, so the refusal is
  // returned only after this.
  session_->publish(stats);

  if (!allowed) return ProcessorError::ProcessingNotAllowed;
  return scores_from_outputs(raw, risk_weights_);
}

ProcessorResult<AnalyzerPair> create_analyzer_pair(std::shared_ptr<const runner::LoadedModel> model,
                                                   std::optional<murel::Error>* cause) {
  if (!model) return ProcessorError::Internal;
  auto built = runner::build_runner(model->section());
  if (!built.ok()) {
    if (cause != nullptr) cause->emplace(built.error());
    return build_failure(built.error().kind());
  }
  runner::Runner& runner = *built.value().runner;

  const auto* meta = runner.metadata().get<veqmodel::AnalysisMetadata>();
  if (built.value().kind != runner::RunnerKind::Analyzer || meta == nullptr) {
    return ProcessorError::ModelTypeUnsupported;
  }

  // A window of no frames, or settings no transform can be built from, cannot be analysed.
  auto pipeline = ModelPipeline::create(runner.metadata(), meta->max_frames);
  if (!pipeline.ok()) return ProcessorError::ModelTypeUnsupported;
  // Taken before the pipeline moves into the collector, since the analyzer needs the reading end
  // of the same ring.
  auto reader = pipeline.value().take_spectral_reader();
  if (!reader) return ProcessorError::ModelTypeUnsupported;

  auto shared = AnalyzerSharedRef::create();
  if (!shared.ok()) return ProcessorError::Internal;

  uint64_t expected = 0;
  if (__builtin_mul_overflow(meta->max_frames, meta->stft.fft_size / 2 + 1, &expected) || expected > SIZE_MAX) {
    return ProcessorError::ModelTypeUnsupported;
  }
  // Allocated up front so that analyze() can answer during a reset without allocating.
  auto zero_window = dsp::Buffer<std::complex<float>>::zeroed(static_cast<size_t>(expected));
  if (!zero_window.ok()) return ProcessorError::Internal;
  // Opened last: a refused model must not start the telemetry thread.
  auto session = telemetry::TelemetrySession::create(runner.model_id(), telemetry::OtelConfig::analyzer());
  if (!session.ok()) return ProcessorError::Internal;

  std::unique_ptr<Analyzer> analyzer(new Analyzer());
  analyzer->fft_size_ = meta->stft.fft_size;
  analyzer->hop_ = meta->stft.hop_size;
  analyzer->model_rate_ = meta->stft.sample_rate;
  analyzer->expected_count_ = expected;
  analyzer->min_frames_ = meta->min_frames;
  analyzer->max_frames_ = meta->max_frames;
  analyzer->risk_weights_ = meta->risk_weights;
  analyzer->model_ = std::move(model);
  analyzer->zero_window_ = std::move(zero_window.value());
  analyzer->reader_ = std::move(reader);
  // A copy, because the collector's reference is moved out of the same result below; the order of
  // the two matters.
  analyzer->shared_ = shared.value();
  analyzer->session_ = std::move(session.value());
  // Fetched while the build result still owns the runner, which the next line moves away.
  analyzer->analysis_ = built.value().analysis_step();
  analyzer->runner_ = std::move(built.value().runner);

  AnalyzerPair pair;
  pair.collector = std::make_unique<Collector>(std::move(pipeline.value()), std::move(shared.value()));
  pair.analyzer = std::move(analyzer);
  return pair;
}

}  // namespace processor
