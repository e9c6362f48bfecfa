/*
 * Enhances one spectrum frame per call, in place: the frame is pushed into a sliding window, the
 * network chosen at build runs on that window, and its output overwrites the frame. The enhance
 * overloads adapt three networks to one result type. The target-speaker variant adds a stored
 * embedding, which is checked once when set so that the hop itself need not check it.
 */
#include "runner/enhancement_runner.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>

#include "runner/spectrum_window.h"
#include "veqmodel/network_records.h"

namespace runner {

namespace {

// The enhanced frame [2, bins] (real parts, then imaginary parts) into frame.
void write_back(const float* planar, std::span<Complex> frame) {
  const size_t bins = frame.size();
  // With 3 bins, frame[1] takes planar[1] as its real and planar[4] as its imaginary part.
  for (size_t k = 0; k < bins; ++k) frame[k] = Complex(planar[k], planar[bins + k]);
}

}  // namespace

std::optional<float> EnhancementRunner::step(std::span<Complex> frame, const float* speaker) noexcept {
  assert(frame.size() == bins_);
  // With no network the call returns before the window is touched.
  if (hop_ == nullptr) return std::nullopt;
  std::span<float> window = storage_->input();
  // Must come before write_back: the window collects the frames as they arrived, not the enhanced
  // ones.
  push_frame(window, bins_, window_frames_, frame);
  // The window and the network's hop were fitted to each other, and its states taken, at build; a
  // speaker embedding was checked against the conditioner when it was set.
  const Enhanced e = hop_(storage_->network_variant(), storage_->arena(), window_view(window, bins_, window_frames_),
                          speaker);
  write_back(e.frame, frame);
  return e.vad;
}

EnhancementRunner::Enhanced EnhancementRunner::enhance(murel::DeepFilterNet& net, const murel::Arena& arena,
                                                       const murel::Tensor& window, const float* speaker) noexcept {
  // A network without FiLM conditioning is given null even if the caller supplied a speaker. One
  // with it may still get null, when no embedding has been set.
  const murel::DeepFilterNet::Hop h = net.run(arena, window, net.has_film() ? speaker : nullptr);
  return {h.frame, h.vad};
}

EnhancementRunner::Enhanced EnhancementRunner::enhance(murel::DeepFilterNet3& net, const murel::Arena& arena,
                                                       const murel::Tensor& window, const float*) noexcept {
  const murel::DeepFilterNet3::Hop h = net.run(arena, window);
  return {h.frame, h.vad};
}

EnhancementRunner::Enhanced EnhancementRunner::enhance(murel::FastEnhancer& net, const murel::Arena& arena,
                                                       const murel::Tensor& window, const float*) noexcept {
  // This network yields no speech probability, so the caller sees the same nullopt as with no
  // network at all.
  return {net.run(arena, window), std::nullopt};
}

void EnhancementRunner::reset() {
  std::span<float> buffer = storage_->input();
  // The window and the network's state are cleared together; clearing just one would let audio
  // from before the reset influence the next hops.
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  storage_->reset_network();
}

EmbeddingStatus TseEnhancementRunner::set_embedding(const SpeakerEmbedding& e) {
  const EmbeddingError rejected{EmbeddingError::Kind::Rejected, 0, 0};
  const auto* meta = metadata().get<veqmodel::ModelMetadata::TseEnhancement>();
  if (meta == nullptr) return rejected;
  if (e.embedding_tag != meta->embedding_key) {
    // The only refusal that reports both tags, the expected one first; the others return plain
    // Rejected with zeros.
    return EmbeddingError{EmbeddingError::Kind::Mismatch, meta->embedding_key, e.embedding_tag};
  }
  const auto* records = section_->network.get<veqmodel::ModelNetwork::Dfn>();
  const auto* dfn = storage_->network<murel::DeepFilterNet>();
  // The check on speaker_fusion also guards its dereference on the next line.
  if (records == nullptr || dfn == nullptr || !dfn->has_film() || !records->config.speaker_fusion) return rejected;
  const uint64_t d = records->config.speaker_fusion->speaker_size;
  const murel::Tensor& t = e.embedding;
  // With D = 192, [1, 192] passes, while [192] and [2, 192] are refused.
  if (t.ndim() != 2 || t.dim(0) != 1 || t.dim(1) != d) return rejected;
  // Copied into a local first, so a failed allocation leaves the stored embedding untouched.
  auto copy = t.to_owned();
  if (!copy.ok()) return rejected;
  embedding_ = std::move(copy).value();
  return EmbeddingStatus();
}

std::optional<std::span<const float>> TseEnhancementRunner::embedding() const {
  if (!embedding_) return std::nullopt;
  // The span points into the stored tensor, so it must not be kept across a later set_embedding,
  // which may replace that tensor.
  return std::span<const float>(embedding_->data(), embedding_->len());
}

}  // namespace runner
