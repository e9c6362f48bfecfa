#include "runner/analyzer_runner.h"

#include <cinttypes>
#include <cmath>

namespace runner {

namespace {

// The first 3 values of head 1 and 7 of head 2 are the scores, in order.
murel::Status take_scores(const float* head1, uint64_t size1, const float* head2, uint64_t size2,
                          AnalyzerScores& out) {
  if (size1 < 3 || size2 < 7) {
    return murel::Error::make(murel::ErrorKind::Internal, "analysis heads gave %" PRIu64 " and %" PRIu64
                              " values, expected at least 3 and 7", size1, size2);
  }
  for (int i = 0; i < 3; ++i) out[i] = head1[i];
  for (int i = 0; i < 7; ++i) out[3 + i] = head2[i];
  return murel::Status::Ok();
}

// Both heads of forward are [1, n] row-major tensors, released once read.
template <class Heads>
murel::Status take_scores(Heads& heads, AnalyzerScores& out) {
  murel::Status st = take_scores(heads.head1.data(), heads.head1.len(), heads.head2.data(), heads.head2.len(), out);
  heads.head2.release();
  heads.head1.release();
  return st;
}

}  // namespace

murel::Status AnalyzerRunner::process_analysis(std::span<const Complex> frames, AnalyzerScores& out) {
  const bool crnn = storage_->network<murel::AudioInsightCrnn>() != nullptr;
  if (!crnn && storage_->network<murel::ObservabilityUnet>() == nullptr) return wrong_form("an analysis");
  const uint64_t count = frames.size() / bins_;
  if (count == 0 || count > max_frames_) {
    return murel::Error::make(murel::ErrorKind::Invalid, "analysis of %" PRIu64 " frames, the model takes 1 to %" PRIu64,
                              count, max_frames_);
  }
  float* buffer = storage_->input().data();
  const uint64_t n = count * bins_;
  for (uint64_t i = 0; i < n; ++i) {
    const float re = frames[i].real(), im = frames[i].imag();
    buffer[i] = std::sqrt(re * re + im * im);
  }
  murel::Tensor input = murel::Tensor::borrowed(buffer, {1, 1, count, bins_});
  murel::Arena& arena = storage_->arena();
  if (crnn) {
    auto* net = storage_->network<murel::AudioInsightCrnn>();
    if (net->planned() && net->planned_bins() == bins_ && count <= net->planned_frames()) {
      const murel::AudioInsightCrnn::PlannedHeads heads = net->run(arena, buffer, count);
      return take_scores(heads.head1, heads.head1_size, heads.head2, heads.head2_size, out);
    }
    net->reset();
    MUREL_ASSIGN(murel::AudioInsightCrnn::Heads heads, net->forward(arena, std::move(input)));
    return take_scores(heads, out);
  }
  auto* net = storage_->network<murel::ObservabilityUnet>();
  if (net->planned() && count >= net->min_frames() && count <= net->planned_frames()) {
    const murel::ObservabilityUnet::PlannedHeads heads = net->run(arena, buffer, count);
    return take_scores(heads.head1, heads.head1_size, heads.head2, heads.head2_size, out);
  }
  MUREL_ASSIGN(murel::ObservabilityUnet::Heads heads, net->forward(arena, std::move(input)));
  return take_scores(heads, out);
}

void AnalyzerRunner::reset() {
  storage_->reset_network();
}

}  // namespace runner
