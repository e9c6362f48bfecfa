// A runner owns one network with its storage and runs it one step at a time. build_runner picks
// the runner kind from the model kind and refuses networks that the kind does not allow.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/expected.h"
#include "murel/hardware.h"
#include "murel/status.h"
#include "veqmodel/metadata.h"

// What the runners hold and return stays out of this header, so that the processing layers above
// the runners do not compile against the tensors and networks.
namespace murel {
class Tensor;
}
namespace veqmodel {
struct ModelSection;
}

namespace runner {

class ModelStorage;

enum class RunnerKind : uint32_t {
  Enhancement = 0,
  TseEnhancement = 1,
  Vad = 2,
  Analyzer = 3,
  Enrollment = 4,
};

// One spectrum value: real part, then imaginary part.
using Complex = std::complex<float>;

// The analyzer's ten raw scores: three of the first head, then seven of the second.
using AnalyzerScores = std::array<float, 10>;

struct SpeakerEmbedding;  // runner/enhancement_runner.h

struct EmbeddingError {
  enum class Kind : uint8_t { Rejected, Mismatch };
  Kind kind = Kind::Rejected;
  uint64_t expected = 0;  // Mismatch
  uint64_t found = 0;     // Mismatch
};

using EmbeddingStatus = veq::Status<EmbeddingError>;

class Runner {
 public:
  virtual ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  virtual RunnerKind kind() const = 0;
  // The id of the model the runner was built from (not NUL-terminated).
  std::string_view model_id() const;
  const veqmodel::ModelMetadata& metadata() const;

  // What a runner runs is the step of its kind (EnhancementStep, VadStep, AnalysisStep,
  // EnrollmentStep below), which only the runners of that kind implement; BuiltRunner gives it.

  // Clears the state carried between steps (window and recurrent states).
  virtual void reset() = 0;

  // TseEnhancement only; the other kinds reject every embedding and hold none.
  virtual EmbeddingStatus set_embedding(const SpeakerEmbedding& embedding);
  virtual std::optional<std::span<const float>> embedding() const { return std::nullopt; }

  uint64_t bins() const { return bins_; }
  const ModelStorage& storage() const { return *storage_; }
  // The storage, given up: the runner holds none afterwards and must not step again. For the
  // build, which measures a network's arenas with a runner and then moves the network on.
  std::unique_ptr<ModelStorage> take_storage();

 protected:
  Runner(const veqmodel::ModelSection& section, ModelStorage&& storage, uint64_t bins);
  // A runner without a network: empty storage (for runners that compute their steps themselves).
  Runner(const veqmodel::ModelSection& section, uint64_t bins);

  const veqmodel::ModelSection* section_;  // not owned: the owner keeps the loaded model alive
  std::unique_ptr<ModelStorage> storage_;
  uint64_t bins_;
};

// The hop of the enhancement kinds: `bins` values, overwritten with the enhanced frame; gives the
// speech probability of a network with a VAD head. Every size was fitted when the runner was built
// and the processor configured, so a hop cannot fail (a debug build asserts the frame's length).
class EnhancementStep {
 public:
  virtual std::optional<float> process_frame(std::span<Complex> frame) noexcept = 0;
  virtual void reset() = 0;

 protected:
  ~EnhancementStep() = default;
};

// The hop of the VAD kind: `bins` values, read only; gives the speech probability. Cannot fail as
// EnhancementStep.
class VadStep {
 public:
  virtual float process_vad(std::span<const Complex> frame) noexcept = 0;
  virtual void reset() = 0;

 protected:
  ~VadStep() = default;
};

// Analysis: whole frames of `bins` values one after the other (a partial last frame is ignored);
// refuses fewer frames than the network takes and more than the window it was planned for.
class AnalysisStep {
 public:
  virtual murel::Status process_analysis(std::span<const Complex> frames, AnalyzerScores& out) = 0;
  virtual void reset() = 0;

 protected:
  ~AnalysisStep() = default;
};

// Enrollment: whole frames of `bins` values; gives the unit-length embedding on the process heap.
class EnrollmentStep {
 public:
  virtual murel::Result<murel::Tensor> process_enrollment(std::span<const Complex> frames) = 0;

 protected:
  ~EnrollmentStep() = default;
};

struct BuiltRunner {
  RunnerKind kind;
  std::unique_ptr<Runner> runner;

  // The runner's step, by its kind: enhancement_step for Enhancement and TseEnhancement, the others
  // for their own kind; null for every other kind.
  EnhancementStep* enhancement_step() const;
  VadStep* vad_step() const;
  AnalysisStep* analysis_step() const;
  EnrollmentStep* enrollment_step() const;
};

// Fails (ErrorKind::Unsupported) when the model kind does not allow the network variant, and
// with the network's or the storage's error when the model cannot be built; nothing is kept then.
// Callers report every failure as model type unsupported. The runner refers to `section`, which
// must outlive it.
// The network's kernels run the builds `hardware` picks (tests hold the host to each level it runs).
murel::Result<BuiltRunner> build_runner(const veqmodel::ModelSection& section,
                                        const murel::Hardware& hardware = murel::Hardware::host());

const char* runner_kind_name(RunnerKind kind);

}  // namespace runner
