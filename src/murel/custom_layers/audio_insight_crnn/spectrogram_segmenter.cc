/*
 * Cuts windows out of a time-by-frequency array and writes each one transposed, with zeros past
 * the end of the input. Callers take the number of windows from segment_count and then ask for
 * them by index. segment allocates the result and leaves the copying to segment_into, which works
 * on plain pointers and strides.
 */
#include "murel/custom_layers/audio_insight_crnn/spectrogram_segmenter.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(SpectrogramSegmenter);

Result<SpectrogramSegmenter> SpectrogramSegmenter::create(uint64_t segment_frames, uint64_t segment_hop,
                                                          uint64_t features) {
  if (segment_hop == 0) return Error::make(ErrorKind::Invalid, "CRNN segment_hop must be non-zero");
  SpectrogramSegmenter s;
  s.segment_frames_ = segment_frames;
  s.segment_hop_ = segment_hop;
  s.features_ = features;
  return s;
}

uint64_t SpectrogramSegmenter::segment_count(uint64_t frames) const {
  if (frames <= segment_frames_) return 1;
  const uint64_t rest = frames - segment_frames_;
  // Rounds up without a sum that could overflow: window 100, hop 40 and 190 frames leave rest 90,
  // so 2 + 1 + 1 = 4 windows.
  return rest / segment_hop_ + (rest % segment_hop_ != 0 ? 1 : 0) + 1;
}

Result<Tensor> SpectrogramSegmenter::segment(Arena& arena, const Tensor& input, uint64_t s) const {
  const uint64_t T = input.dim(2), F = input.dim(3), C = segment_frames_;
  MUREL_ASSIGN(Tensor seg, arena.heap.alloc_tensor({1, 1, F, C}));
  segment_into(input.data(), T, F, input.strides4()[2], input.strides4()[3], s, seg.data());
  return seg;
}

void SpectrogramSegmenter::segment_into(const float* input, uint64_t T, uint64_t F, uint64_t st, uint64_t sf,
                                        uint64_t s, float* out) const noexcept {
  const uint64_t C = segment_frames_;
  const uint64_t start = s * segment_hop_;
  // Testing start first keeps the unsigned T - start from wrapping.
  const uint64_t present = start >= T ? 0 : (T - start < C ? T - start : C);
  const float* x = input + (present > 0 ? start * st : 0);
  for (uint64_t f = 0; f < F; ++f, out += C) {
    for (uint64_t t = 0; t < present; ++t) out[t] = x[t * st + f * sf];
    for (uint64_t t = present; t < C; ++t) out[t] = 0.0f;
  }
}

}  // namespace murel
