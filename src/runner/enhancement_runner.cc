#include "runner/enhancement_runner.h"

#include <algorithm>
#include <cinttypes>

#include "runner/spectrum_window.h"
#include "veqmodel/network_records.h"

namespace runner {

namespace {

// The enhanced frame [2, bins] (real parts, then imaginary parts) into frame.
void write_back(const float* planar, std::span<Complex> frame) {
  const size_t bins = frame.size();
  for (size_t k = 0; k < bins; ++k) frame[k] = Complex(planar[k], planar[bins + k]);
}

}  // namespace

murel::Result<std::optional<float>> EnhancementRunner::step(std::span<Complex> frame, const murel::Tensor* speaker) {
  if (storage_->model() == RunnerModel::None) return std::optional<float>();
  if (frame.size() != bins_) {
    return murel::Error::make(murel::ErrorKind::Shape, "spectrum frame of %zu bins, the model has %" PRIu64,
                              frame.size(), bins_);
  }
  std::span<float> window = storage_->input();
  push_frame(window, bins_, window_frames_, frame);
  murel::Arena& arena = storage_->arena();

  if (auto* dfn = storage_->network<murel::DeepFilterNet>()) {
    // The window and the network's hop were fitted to each other, and its states taken, at build;
    // a speaker embedding was checked against the conditioner when it was set.
    const float* sp = speaker != nullptr && dfn->has_film() ? speaker->data() : nullptr;
    const murel::DeepFilterNet::Hop h = dfn->run(arena, window_view(window, bins_, window_frames_), sp);
    write_back(h.frame, frame);
    return h.vad;
  }
  if (auto* dfn3 = storage_->network<murel::DeepFilterNet3>()) {
    const murel::DeepFilterNet3::Hop h = dfn3->run(arena, window_view(window, bins_, window_frames_));
    write_back(h.frame, frame);
    return h.vad;
  }
  if (auto* fe = storage_->network<murel::FastEnhancer>()) {
    // The window and the network's hop were fitted to each other, and its states taken, at build.
    const float* out = fe->run(arena, window_view(window, bins_, window_frames_));
    write_back(out, frame);
    return std::optional<float>();
  }
  return wrong_form("an enhancement step");
}

void EnhancementRunner::reset() {
  std::span<float> buffer = storage_->input();
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  storage_->reset_network();
}

EmbeddingStatus TseEnhancementRunner::set_embedding(const SpeakerEmbedding& e) {
  const EmbeddingError rejected{EmbeddingError::Kind::Rejected, 0, 0};
  const auto* meta = metadata().get<veqmodel::ModelMetadata::TseEnhancement>();
  if (meta == nullptr) return rejected;
  if (e.embedding_tag != meta->embedding_key) {
    return EmbeddingError{EmbeddingError::Kind::Mismatch, meta->embedding_key, e.embedding_tag};
  }
  const auto* records = section_->network.get<veqmodel::ModelNetwork::Dfn>();
  const auto* dfn = storage_->network<murel::DeepFilterNet>();
  if (records == nullptr || dfn == nullptr || !dfn->has_film() || !records->config.speaker_fusion) return rejected;
  const uint64_t d = records->config.speaker_fusion->speaker_size;
  const murel::Tensor& t = e.embedding;
  if (t.ndim() != 2 || t.dim(0) != 1 || t.dim(1) != d) return rejected;
  auto copy = t.to_owned();
  if (!copy.ok()) return rejected;
  embedding_ = std::move(copy).value();
  return EmbeddingStatus();
}

std::optional<std::span<const float>> TseEnhancementRunner::embedding() const {
  if (!embedding_) return std::nullopt;
  return std::span<const float>(embedding_->data(), embedding_->len());
}

}  // namespace runner
