// The real-time state behind an enhancement processor and a VAD: runner, model pipeline, block
// adapter and output ring, the handle's telemetry session, and the shared control block through
// which other threads reach the audio path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "dsp/request_flag.h"
#include "dsp/ring/block_adapter.h"
#include "dsp/ring/local_ring.h"
#include "dsp/vad/vad_shared.h"
#include "processor/audio_limits.h"
#include "processor/model_pipeline.h"
#include "processor/processor_error.h"
#include "runner/loaded_model.h"
#include "runner/runner.h"
#include "telemetry/otel_config.h"
#include "telemetry/session.h"

namespace processor {

// Written by control calls on any thread, read by the block step once per call. Every field is one
// atomic; the reset request is consumed by one exchange, so each request is acted on exactly once.
struct ProcessorShared {
  static_assert(std::atomic<size_t>::is_always_lock_free, "shared control values must be lock-free");
  static_assert(std::atomic<float>::is_always_lock_free, "shared control values must be lock-free");

  std::atomic<size_t> audio_delay{0};
  std::atomic<float> enhancement_level{1.0f};
  dsp::RequestFlag reset_request;
  std::atomic<bool> bypass{false};
};

using ProcessorSharedRef = dsp::SharedRef<ProcessorShared>;

class ProcessorCore {
 public:
  // Builds the runner (a failure gives what build_failure says; the analysis and enrollment kinds
  // give ModelTypeUnsupported), opens the telemetry session (failure gives Internal) and builds the
  // pipeline at the model's rate. A null record takes the telemetry configuration from the
  // environment. When the runner's build fails, `cause` (if given) receives its error.
  static ProcessorResult<std::unique_ptr<ProcessorCore>> create(std::shared_ptr<const runner::LoadedModel> model,
                                                               const telemetry::OtelConfigRecord* otel,
                                                               std::optional<murel::Error>* cause = nullptr);
  ~ProcessorCore();
  ProcessorCore(const ProcessorCore&) = delete;
  ProcessorCore& operator=(const ProcessorCore&) = delete;

  // Fits the core to the caller's rate and block size; allocates. Any failure leaves the core
  // uninitialised (AudioConfigUnsupported); a block above max_block_size() is refused before
  // anything is allocated.
  ProcessorStatus initialize(uint32_t sample_rate, size_t block_size, bool variable);

  // One caller block, processed in place and delayed by audio_delay(). Allocation- and lock-free.
  ProcessorStatus process(std::span<float> audio);

  // Sends the session's end signal (once; later calls do nothing).
  void terminate_session() { session_->signal_end(); }

  const ProcessorSharedRef& shared() const { return shared_; }
  runner::RunnerKind runner_kind() const { return runner_kind_; }
  ModelPipeline& pipeline() { return pipeline_; }
  const ModelPipeline& pipeline() const { return pipeline_; }
  const telemetry::TelemetrySession& session() const { return *session_; }
  bool initialized() const { return initialized_; }
  size_t block_size() const { return block_size_; }
  size_t audio_delay() const { return audio_delay_; }
  uint32_t sample_rate() const { return sample_rate_; }
  float level_scale() const { return level_scale_; }
  bool model_active() const { return model_active_; }
  uint64_t model_processed_samples() const { return model_processed_samples_; }
  uint64_t speech_samples() const { return speech_samples_; }

 private:
  ProcessorCore(std::shared_ptr<const runner::LoadedModel> model, runner::BuiltRunner built,
                std::unique_ptr<telemetry::TelemetrySession> session, ModelPipeline pipeline, ProcessorSharedRef shared);

  void reset_state();
  void run_hop(std::span<float> hop, bool network_runs, const FrameParams& params, CallStats& stats) noexcept;
  void publish_stats(const std::optional<telemetry::Clock::time_point>& started, bool vad_active,
                     const FrameParams& params, bool bypass, const CallStats& stats);

  // Declared first so that it is released last: the runner reads the model's weights.
  std::shared_ptr<const runner::LoadedModel> model_;
  dsp::BlockAdapter adapter_;
  std::optional<dsp::LocalRing> output_ring_;
  ModelPipeline pipeline_;
  runner::RunnerKind runner_kind_;
  // The hop of runner_, by its kind: exactly one is set (the analysis and enrollment kinds are
  // refused by create()).
  runner::EnhancementStep* enhancement_;
  runner::VadStep* vad_;
  std::unique_ptr<runner::Runner> runner_;
  std::unique_ptr<telemetry::TelemetrySession> session_;
  ProcessorSharedRef shared_;
  size_t block_size_ = 0;
  size_t audio_delay_ = 0;
  uint64_t model_processed_samples_ = 0;
  uint64_t speech_samples_ = 0;
  uint32_t sample_rate_ = 0;
  // The rate the two sample counters are counted at; moves only with a successful initialize.
  uint32_t counter_rate_ = 0;
  float level_scale_ = 1.0f;
  bool model_active_ = false;
  bool initialized_ = false;
};

}  // namespace processor
