/*
 * Builds and runs one encoder block. The input goes through a chain of depthwise, pointwise and
 * norm steps, then through the squeeze-excite gate. With a residual path, a copy of the input
 * taken beforehand is projected to the output width and added before the final ReLU. The time
 * extent must stay the same along the main path, or the two could not be added.
 */
#include "murel/custom_layers/titanet/jasper_block.h"

#include "murel/activation.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(JasperBlock);

namespace {

using ull = unsigned long long;

Conv1dConfig pointwise_config(uint64_t in, uint64_t out) {
  Conv1dConfig c;
  c.in_channels = in;
  c.out_channels = out;
  return c;
}

}  // namespace

Result<JasperBlock> JasperBlock::create(const JasperBlockParams& params, const JasperBlockShape& shape) {
  // An even kernel would lose a frame: kernel 4 with dilation 1 gets padding 1 and yields T - 1
  // frames. The repeat limit has to be tested here because check_records stops quietly at the last
  // slot. A zero reduction would divide by zero further down.
  if (shape.repeat == 0 || shape.repeat > kJasperRepeatSlots || shape.kernel % 2 == 0 || shape.se_reduction == 0) {
    return Error::make(ErrorKind::Invalid, "Jasper block of %llu sub-blocks, kernel %llu, reduction %llu",
                       ull(shape.repeat), ull(shape.kernel), ull(shape.se_reduction));
  }
  MUREL_TRY(check_records(params, shape));
  JasperBlock block;
  for (uint64_t j = 0; j < shape.repeat; ++j) {
    const JasperConvBlockParams& p = *params.repeats[j];
    // Only the first sub-block changes the channel count; later ones read what the previous
    // pointwise convolution wrote.
    const uint64_t width = j == 0 ? shape.in_channels : shape.out_channels;
    Conv1dConfig dw;
    dw.in_channels = width;
    dw.out_channels = width;
    // One group per channel, so each channel is filtered over time on its own and the pointwise
    // convolution does the mixing. With a single channel there is nothing to group and the flag
    // stays off.
    dw.groups = width;
    dw.grouped = width != 1;
    dw.kernel_size = shape.kernel;
    dw.dilation = shape.dilation;
    // Half the dilated span on each side keeps T: kernel 7 with dilation 2 spans 12 extra frames
    // and gets padding 6.
    dw.padding = (shape.kernel - 1) * shape.dilation / 2;
    MUREL_ASSIGN(Conv1d depthwise, Conv1d::create(p.depthwise, dw));
    MUREL_ASSIGN(Conv1d pointwise, Conv1d::create(p.pointwise, pointwise_config(width, shape.out_channels)));
    MUREL_ASSIGN(BatchNorm1d norm, BatchNorm1d::create(p.norm, shape.out_channels, kJasperNormEps));
    block.conv_blocks_[j] = JasperConvBlock{std::move(depthwise), std::move(pointwise), std::move(norm)};
  }
  // The bottleneck width is an integer division, for example 1024 / 8 = 128.
  MUREL_BUILD(block.squeeze_excite_, SqueezeExcite::create(params.se_linear1, params.se_linear2, shape.out_channels,
                                                            shape.out_channels / shape.se_reduction));
  if (shape.residual) {
    MUREL_ASSIGN(Conv1d conv,
                 Conv1d::create(params.residual->conv, pointwise_config(shape.in_channels, shape.out_channels)));
    MUREL_ASSIGN(BatchNorm1d norm, BatchNorm1d::create(params.residual->norm, shape.out_channels, kJasperNormEps));
    block.residual_ = JasperResidual{std::move(conv), std::move(norm)};
  }
  block.repeat_ = shape.repeat;
  return block;
}

Status JasperBlock::check_records(const JasperBlockParams& params, const JasperBlockShape& shape) {
  // The second bound keeps the index inside the slot array when this is called directly with an
  // unchecked repeat count.
  for (uint64_t j = 0; j < shape.repeat && j < kJasperRepeatSlots; ++j) {
    if (!params.repeats[j]) return Error::make(ErrorKind::Invalid, "Params should exist");
  }
  if (shape.residual && !params.residual) {
    return Error::make(ErrorKind::Invalid, "JasperBlock residual params should exist");
  }
  return Status::Ok();
}

Result<Tensor> JasperBlock::forward(Arena& arena, Tensor x) const {
  std::optional<Tensor> r;
  if (residual_) {
    // The convolutions consume x and the ReLU overwrites its tensor in place, so the residual path
    // needs its own copy of the input.
    MUREL_ASSIGN(Tensor copy, arena.stack.alloc(x.shape()));
    MUREL_TRY(copy_from(copy, x));
    r = std::move(copy);
  }
  if (!conv_blocks_[0]) return Error::make(ErrorKind::Internal, "Block should exist");
  Tensor y = std::move(x);
  for (uint64_t j = 0; j < repeat_; ++j) {
    // The ReLU runs between sub-blocks only. The last norm output goes unrectified into the gate
    // and the residual sum, and is rectified after them.
    if (j > 0) relu_inplace(y);
    if (!conv_blocks_[j]) return Error::make(ErrorKind::Internal, "Block should exist");
    const JasperConvBlock& b = *conv_blocks_[j];
    MUREL_ASSIGN(y, b.depthwise.forward(arena, std::move(y)));
    MUREL_ASSIGN(y, b.pointwise.forward(arena, std::move(y)));
    MUREL_ASSIGN(y, b.norm.forward(arena, std::move(y)));
  }
  MUREL_ASSIGN(y, squeeze_excite_->forward(arena, std::move(y)));
  if (residual_) {
    if (!r) return Error::make(ErrorKind::Internal, "Residual input should exist");
    // The copy is lent to the convolution, so r still owns it and releases it at the end.
    MUREL_ASSIGN(Tensor q, residual_->conv.forward(arena, r->borrow()));
    MUREL_ASSIGN(q, residual_->norm.forward(arena, std::move(q)));
    MUREL_TRY(add_inplace(y, q));
    q.release();
  }
  relu_inplace(y);
  if (r) r->release();
  return y;
}

}  // namespace murel
