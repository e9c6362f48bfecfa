// Audio-quality analysis split across two threads: the collector turns the caller's blocks into
// spectral frames on the audio thread and publishes the newest window; the analyzer scores that
// window with the analysis network on demand, on any thread. Neither ever waits for the other.
#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "dsp/buffer.h"
#include "dsp/ring/block_adapter.h"
#include "dsp/ring/frame_ring.h"
#include "dsp/vad/vad_shared.h"
#include "processor/model_pipeline.h"
#include "processor/processor_error.h"
#include "runner/loaded_model.h"
#include "runner/runner.h"
#include "telemetry/session.h"

namespace processor {

// Shared by one collector and its analyzer.
struct AnalyzerShared {
  static_assert(std::atomic<bool>::is_always_lock_free, "the reset request must be lock-free");
  // Set by the analyzer's reset; cleared by the collector only after it has published the empty
  // window, so an analyzer that sees it cleared also sees that window.
  std::atomic<bool> reset_request{false};
};

using AnalyzerSharedRef = dsp::SharedRef<AnalyzerShared>;

// The seven scores, in this order.
struct AnalysisScores {
  float risk_score = 0.0f;
  float speaker_reverb = 0.0f;
  float speaker_loudness = 0.0f;
  float interfering_speech = 0.0f;
  float noise = 0.0f;
  float codec_degradation = 0.0f;
  float packet_loss = 0.0f;
};

// The seven scores from the runner's ten raw outputs and the model's three risk weights.
AnalysisScores scores_from_outputs(const runner::AnalyzerScores& s, const std::array<float, 3>& weights);

class Collector {
 public:
  Collector(ModelPipeline pipeline, AnalyzerSharedRef shared)
      : shared_(std::move(shared)), pipeline_(std::move(pipeline)) {}

  // Fits the collector to the caller's rate and block size; allocates. Any failure leaves it
  // uninitialised (AudioConfigUnsupported). The frame ring is cleared, not recreated, so the
  // analyzer stays connected.
  ProcessorStatus initialize(uint32_t sample_rate, size_t block_size, bool variable);

  // Audio thread: re-blocks the samples into hops, turns every hop into one spectral frame and
  // publishes the newest window. Allocation- and lock-free; the samples are only read.
  ProcessorStatus buffer(std::span<const float> audio);

  // While held, buffer() publishes no window; releasing publishes the newest one. For a caller that
  // feeds a whole window and only then analyses it from the same thread (a file): publishing copies
  // the whole window, once per hop otherwise.
  void hold_publication(bool held);

  bool initialized() const { return initialized_; }
  const dsp::BlockAdapter& adapter() const { return adapter_; }
  const ModelPipeline& pipeline() const { return pipeline_; }

 private:
  void consume_reset_request();

  // Released last, after the pipeline that writes into the frame ring.
  AnalyzerSharedRef shared_;
  ModelPipeline pipeline_;
  dsp::BlockAdapter adapter_;
  bool initialized_ = false;
  bool held_ = false;
};

struct AnalyzerPair;

// Builds the runner and the collector's pipeline from an analysis model and opens the analyzer's
// telemetry session, which never exports. A model that cannot be analysed (another kind, a window of
// no frames) gives ModelTypeUnsupported, a failed build of its network what build_failure says; a
// session that cannot be opened gives Internal. Nothing is kept on failure. When the runner's build
// fails, `cause` (if given) receives its error.
ProcessorResult<AnalyzerPair> create_analyzer_pair(std::shared_ptr<const runner::LoadedModel> model,
                                                   std::optional<murel::Error>* cause = nullptr);

class Analyzer {
 public:
  // Scores the newest published window, or the zero window while a reset is pending. Fails with
  // ProcessingNotAllowed once the session has ended (nothing is scored) and with Internal for an
  // unusable window or a failing network. Allocates nothing of its own.
  ProcessorResult<AnalysisScores> analyze();

  // Any thread: asks the collector to clear its state; until its next buffer call this analyzer
  // scores the zero window.
  void reset() { shared_->reset_request.store(true, std::memory_order_release); }
  // Sends the session's end signal (once; later calls do nothing).
  void terminate_session() { session_->signal_end(); }

  uint64_t analyzed_samples() const { return analyzed_samples_; }
  uint64_t expected_count() const { return expected_count_; }
  uint64_t min_frames() const { return min_frames_; }
  uint64_t max_frames() const { return max_frames_; }
  const telemetry::TelemetrySession& session() const { return *session_; }

 private:
  friend ProcessorResult<AnalyzerPair> create_analyzer_pair(std::shared_ptr<const runner::LoadedModel> model,
                                                          std::optional<murel::Error>* cause);
  Analyzer() = default;

  // Declared in the reverse of their release order: the runner goes first, the model last.
  std::shared_ptr<const runner::LoadedModel> model_;
  dsp::Buffer<std::complex<float>> zero_window_;
  std::optional<dsp::FrameRingReader<std::complex<float>>> reader_;
  AnalyzerSharedRef shared_;
  std::unique_ptr<telemetry::TelemetrySession> session_;
  std::unique_ptr<runner::Runner> runner_;
  runner::AnalysisStep* analysis_ = nullptr;  // runner_'s step (an analysis runner's)

  uint64_t fft_size_ = 0;
  uint64_t hop_ = 0;
  uint32_t model_rate_ = 0;
  uint64_t expected_count_ = 0;
  uint64_t analyzed_samples_ = 0;
  uint64_t min_frames_ = 0;
  uint64_t max_frames_ = 0;
  std::array<float, 3> risk_weights_{};
};

struct AnalyzerPair {
  std::unique_ptr<Collector> collector;
  std::unique_ptr<Analyzer> analyzer;
};

}  // namespace processor
