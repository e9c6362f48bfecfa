// Enhancement runners: per model hop, the newest spectrum frame enters the window, the network
// runs on the window and its enhanced frame replaces the caller's frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "murel/tensor.h"
#include "runner/model_storage.h"
#include "runner/runner.h"
#include "veqmodel/container.h"

namespace runner {

struct SpeakerEmbedding {
  murel::Tensor embedding;  // [1, D]
  uint64_t embedding_tag = 0;
};

// Serves the enhancement and fixed-rate enhancement kinds with a network whose row in
// VEQMODEL_NETWORKS lists kEnhancement, or with none (then the frame passes unchanged). The row
// picks the hop once, when the runner is built: no per-hop choice of network.
class EnhancementRunner : public Runner, public EnhancementStep {
 public:
  // One hop of a network: the enhanced frame [2, bins] (real parts, then imaginary parts) and the
  // speech probability of a network with a VAD head.
  struct Enhanced {
    const float* frame;
    std::optional<float> vad;
  };
  // speaker: the [1, D] embedding a conditioned network takes, or null.
  using Hop = Enhanced (*)(RunnerNetwork& net, const murel::Arena& arena, const murel::Tensor& window,
                           const float* speaker) noexcept;

  // Net: the network the storage holds (void: none).
  template <class Net>
  EnhancementRunner(const veqmodel::ModelSection& section, ModelStorage storage, uint64_t bins, uint64_t window_frames,
                    std::in_place_type_t<Net>)
      : Runner(section, std::move(storage), bins), window_frames_(window_frames), hop_(hop_of<Net>()) {}

  RunnerKind kind() const override { return RunnerKind::Enhancement; }
  std::optional<float> process_frame(std::span<Complex> frame) noexcept override { return step(frame, nullptr); }
  void reset() override;

  uint64_t window_frames() const { return window_frames_; }

  // The hop of each network that enhances; a network without one here cannot be listed so.
  static Enhanced enhance(murel::DeepFilterNet& net, const murel::Arena& arena, const murel::Tensor& window,
                          const float* speaker) noexcept;
  static Enhanced enhance(murel::DeepFilterNet3& net, const murel::Arena& arena, const murel::Tensor& window,
                          const float* speaker) noexcept;
  static Enhanced enhance(murel::FastEnhancer& net, const murel::Arena& arena, const murel::Tensor& window,
                          const float* speaker) noexcept;

 protected:
  std::optional<float> step(std::span<Complex> frame, const float* speaker) noexcept;

  uint64_t window_frames_;

 private:
  template <class Net>
  static Hop hop_of() {
    if constexpr (std::is_void_v<Net>) {
      return nullptr;
    } else {
      return [](RunnerNetwork& net, const murel::Arena& arena, const murel::Tensor& window,
                const float* speaker) noexcept { return enhance(*std::get_if<Net>(&net), arena, window, speaker); };
    }
  }

  Hop hop_;  // null: no network, the frame passes unchanged
};

// Serves the target-speaker kind: a Dfn network conditioned on a stored speaker embedding.
class TseEnhancementRunner : public EnhancementRunner {
 public:
  using EnhancementRunner::EnhancementRunner;

  RunnerKind kind() const override { return RunnerKind::TseEnhancement; }
  std::optional<float> process_frame(std::span<Complex> frame) noexcept override {
    return step(frame, embedding_ ? embedding_->data() : nullptr);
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
