/*
 * Encodes the analysis frames of one hop into an embedding and the maps that the decoders use as
 * skip inputs. ERB features pass through four convolutions and the low complex bins through two;
 * both results are flattened to P values each and joined as the input of a GRU. build() plans
 * every convolution for a fixed frame count and proves that the flattened widths agree, which lets
 * run() work on bare pointers without checks.
 */
#include "murel/custom_layers/dfn/encoder.h"

#include <cinttypes>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "murel/checked.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(DfnEncoder);

namespace {

Conv2dNormActConfig block(UsizePair kernel, uint64_t in, uint64_t out, uint64_t fstride, uint64_t lookahead, bool tpad,
                          bool separable) {
  return dfn_block_config(kernel, in, out, fstride, tpad, separable, true, Activation::ReLU, lookahead);
}

// Puts the layer's name in front of the error, so a bad weight shape can be traced to one of the
// six convolutions.
Result<Conv2dNormAct> conv_block(const char* name, const Conv2dNormActConfig& c, const Conv2dNormActParams& p) {
  auto r = Conv2dNormAct::create(c, p);
  if (!r.ok()) return Error::make(r.error().kind(), "%s: %s", name, r.error().message());
  return r;
}

}  // namespace

Result<DfnEncoder> DfnEncoder::create(const DfnEncoderConfig& c, const DfnEncoderParams& p) {
  return built<DfnEncoder>(c, p);
}

Status DfnEncoder::build(DfnEncoder& e, const DfnEncoderConfig& c, const DfnEncoderParams& p) {
  const uint64_t C = c.channels;
  uint64_t erb_width = 0, df_width = 0;
  if (!checked_mul(c.erb_bands, C, &erb_width) || !checked_mul(c.df_bins, C, &df_width)) {
    return Error::make(ErrorKind::CapacityOverflow, "DFN encoder widths overflow");
  }
  // Frequency strides shrink the ERB path by 2 * 2 and the complex path by 2. With 64 channels, 32
  // bands give P = 32 * 64 / 4 = 512 and 96 bins give Q = 96 * 64 / 2 = 3072.
  const uint64_t P = erb_width / 4, Q = df_width / 2;
  if (C == 0 || P == 0 || Q == 0) {
    return Error::make(ErrorKind::Invalid, "DFN encoder needs channels, ERB bands and DF bins (got %" PRIu64 ", %" PRIu64
                       ", %" PRIu64 ")", C, c.erb_bands, c.df_bins);
  }
  uint64_t two_p;
  if (!checked_mul(P, 2, &two_p)) return Error::make(ErrorKind::CapacityOverflow, "DFN encoder widths overflow");

  const bool sep = c.separable;
  MUREL_BUILD(e.erb_conv0_,
              conv_block("erb_conv0", block(c.input_kernel, 1, C, 1, c.conv_lookahead, false, sep), p.erb_conv0));
  MUREL_BUILD(e.erb_conv1_, conv_block("erb_conv1", block(c.kernel, C, C, 2, 0, true, sep), p.erb_conv1));
  MUREL_BUILD(e.erb_conv2_, conv_block("erb_conv2", block(c.kernel, C, C, 2, 0, true, sep), p.erb_conv2));
  MUREL_BUILD(e.erb_conv3_, conv_block("erb_conv3", block(c.kernel, C, C, 1, 0, true, sep), p.erb_conv3));
  MUREL_BUILD(e.df_conv0_,
              conv_block("df_conv0", block(c.input_kernel, 2, C, 1, c.conv_lookahead, false, sep), p.df_conv0));
  MUREL_BUILD(e.df_conv1_, conv_block("df_conv1", block(c.kernel, C, C, 2, 0, true, sep), p.df_conv1));
  // Brings the complex path from Q down to P values, so each path fills half of the GRU's 2 * P
  // inputs.
  MUREL_BUILD(e.df_embedding_, GroupedLinear::create({Q, P, c.linear_groups}, p.df_embedding));
  SqueezedGruConfig g;
  g.num_layers = c.gru_layers;
  g.groups = c.linear_groups;
  g.batch_first = true;
  g.relu = true;
  g.input_size = two_p;
  g.hidden_size = c.embedding_size;
  MUREL_BUILD(e.embedding_gru_, SqueezedGru::create(g, p.embedding_gru));

  // The frame count per call is the input kernel's time extent, so each call yields one frame.
  const uint64_t t_in = c.input_kernel.first;
  TimeFreq x{t_in, c.erb_bands};
  Conv2dNormAct* erb_path[4] = {&*e.erb_conv0_, &*e.erb_conv1_, &*e.erb_conv2_, &*e.erb_conv3_};
  // Each plan starts from the previous block's output size, so the order must be that of run().
  // The widths recorded here size the map buffers and the ERB decoder.
  for (int i = 0; i < 4; ++i) {
    MUREL_ASSIGN(x, erb_path[i]->plan(x.t, x.f));
    e.geometry_.erb_widths[i] = x.f;
  }
  TimeFreq d0, d1;
  MUREL_ASSIGN(d0, e.df_conv0_->plan(t_in, c.df_bins));
  MUREL_ASSIGN(d1, e.df_conv1_->plan(d0.t, d0.f));
  e.geometry_.df_width = d0.f;
  e.geometry_.erb_width = P;
  e.channels_ = C;
  e.df1_width_ = d1.f;
  const uint64_t blocks = largest_block_scratch(
      {e.erb_conv0_->planned().scratch, e.erb_conv1_->planned().scratch, e.erb_conv2_->planned().scratch,
       e.erb_conv3_->planned().scratch, e.df_conv0_->planned().scratch, e.df_conv1_->planned().scratch,
       e.embedding_gru_->scratch_floats()});
  // d1, its channels-last copy, the GRU input [2P], then the blocks' scratch.
  e.run_scratch_ = 2 * Q + two_p + blocks;
  // P and Q came from truncating divisions, so they are compared with the planned widths. For
  // example, 30 bands and 64 channels give P = 480, or 7.5 bins per channel, which no map can
  // have, and the build is refused.
  if (x.f * C != P || d1.f * C != Q) {
    return Error::make(ErrorKind::Invalid, "DFN encoder feature maps flatten to %" PRIu64 " (ERB) and %" PRIu64
                       " (DF) values per frame, the grouped layers expect %" PRIu64 " and %" PRIu64,
                       x.f * C, d1.f * C, P, Q);
  }
  return Status::Ok();
}

// Scratch for blocks that run in turn and can share one region; an empty list gives 0.
uint64_t largest_block_scratch(std::initializer_list<uint64_t> needs) {
  uint64_t most = 0;
  for (uint64_t n : needs) most = n > most ? n : most;
  return most;
}

// Transposes [C, F] into [F, C], so that the channels of one bin lie side by side. With C = 2 and
// F = 3, channel 0 of bin 2 moves from x[2] to y[4]. The buffers must not overlap.
void channels_last(const float* x, uint64_t C, uint64_t F, float* y) noexcept {
  uint64_t c0 = 0;
#if defined(__SSE2__)
  // 4 x 4 tiles through registers: the element loop reads one channel's row with a stride of F
  // per value, which costs more than the copy itself on the few thousand values of a hop.
  const uint64_t C4 = C / 4 * 4, F4 = F / 4 * 4;
  // Rows start at any multiple of F, so the loads and stores are the unaligned kind. For C = 6 and
  // F = 5 the tiles cover 4 x 4 values, and the loops after them pick up bin 4 and then channels 4
  // and 5.
  for (uint64_t c = 0; c < C4; c += 4)
    for (uint64_t f = 0; f < F4; f += 4) {
      __m128 r0 = _mm_loadu_ps(x + c * F + f), r1 = _mm_loadu_ps(x + (c + 1) * F + f);
      __m128 r2 = _mm_loadu_ps(x + (c + 2) * F + f), r3 = _mm_loadu_ps(x + (c + 3) * F + f);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_storeu_ps(y + f * C + c, r0);
      _mm_storeu_ps(y + (f + 1) * C + c, r1);
      _mm_storeu_ps(y + (f + 2) * C + c, r2);
      _mm_storeu_ps(y + (f + 3) * C + c, r3);
    }
  // The remaining bins of the tiled channels, then the remaining channels.
  for (uint64_t f = F4; f < F; ++f)
    for (uint64_t c = 0; c < C4; ++c) y[f * C + c] = x[c * F + f];
  c0 = C4;
#endif
  // Without SSE2 c0 is still 0 and this loop does the whole transpose.
  for (uint64_t f = 0; f < F; ++f)
    for (uint64_t c = c0; c < C; ++c) y[f * C + c] = x[c * F + f];
}

// The scratch holds d1 and its flattened copy of Q floats each, the GRU input of 2 * P, then the
// blocks' shared space, matching the sum in build().
void DfnEncoder::run(const Arena& arena, const float* erb, const float* spec, const DfnEncoderMaps& maps,
                     float* scratch) noexcept {
  const uint64_t C = channels_, P = geometry_.erb_width, Q = C * df1_width_;
  float* d1 = scratch;
  float* flat = d1 + Q;
  float* x = flat + Q;
  float* s = x + 2 * P;
  erb_conv0_->run(arena, erb, maps.erb[0], s);
  erb_conv1_->run(arena, maps.erb[0], maps.erb[1], s);
  erb_conv2_->run(arena, maps.erb[1], maps.erb[2], s);
  erb_conv3_->run(arena, maps.erb[2], maps.erb[3], s);
  df_conv0_->run(arena, spec, maps.df0, s);
  df_conv1_->run(arena, maps.df0, d1, s);
  // The GRU reads the ERB path's map and the complex path's embedding side by side.
  channels_last(d1, C, df1_width_, flat);
  // Writes the second half of the GRU input, and the ReLU that follows touches that half alone.
  // The first half comes from the last ERB map, whose size build() has checked to be P.
  df_embedding_->run(arena, flat, x + P, 1);
  relu_n(x + P, P);
  channels_last(maps.erb[3], C, geometry_.erb_widths[3], x);
  embedding_gru_->run(arena, x, maps.embedding, s);
}

}  // namespace murel
