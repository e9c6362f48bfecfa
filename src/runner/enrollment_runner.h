// Computes a unit-length speaker embedding from a run of spectrum frames with a TitaNet network.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "murel/tensor.h"
#include "runner/model_storage.h"
#include "runner/runner.h"
#include "veqmodel/container.h"

namespace runner {

class EnrollmentRunner : public Runner, public EnrollmentStep {
 public:
  // max_frames: the enrollment frame count the input buffer holds.
  template <class Net>
  EnrollmentRunner(const veqmodel::ModelSection& section, ModelStorage storage, uint64_t bins, uint64_t max_frames,
                   std::in_place_type_t<Net>)
      : Runner(section, std::move(storage), bins), max_frames_(max_frames) {}

  RunnerKind kind() const override { return RunnerKind::Enrollment; }
  // Refuses fewer than one whole frame and more than max_frames frames. The only process-heap
  // allocation is the returned embedding.
  murel::Result<murel::Tensor> process_enrollment(std::span<const Complex> frames) override;
  // Nothing is carried between calls.
  void reset() override {}

  uint64_t max_frames() const { return max_frames_; }

 private:
  uint64_t max_frames_;
};

// Scales the values to unit Euclidean length in double precision; leaves them as they are when
// there are none, their squares sum to zero, or the length is not finite.
void normalize_embedding(murel::Tensor& embedding);

}  // namespace runner
