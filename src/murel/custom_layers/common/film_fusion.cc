/*
 * Scales and shifts feature rows by factors computed from a speaker embedding. The forward pass
 * checks shapes, packs a strided speaker tensor and hands each batch entry to the raw-pointer
 * pass, which checks nothing itself. That pass computes one set of factors per speaker and applies
 * it to all of the entry's rows.
 */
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
  // Zero widths are refused here, so later code can divide by the speaker width; the doubled
  // feature width is the second layer's output.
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
  // Speaker rows beyond B are ignored: with B = 2 and S = 4, the first 8 values are used.
  const uint64_t B = x.dim(0), T = x.dim(1), D = feature_size_, S = speaker_size_;
  // Row b of the embedding takes speaker row b.
  if (!x.is_contiguous() || x.len() < B * T * D || speaker.numel() / S < B) {
    return Error::make(ErrorKind::SliceRange, "FiLM rows lie outside their tensors");
  }
  MUREL_TRY(check_span(speaker, "FiLM speaker embedding"));
  Tensor copy;
  const float* sp = speaker.data();
  // The raw pass steps through speaker rows S floats apart, so a strided tensor must be packed
  // first.
  if (!speaker.is_contiguous()) {
    MUREL_ASSIGN(copy, arena.stack.alloc(speaker.shape()));
    MUREL_TRY(copy_from(copy, speaker));
    sp = copy.data();
  }
  MUREL_ASSIGN(Tensor y, arena.heap.alloc_tensor({B, T, D}));
  MUREL_ASSIGN(Tensor scratch, arena.stack.alloc({scratch_floats()}));
  for (uint64_t b = 0; b < B; ++b) run(arena, x.data() + b * T * D, T, sp + b * S, y.data() + b * T * D, scratch.data());
  // Released only after the loop, since sp points into copy or speaker.
  scratch.release();
  copy.release();
  speaker.release();
  return y;
}

void FilmFusion::run(const Arena& arena, const float* x, uint64_t rows, const float* speaker, float* y,
                     float* scratch) const noexcept {
  const uint64_t D = feature_size_, hidden = linear1_->out_features();
  // With hidden = 4 and D = 3, h starts at 0, gamma at 4 and beta at 7, 10 floats in all.
  float* h = scratch;
  float* gamma = h + hidden;
  const float* beta = gamma + D;
  linear1_->run(arena, speaker, static_cast<int64_t>(speaker_size_), 1, h, static_cast<int64_t>(hidden));
  Tensor t = Tensor::borrowed(h, {hidden});
  silu_inplace(t, arena.hardware());
  // One call fills gamma and beta together, so they must stay adjacent.
  linear2_->run(arena, h, static_cast<int64_t>(hidden), 1, gamma, static_cast<int64_t>(2 * D));
  // The scale is an offset from one: gamma 0.5 and beta -1 turn 2 into 2, and zeros leave x
  // unchanged.
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t d = 0; d < D; ++d) y[r * D + d] = (gamma[d] + 1.0f) * x[r * D + d] + beta[d];
}

}  // namespace murel
