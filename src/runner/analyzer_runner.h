// Scores a window of recorded spectrum frames with an analysis network in one planned pass and
// gives the ten raw scores of its two attention heads.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include "runner/model_storage.h"
#include "runner/runner.h"
#include "veqmodel/container.h"

namespace runner {

// The network's row in VEQMODEL_NETWORKS (kAnalysis) picks its pass once, at build; the pass was
// planned for the whole window there, so no call plans or takes from the arenas.
class AnalyzerRunner : public Runner, public AnalysisStep {
 public:
  // The two heads' outputs of one pass.
  struct Heads {
    const float* head1;
    uint64_t head1_size;
    const float* head2;
    uint64_t head2_size;
  };
  using Pass = Heads (*)(RunnerNetwork& net, const murel::Arena& arena, const float* magnitudes,
                         uint64_t frames) noexcept;

  // Net: the network the storage holds, planned for max_frames frames (the window the input buffer
  // holds).
  template <class Net>
  AnalyzerRunner(const veqmodel::ModelSection& section, ModelStorage storage, uint64_t bins, uint64_t max_frames,
                 std::in_place_type_t<Net>)
      : Runner(section, std::move(storage), bins),
        max_frames_(max_frames),
        min_frames_(min_frames(*storage_->network<Net>())),
        pass_([](RunnerNetwork& net, const murel::Arena& arena, const float* magnitudes, uint64_t frames) noexcept {
          return analyze(*std::get_if<Net>(&net), arena, magnitudes, frames);
        }) {}

  RunnerKind kind() const override { return RunnerKind::Analyzer; }
  // Refuses fewer than min_frames() whole frames and more than max_frames().
  murel::Status process_analysis(std::span<const Complex> frames, AnalyzerScores& out) override;
  // Zeroes the recurrent state of an AudioInsightCrnn; the buffer is rewritten by every call.
  void reset() override;

  uint64_t max_frames() const { return max_frames_; }
  uint64_t min_frames() const { return min_frames_; }

  // The pass and the fewest frames it takes, of each network that analyses.
  static Heads analyze(murel::AudioInsightCrnn& net, const murel::Arena& arena, const float* magnitudes,
                       uint64_t frames) noexcept;
  static Heads analyze(murel::ObservabilityUnet& net, const murel::Arena& arena, const float* magnitudes,
                       uint64_t frames) noexcept;
  static uint64_t min_frames(const murel::AudioInsightCrnn&) { return 1; }
  static uint64_t min_frames(const murel::ObservabilityUnet& net) { return net.min_frames(); }

 private:
  uint64_t max_frames_;
  uint64_t min_frames_;
  Pass pass_;
};

}  // namespace runner
