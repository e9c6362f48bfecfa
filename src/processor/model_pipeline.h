// Per-model DSP state between the block adapter and the runner: dry-path delay line, virtual-rate
// STFT, the spectrum handed to the runner, the energy VAD, the model VAD's decision, the smart
// mixer and routing stage, and the collector's frame rings and noise generator.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dsp/buffer.h"
#include "dsp/ring/frame_ring.h"
#include "dsp/stft/stft.h"
#include "dsp/vad/vad_post_processor.h"
#include "dsp/vad/vad_shared.h"
#include "murel/status.h"
#include "processor/delay_line.h"
#include "processor/energy_vad.h"
#include "processor/frame_stats.h"
#include "processor/noise_generator.h"
#include "processor/smart_mixer.h"
#include "runner/runner.h"
#include "veqmodel/metadata.h"

namespace processor {

// The model kind of the metadata (its variant index).
enum class ModelKind : uint32_t {
  Enhancement = 0,
  TseEnhancement = 1,
  Vad = 2,
  Analysis = 3,
  FixedRateEnhancement = 4,
  Enrollment = 5,
};

using SpectralFrameRing = dsp::FrameRing<std::complex<float>>;
using SampleFrameRing = dsp::FrameRing<float>;

class ModelPipeline {
 public:
  // Built at the model's own rate. frame_count replaces the metadata's frame count for the
  // analysis and enrollment kinds. Fails for STFT settings that cannot be built and for a frame
  // ring that would be empty.
  static murel::Result<ModelPipeline> create(const veqmodel::ModelMetadata& metadata,
                                             std::optional<uint64_t> frame_count = std::nullopt);

  ModelPipeline(ModelPipeline&&) noexcept = default;
  ModelPipeline& operator=(ModelPipeline&&) noexcept = default;

  // Re-derives everything rate-dependent for the device rate and the block adapter's latency and
  // starts the running state afresh; reads the smooth-mixer overrides. Allocates. On failure the
  // pipeline keeps its previous configuration.
  murel::Status reconfigure(uint32_t device_rate, size_t adapter_latency);
  // Running state back to its post-reconfiguration values; the delay line is not touched.
  // Allocation-free.
  void reset();

  // Settings pick-up of the model VAD and the energy VAD from their shared blocks, once per call.
  void pick_up_vad_settings();

  // The hops below take hop_size() samples, which the caller's block adapter was configured to
  // give; they cannot fail (a debug build asserts the sizes and that the pipeline is configured).

  // Enhancement kinds: one hop in, the mixed output hop out, in place. A hop whose network output
  // (samples or speech probability) is not finite holds the delayed input instead: it is counted in
  // stats.non_finite_hops, and the runner and the transform are reset (allocation-free).
  void process_frame(runner::EnhancementStep& runner, std::span<float> hop, const FrameParams& params,
                     CallStats& stats) noexcept;
  // VAD kind: analyses one hop (left unchanged), runs the VAD runner and publishes the decision. A
  // probability that is not finite is taken as 0 and counted as in process_frame.
  void process_vad_frame(runner::VadStep& runner, std::span<const float> hop, const FrameParams& params,
                         CallStats& stats) noexcept;
  // Analysis kind: noise added, hop analysed and the spectrum appended to the spectral frame ring;
  // enrollment kind: the hop's samples appended to the sample ring. The ring's window is published
  // unless `publish` is false (publish_collected() then publishes it later).
  void collect_frame(std::span<const float> hop, bool publish = true) noexcept;
  void publish_collected();

  ModelKind kind() const { return kind_; }
  bool is_enhancement() const { return !non_enhancement_; }
  const dsp::Stft& stft() const { return stft_; }
  const dsp::StftParams& model_stft() const { return model_stft_; }
  uint32_t model_rate() const { return model_rate_; }
  uint64_t model_hop() const { return model_stft_.hop_size; }
  uint64_t lookahead() const { return lookahead_; }
  bool skip_postprocessing() const { return skip_postprocessing_; }

  DelayLine& delay_line() { return delay_; }
  std::span<const std::complex<float>> spectrum() const { return {spectrum_.data(), spectrum_.size()}; }

  bool has_energy_vad() const { return energy_vad_.has_value(); }
  const EnergyVad* energy_vad() const { return energy_vad_ ? &*energy_vad_ : nullptr; }
  // Null for pipelines without an energy VAD.
  const EnergyVadSharedRef* energy_vad_shared() const { return energy_vad_ ? &energy_vad_->shared() : nullptr; }

  bool has_model_vad() const { return model_vad_.has_value(); }
  const dsp::VadPostProcessor* model_vad() const { return model_vad_ ? &*model_vad_ : nullptr; }
  const dsp::SharedRef<dsp::VadShared>& vad_shared() const { return vad_shared_; }

  const std::optional<veqmodel::DynamicOaConfig>& mixer_config() const { return mixer_config_; }
  const SmoothMixer* smooth_mixer() const { return smooth_mixer_ ? &*smooth_mixer_ : nullptr; }
  const RoutingStage& routing() const { return routing_; }

  // The analyzer takes the reader half once; none when there is no spectral ring or it is gone.
  std::optional<dsp::FrameRingReader<std::complex<float>>> take_spectral_reader();
  SpectralFrameRing* spectral_ring() { return spectral_ring_ ? &*spectral_ring_ : nullptr; }
  SampleFrameRing* sample_ring() { return sample_ring_ ? &*sample_ring_ : nullptr; }
  uint64_t enrollment_frames() const { return enrollment_frames_; }
  const NoiseGenerator* noise_generator() const { return noise_ ? &*noise_ : nullptr; }

 private:
  ModelPipeline() = default;

  void mix_plain(std::span<float> hop, float level);
  // Mixes the wet buffer with the dry hop into out, which may be the wet buffer itself.
  void mix_smart(std::span<const float> dry, std::span<float> out, float p, const FrameParams& params);

  ModelKind kind_ = ModelKind::FixedRateEnhancement;
  dsp::StftParams model_stft_;
  uint32_t model_rate_ = 0;
  uint64_t lookahead_ = 0;
  bool non_enhancement_ = false;
  bool skip_postprocessing_ = false;

  DelayLine delay_;
  dsp::Stft stft_;
  dsp::Buffer<std::complex<float>> spectrum_;
  dsp::Buffer<float> work_;            // the input hop, then the wet hop
  dsp::Buffer<float> plain_;           // the smart path's pre-routing mix
  dsp::Buffer<float> energy_scratch_;  // the gated copy of the wet hop

  std::optional<EnergyVad> energy_vad_;
  std::optional<dsp::VadPostProcessor> model_vad_;
  dsp::SharedRef<dsp::VadShared> vad_shared_;

  std::optional<veqmodel::DynamicOaConfig> mixer_config_;
  std::optional<SmoothMixer> smooth_mixer_;
  RoutingStage routing_;

  std::optional<SpectralFrameRing> spectral_ring_;
  std::optional<SampleFrameRing> sample_ring_;
  uint64_t enrollment_frames_ = 0;
  std::optional<NoiseGenerator> noise_;
};

}  // namespace processor
