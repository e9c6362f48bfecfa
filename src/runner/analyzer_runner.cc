#include "runner/analyzer_runner.h"

#include <cinttypes>
#include <cmath>

namespace runner {

namespace {

template <class Heads>
murel::Status take_scores(Heads& heads, AnalyzerScores& out) {
  if (heads.head1.len() < 3 || heads.head2.len() < 7) {
    return murel::Error::make(murel::ErrorKind::Internal, "analysis heads gave %" PRIu64 " and %" PRIu64
                              " values, expected at least 3 and 7", heads.head1.len(), heads.head2.len());
  }
  // Both heads are [1, n] row-major tensors.
  for (int i = 0; i < 3; ++i) out[i] = heads.head1.data()[i];
  for (int i = 0; i < 7; ++i) out[3 + i] = heads.head2.data()[i];
  heads.head2.release();
  heads.head1.release();
  return murel::Status::Ok();
}

murel::Status take_planned_scores(const murel::AudioInsightCrnn::PlannedHeads& heads, AnalyzerScores& out) {
  if (heads.head1_size < 3 || heads.head2_size < 7) {
    return murel::Error::make(murel::ErrorKind::Internal, "analysis heads gave %" PRIu64 " and %" PRIu64
                              " values, expected at least 3 and 7", heads.head1_size, heads.head2_size);
  }
  for (int i = 0; i < 3; ++i) out[i] = heads.head1[i];
  for (int i = 0; i < 7; ++i) out[3 + i] = heads.head2[i];
  return murel::Status::Ok();
}

}  // namespace

murel::Status AnalyzerRunner::process_analysis(std::span<const Complex> frames, AnalyzerScores& out) {
  const bool crnn = storage_->model() == RunnerModel::AudioInsightCrnn;
  if (!crnn && storage_->model() != RunnerModel::ObservabilityUnet) return wrong_form("an analysis");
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
      return take_planned_scores(heads, out);
    }
    net->reset();
    MUREL_ASSIGN(murel::AudioInsightCrnn::Heads heads, net->forward(arena, std::move(input)));
    return take_scores(heads, out);
  }
  const auto* net = storage_->network<murel::ObservabilityUnet>();
  MUREL_ASSIGN(murel::ObservabilityUnet::Heads heads, net->forward(arena, std::move(input)));
  return take_scores(heads, out);
}

void AnalyzerRunner::reset() {
  if (auto* net = storage_->network<murel::AudioInsightCrnn>()) net->reset();
}

}  // namespace runner
