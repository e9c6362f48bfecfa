// FastEnhancer decoder: up to eight layers that each join the running map with an encoder skip
// (newest first) and convolve along frequency, then an output stage that joins one more skip and
// shuffles 2K * s channels into the complex filter taps of F - 1 bins.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/custom_layers/common/conv2d_norm_act.h"
#include "murel/custom_layers/fast_enhancer/encoder.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

struct DecoderLayer {
  Conv2dNormAct merge_conv;  // 2C -> C, 1x1
  Conv2dNormAct freq_conv;   // C -> C, (1, decoder_kernel)
};

class FastEnhancerDecoder {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(FastEnhancerDecoder);
  // layer_count is at most 8 and at most the encoder's layer count (checked by the network).
  static Result<FastEnhancerDecoder> create(const FastEnhancerConfig& config, const FastEnhancerDecoderParams& params);

  // Fixes the pass to one frame of `width` bins and checks every stage's extents.
  Status plan(uint64_t width);
  // The planned pass: x [C, F'] and the encoder's skips[0] ... skips[encoder_layers] (each
  // [C, F'], joined newest first) -> the taps [2 * K, F' * s]: real parts of tap k in row k,
  // imaginary parts in row K + k. scratch holds scratch_floats().
  uint64_t scratch_floats() const { return scratch_; }
  void run(const Arena& arena, const float* x, const float* const* skips, uint64_t encoder_layers, float* taps,
           float* scratch) const noexcept;

  uint64_t layer_count() const { return layer_count_; }
  const std::optional<DecoderLayer>& layer(size_t j) const { return layers_[j]; }
  const Conv2dNormAct& output_conv() const { return *output_conv_; }
  const Conv2dNormActPixelShuffle& output_shuffle() const { return *output_shuffle_; }

 private:
  std::array<std::optional<DecoderLayer>, kFastEnhancerLayerSlots> layers_;
  uint64_t layer_count_ = 0;
  uint64_t filter_order_ = 0;
  std::optional<Conv2dNormAct> output_conv_;
  std::optional<Conv2dNormActPixelShuffle> output_shuffle_;
  uint64_t channels_ = 0, width_ = 0;
  uint64_t scratch_ = 0;  // the joined map [2C, F'], two maps [C, F'], then the blocks' own
};

}  // namespace murel
