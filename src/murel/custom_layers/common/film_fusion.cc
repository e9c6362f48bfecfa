#include "murel/custom_layers/common/film_fusion.h"

#include <cinttypes>

#include "murel/activation.h"
#include "murel/checked.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(FilmFusion);

Result<FilmFusion> FilmFusion::create(const SpeakerFusionConfig& c, const FilmFusionParams& p) {
  const uint64_t S = c.speaker_size, D = c.feature_size, hidden = c.hidden_size.value_or(S);
  uint64_t two_d;
  if (S == 0 || D == 0 || hidden == 0 || !checked_mul(D, 2, &two_d)) {
    return Error::make(ErrorKind::Invalid, "FiLM widths must be at least 1 (speaker %" PRIu64 ", hidden %" PRIu64
                       ", features %" PRIu64 ")", S, hidden, D);
  }
  FilmFusion f;
  MUREL_ASSIGN(f.linear1_, Linear::create(p.linear1, S, hidden));
  MUREL_ASSIGN(f.linear2_, Linear::create(p.linear2, hidden, two_d));
  f.feature_size_ = D;
  f.speaker_size_ = S;
  return f;
}

Result<Tensor> FilmFusion::forward(Arena& arena, const Tensor& x, Tensor speaker) const {
  if (x.ndim() < 2) return Error::make(ErrorKind::Shape, "index out of bounds: FiLM embedding is 1-dimensional");
  if (speaker.ndim() < 2 || speaker.dim(-1) != speaker_size_) {
    return Error::make(ErrorKind::Shape, "speaker embedding of width %" PRIu64 ", the conditioner expects %" PRIu64,
                       speaker.dim(-1), speaker_size_);
  }
  const uint64_t B = x.dim(0), T = x.dim(1), D = feature_size_;
  MUREL_ASSIGN(Tensor g, linear1_->forward(arena, std::move(speaker)));
  silu_inplace(g, arena.hardware());
  MUREL_ASSIGN(g, linear2_->forward(arena, std::move(g)));
  MUREL_ASSIGN(Tensor y, arena.heap.alloc_tensor({B, T, D}));
  if (!x.is_contiguous() || x.len() < B * T * D || g.len() < B * 2 * D) {
    return Error::make(ErrorKind::SliceRange, "FiLM rows lie outside their tensors");
  }
  const float* xd = x.data();
  float* yd = y.data();
  for (uint64_t b = 0; b < B; ++b) {
    const float* gamma = g.data() + 2 * b * D;
    const float* beta = gamma + D;
    for (uint64_t t = 0; t < T; ++t) {
      const uint64_t r = (b * T + t) * D;
      for (uint64_t d = 0; d < D; ++d) yd[r + d] = (gamma[d] + 1.0f) * xd[r + d] + beta[d];
    }
  }
  g.release();
  return y;
}

}  // namespace murel
