/*
 * Turns a window of complex spectrum frames into ten scores: it checks the frame count, writes
 * magnitudes into the storage's input buffer, runs the pass chosen at build and copies the scores
 * out of both heads. The analyze overloads bring each network's own result type into one shape, so
 * a single function pointer serves either network.
 */
#include "runner/analyzer_runner.h"

#include <cinttypes>
#include <cmath>

namespace runner {

murel::Status AnalyzerRunner::process_analysis(std::span<const Complex> frames, AnalyzerScores& out) {
  // Integer division drops a trailing partial frame: 600 values at 257 bins give 2 frames, and the
  // last 86 values are not read.
  const uint64_t count = frames.size() / bins_;
  if (count == 0 || count < min_frames_ || count > max_frames_) {
    return murel::Error::make(murel::ErrorKind::Invalid, "analysis of %" PRIu64 " frames, the model takes %" PRIu64
                              " to %" PRIu64, count, min_frames_, max_frames_);
  }
  float* buffer = storage_->input().data();
  const uint64_t n = count * bins_;
  for (uint64_t i = 0; i < n; ++i) {
    const float re = frames[i].real(), im = frames[i].imag();
    // The phase is discarded: 3 + 4i is stored as 5.
    buffer[i] = std::sqrt(re * re + im * im);
  }
  const Heads h = pass_(storage_->network_variant(), storage_->arena(), buffer, count);
  // The first 3 values of head 1 and 7 of head 2 are the scores, in order; the heads' sizes were
  // checked when the network was built.
  for (int i = 0; i < 3; ++i) out[i] = h.head1[i];
  // Fills out[3] to out[9], right after the three scores of head 1.
  for (int i = 0; i < 7; ++i) out[3 + i] = h.head2[i];
  return murel::Status::Ok();
}

AnalyzerRunner::Heads AnalyzerRunner::analyze(murel::AudioInsightCrnn& net, const murel::Arena& arena,
                                              const float* magnitudes, uint64_t frames) noexcept {
  const murel::AudioInsightCrnn::PlannedHeads h = net.run(arena, magnitudes, frames);
  return {h.head1, h.head1_size, h.head2, h.head2_size};
}

AnalyzerRunner::Heads AnalyzerRunner::analyze(murel::ObservabilityUnet& net, const murel::Arena& arena,
                                              const float* magnitudes, uint64_t frames) noexcept {
  const murel::ObservabilityUnet::PlannedHeads h = net.run(arena, magnitudes, frames);
  return {h.head1, h.head1_size, h.head2, h.head2_size};
}

void AnalyzerRunner::reset() {
  storage_->reset_network();
}

}  // namespace runner
