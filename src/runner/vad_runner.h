// Runs the DfnVad network, or a DeepFilterNet3's encoder and VAD head, once per model hop on the
// window of the newest spectrum frames and gives the speech probability; the caller's frame is
// only read.
#pragma once

#include <cstdint>
#include <span>

#include "runner/model_storage.h"
#include "runner/runner.h"
#include "veqmodel/container.h"

namespace runner {

class VadRunner : public Runner {
 public:
  VadRunner(const veqmodel::ModelSection& section, ModelStorage storage, uint64_t bins, uint64_t window_frames)
      : Runner(section, std::move(storage), bins), window_frames_(window_frames) {}

  RunnerKind kind() const override { return RunnerKind::Vad; }
  murel::Result<float> process_vad(std::span<const Complex> frame) override;
  // Zero window and zero encoder state (the state tensor stays allocated).
  void reset() override;

  uint64_t window_frames() const { return window_frames_; }

 private:
  uint64_t window_frames_;
};

}  // namespace runner
