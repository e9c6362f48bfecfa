// Scores a window of recorded spectrum frames with an analysis network in one forward pass and
// gives the ten raw scores of its two attention heads.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "runner/model_storage.h"
#include "runner/runner.h"
#include "veqmodel/container.h"

namespace runner {

class AnalyzerRunner : public Runner {
 public:
  // max_frames: the analysis window length the input buffer holds.
  template <class Net>
  AnalyzerRunner(const veqmodel::ModelSection& section, ModelStorage storage, uint64_t bins, uint64_t max_frames,
         std::in_place_type_t<Net>)
      : Runner(section, std::move(storage), bins), max_frames_(max_frames) {}

  RunnerKind kind() const override { return RunnerKind::Analyzer; }
  // Refuses fewer than one whole frame and more than max_frames frames.
  murel::Status process_analysis(std::span<const Complex> frames, AnalyzerScores& out) override;
  // Zeroes the recurrent state of an AudioInsightCrnn; the buffer is rewritten by every call.
  void reset() override;

  uint64_t max_frames() const { return max_frames_; }

 private:
  uint64_t max_frames_;
};

}  // namespace runner
