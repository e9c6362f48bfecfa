// Cuts a [1, 1, T, F] spectrogram into overlapping fixed-length segments, each turned so that
// frequency runs along the height and time along the width.
#pragma once

#include <cstdint>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class SpectrogramSegmenter {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(SpectrogramSegmenter);
  // segment_hop 0 would divide by zero when counting the segments of a long input.
  static Result<SpectrogramSegmenter> create(uint64_t segment_frames, uint64_t segment_hop, uint64_t features);

  // 1 when T ≤ segment_frames, otherwise ⌈(T − segment_frames) / segment_hop⌉ + 1.
  uint64_t segment_count(uint64_t frames) const;

  // Segment s of input [1, 1, T, F] (read through its strides) as a HeapArena [1, 1, F, C]:
  // seg[f][t] = input[s·hop + t][f] for frames inside the input, 0.0 beyond its last frame.
  Result<Tensor> segment(Arena& arena, const Tensor& input, uint64_t s) const;
  // The same segment into out (F * segment_frames floats) from T frames of F bins at input, frame
  // t's bin f at input[t * st + f * sf].
  void segment_into(const float* input, uint64_t T, uint64_t F, uint64_t st, uint64_t sf, uint64_t s,
                    float* out) const noexcept;

  uint64_t segment_frames() const { return segment_frames_; }
  uint64_t segment_hop() const { return segment_hop_; }
  uint64_t features() const { return features_; }

 private:
  uint64_t segment_frames_ = 0;
  uint64_t segment_hop_ = 0;
  uint64_t features_ = 0;
};

}  // namespace murel
