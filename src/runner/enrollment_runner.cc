#include "runner/enrollment_runner.h"

#include <cinttypes>
#include <cmath>

namespace runner {

void normalize_embedding(murel::Tensor& t) {
  // to_owned gives a contiguous tensor, so the values are data()[0 .. len).
  float* v = t.data();
  const uint64_t n = t.len();
  double sum = -0.0;
  for (uint64_t i = 0; i < n; ++i) sum += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  const double norm = std::sqrt(sum);
  if (n == 0 || sum == 0.0 || !std::isfinite(norm)) return;
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<double>(v[i]) / norm);
}

murel::Result<murel::Tensor> EnrollmentRunner::process_enrollment(std::span<const Complex> frames) {
  // The one network whose row in VEQMODEL_NETWORKS lists enrollment.
  const auto* net = storage_->network<murel::TitaNet>();
  const uint64_t count = frames.size() / bins_;
  if (count == 0 || count > max_frames_) {
    return murel::Error::make(murel::ErrorKind::Invalid, "enrollment of %" PRIu64 " frames, the model takes 1 to %" PRIu64,
                              count, max_frames_);
  }
  // Bin-major planes: real part of frame f, bin k at k * count + f; the imaginary plane follows.
  float* re = storage_->input().data();
  float* im = re + bins_ * count;
  for (uint64_t f = 0; f < count; ++f) {
    for (uint64_t k = 0; k < bins_; ++k) {
      const Complex c = frames[f * bins_ + k];
      re[k * count + f] = c.real();
      im[k * count + f] = c.imag();
    }
  }
  MUREL_ASSIGN(murel::Tensor e, net->forward(storage_->arena(), murel::Tensor::borrowed(re, {bins_, count}),
                                             murel::Tensor::borrowed(im, {bins_, count})));
  MUREL_ASSIGN(murel::Tensor owned, e.to_owned());
  e.release();
  normalize_embedding(owned);
  return owned;
}

}  // namespace runner
