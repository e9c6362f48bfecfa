// Enhancement runners: per model hop, the newest spectrum frame enters the window, the network
// runs on the window and its enhanced frame replaces the caller's frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "murel/tensor.h"
#include "runner/model_storage.h"
#include "runner/runner.h"
#include "veqmodel/container.h"

namespace runner {

struct SpeakerEmbedding {
  murel::Tensor embedding;  // [1, D]
  uint64_t embedding_tag = 0;
};

// Serves the enhancement and fixed-rate enhancement kinds with a Dfn, a Dfn3, a FastEnhancer or
// no network (then the frame passes unchanged).
class EnhancementRunner : public Runner {
 public:
  EnhancementRunner(const veqmodel::ModelSection& section, ModelStorage storage, uint64_t bins, uint64_t window_frames)
      : Runner(section, std::move(storage), bins), window_frames_(window_frames) {}

  RunnerKind kind() const override { return RunnerKind::Enhancement; }
  murel::Result<std::optional<float>> process_frame(std::span<Complex> frame) override { return step(frame, nullptr); }
  void reset() override;

  uint64_t window_frames() const { return window_frames_; }

 protected:
  // speaker: a [1, D] embedding lent to a Dfn network's conditioner, or null.
  murel::Result<std::optional<float>> step(std::span<Complex> frame, const murel::Tensor* speaker);

  uint64_t window_frames_;
};

// Serves the target-speaker kind: a Dfn network conditioned on a stored speaker embedding.
class TseEnhancementRunner : public EnhancementRunner {
 public:
  using EnhancementRunner::EnhancementRunner;

  RunnerKind kind() const override { return RunnerKind::TseEnhancement; }
  murel::Result<std::optional<float>> process_frame(std::span<Complex> frame) override {
    return step(frame, embedding_ ? &*embedding_ : nullptr);
  }
  // Keeps the embedding.
  void reset() override { EnhancementRunner::reset(); }

  // Checks the metadata kind, the tag, the conditioner and the shape [1, D], in this order, then
  // stores an owned copy; a refused embedding leaves the stored one in place. Allocates.
  EmbeddingStatus set_embedding(const SpeakerEmbedding& embedding) override;
  std::optional<std::span<const float>> embedding() const override;

 private:
  std::optional<murel::Tensor> embedding_;
};

}  // namespace runner
