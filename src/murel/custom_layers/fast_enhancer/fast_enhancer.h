// FastEnhancer: the speech-enhancement network that predicts, per hop, a K-tap complex filter for
// every bin but the last and applies it to the runner's window of the K most recent frames.
// The encoder reads the newest Z + 1 frames and its result belongs to the oldest of them, so the
// output lags the input by Z frames. The RNNFormer blocks carry GRU states between hops.
#pragma once

#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/custom_layers/fast_enhancer/decoder.h"
#include "murel/custom_layers/fast_enhancer/encoder.h"
#include "murel/custom_layers/fast_enhancer/rnn_former.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

class FastEnhancer {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(FastEnhancer);
  // Refuses a configuration that does not fit its weights or the eight slots of each list.
  // The network borrows params, which must outlive it.
  static Result<FastEnhancer> create(const FastEnhancerConfig& config, const FastEnhancerParams& params);
  // The same into a default-constructed network: a network is a large value, built in place.
  static Status build(FastEnhancer& net, const FastEnhancerConfig& config, const FastEnhancerParams& params);

  // window [1, 2, F, K] (read only; consumed), frame K - 1 the newest, F = fft_size / 2 + 1
  // -> the enhanced frame [1, 2, F, 1] in the heap arena, bin F - 1 zero. The checks, then run().
  Result<Tensor> forward(Arena& arena, Tensor window);

  // The planned hop: every extent was checked and every buffer taken at build; prepare() takes the
  // GRU states once, before the first hop. window [1, 2, F, K], read through its strides within
  // its span (the caller's to check) -> the enhanced frame [2, F] (real parts, then imaginary
  // parts) in the network's scratch until the next hop.
  // The hop is planned when the network is built.
  bool planned() const { return true; }
  Status prepare(Arena& arena) { return rnn_former_->prepare(arena); }
  void state_use(StateUse& use) const { rnn_former_->state_use(use); }
  const float* run(const Arena& arena, const Tensor& window) noexcept;

  // Zero-fills the kept GRU states in place.
  void reset() { rnn_former_->reset(); }

  uint64_t bins() const { return bins_; }
  uint64_t filter_order() const { return filter_order_; }
  // The spectrum frames its hop reads: the filter's order.
  uint64_t window_frames() const { return filter_order_; }
  uint64_t encoder_lookahead() const { return encoder_lookahead_; }
  const RnnFormer& rnn_former() const { return *rnn_former_; }

 private:
  Status check_extents(const FastEnhancerConfig& config) const;
  Status plan_hop();

  // Offsets, in floats, of the planned hop's buffers in its one scratch block.
  struct HopLayout {
    uint64_t input, skips, embedding, taps, out, blocks;
  };

  std::optional<FastEnhancerEncoder> encoder_;
  std::optional<RnnFormer> rnn_former_;
  std::optional<FastEnhancerDecoder> decoder_;
  uint64_t bins_ = 0;
  uint64_t filter_order_ = 0;
  uint64_t encoder_lookahead_ = 0;
  uint64_t skip_floats_ = 0;  // one skip map [C, F']
  HopLayout layout_{};
  AlignedBlock hop_scratch_;
};

}  // namespace murel
