// Pieces of the planned hop that the DeepFilterNet family's two networks share: the cutting of
// the hop's scratch block and the ERB decoder's levels (the deep filter over the low band is
// ComplexSpectrogramFilter::run).
#pragma once

#include <cstdint>

#include "murel/arena.h"
#include "murel/custom_layers/common/conv2d_norm_act.h"
#include "murel/custom_layers/dfn/encoder.h"
#include "murel/custom_layers/dfn/squeezed_gru.h"

namespace murel {

// Cuts a hop's one scratch block into its buffers in the order they are taken: take(n) gives the
// offset, in floats, of n floats. Offsets move in 64-byte steps, so every buffer is aligned like
// the block.
class HopLayoutCutter {
 public:
  uint64_t take(uint64_t floats) {
    const uint64_t here = at_;
    at_ += (floats + 15) / 16 * 16;
    return here;
  }
  // Floats of the block: everything taken so far.
  uint64_t total() const { return at_; }

 private:
  uint64_t at_ = 0;
};

// The blocks of an ERB decoder: its GRU, then three levels of skip addition and upsampling
// (pixel-shuffle or transposed) back to the full band count, and the mask convolution.
template <class Upsample>
struct ErbLevels {
  SqueezedGru& gru;
  const Conv2dNormAct* skips[4];  // the 1x1 blocks over the encoder's maps e0 .. e3
  const Conv2dNormAct& level3;
  const Upsample& upsample2;
  const Upsample& upsample1;
  const Conv2dNormAct& mask;
  uint64_t channels;
  const uint64_t* widths;  // [4]: bins of the encoder's maps e0 .. e3
};

// Bins of the widest of the encoder's four ERB maps: the level buffers hold C times as many floats.
inline uint64_t widest_erb_map(const uint64_t widths[4]) {
  uint64_t widest = 0;
  for (int i = 0; i < 4; ++i) widest = widths[i] > widest ? widths[i] : widest;
  return widest;
}

// The decoder's planned pass over one frame: embedding and the encoder's maps [C, Fi] -> gains [E].
// The GRU's output [F3 * C] (in y) is read as [F3, C] into the [C, F3] map yp the levels start
// from; p and t hold C * (widest map) floats each, scratch the blocks' own. Sums are taken as
// add_inplace takes them (skip + level).
template <class Upsample>
void run_erb_levels(const Arena& arena, const ErbLevels<Upsample>& d, const float* embedding,
                    const float* const maps[4], float* gains, float* y, float* yp, float* p, float* t,
                    float* scratch) noexcept {
  const uint64_t C = d.channels, F3 = d.widths[3];
  auto add_into = [](float* a, const float* b, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) a[k] = b[k] + a[k];
  };
  d.gru.run(arena, embedding, y, scratch);
  channels_last(y, F3, C, yp);  // [F3, C] -> [C, F3]: the same transpose, by tiles
  d.skips[3]->run(arena, maps[3], p, scratch);
  add_into(p, yp, C * F3);
  d.level3.run(arena, p, t, scratch);
  d.skips[2]->run(arena, maps[2], p, scratch);
  add_into(p, t, C * d.widths[2]);
  d.upsample2.run(arena, p, t, scratch);
  d.skips[1]->run(arena, maps[1], p, scratch);
  add_into(p, t, C * d.widths[1]);
  d.upsample1.run(arena, p, t, scratch);
  d.skips[0]->run(arena, maps[0], p, scratch);
  add_into(p, t, C * d.widths[0]);
  d.mask.run(arena, p, gains, scratch);
}

}  // namespace murel
