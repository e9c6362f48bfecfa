// Runs the DfnVad network, or a DeepFilterNet3's encoder and VAD head, once per model hop on the
// window of the newest spectrum frames and gives the speech probability; the caller's frame is
// only read.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include "runner/model_storage.h"
#include "runner/runner.h"
#include "veqmodel/container.h"

namespace runner {

// The row of the network in VEQMODEL_NETWORKS (kVad) picks its hop once, at build.
class VadRunner : public Runner, public VadStep {
 public:
  using Hop = float (*)(RunnerNetwork& net, const murel::Arena& arena, const murel::Tensor& window) noexcept;

  // Net: the network the storage holds.
  template <class Net>
  VadRunner(const veqmodel::ModelSection& section, ModelStorage storage, uint64_t bins, uint64_t window_frames,
            std::in_place_type_t<Net>)
      : Runner(section, std::move(storage), bins),
        window_frames_(window_frames),
        hop_([](RunnerNetwork& net, const murel::Arena& arena, const murel::Tensor& window) noexcept {
          return detect(*std::get_if<Net>(&net), arena, window);
        }) {}

  RunnerKind kind() const override { return RunnerKind::Vad; }
  float process_vad(std::span<const Complex> frame) noexcept override;
  // Zero window and zero encoder state (the state tensor stays allocated).
  void reset() override;

  uint64_t window_frames() const { return window_frames_; }

  // The speech probability of each network that detects speech.
  static float detect(murel::DfnVad& net, const murel::Arena& arena, const murel::Tensor& window) noexcept;
  static float detect(murel::DeepFilterNet3& net, const murel::Arena& arena, const murel::Tensor& window) noexcept;

 private:
  uint64_t window_frames_;
  Hop hop_;
};

}  // namespace runner
