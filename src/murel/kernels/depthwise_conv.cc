// Checked entry points and the level table of the depthwise kernels. Built for the baseline
// instruction set: the checks and the error values never run inside a wider build.
#include "murel/kernels/depthwise_conv.h"

#include <cinttypes>

#include "murel/checked.h"
#include "murel/kernels/depthwise_conv_kernels.h"

namespace murel {
namespace {

using kernels::DepthwisePlan;
using RowKernel = void (*)(const DepthwisePlan&);

// Positions are formed in int64_t; every extent, stride, padding and extent*stride is kept below
// this so that sums of a few of them cannot overflow.
constexpr uint64_t kPositionLimit = uint64_t{1} << 62;

// Tests one axis before its sizes are cast to int64_t. The product is tested as well as the
// factors: an output extent of 2^23 with stride 2^40 passes singly, but reaches 2^63 and is
// refused.
bool axis_fits(uint64_t in_extent, uint64_t out_extent, uint64_t stride, uint64_t pad) {
  uint64_t reach;
  return in_extent <= kPositionLimit && out_extent <= kPositionLimit && stride <= kPositionLimit &&
         pad <= kPositionLimit && checked_mul(out_extent, stride, &reach) && reach <= kPositionLimit;
}

// Shared body of the checked entry points: it settles how many channels the buffers can serve,
// builds a plan for that many and runs the kernel once. kernel_size is the number of taps per
// filter and must match the kernel passed, since it decides how many whole filters the weight
// holds.
Status run_depthwise(const DepthwiseConvArgs& a, uint64_t kernel_size, RowKernel kernel) {
  const uint64_t c_in = a.input_shape[0], h = a.input_shape[1], w = a.input_shape[2];
  const uint64_t c_out = a.output_shape[0], oh = a.output_shape[1], ow = a.output_shape[2];
  // Must come before the division that forms m, the number of output channels per input channel.
  if (c_in == 0) return Error::make(ErrorKind::Invalid, "attempt to divide by zero");
  const uint64_t m = c_out / c_in;
  if (oh == 0 || ow == 0) return Error::make(ErrorKind::Invalid, "chunk size must be non-zero");

  // A plane larger than 64 bits holds no whole channel of any buffer.
  uint64_t out_plane;
  // Returns Ok with nothing written, as does a channel count of zero below.
  if (!checked_mul(oh, ow, &out_plane)) return Status::Ok();
  // The count comes from the buffer, not from c_out, and a trailing partial plane is dropped: 100
  // output values with a plane of 32 give 3 channels.
  uint64_t channels = a.output.size() / out_plane;
  const uint64_t filters = a.weight.size() / kernel_size;
  if (filters < channels) channels = filters;
  if (channels == 0) return Status::Ok();
  // Tested only once there is a channel to compute, so an empty output or weight returns Ok even
  // when m is 0. Past this point m is a valid divisor for the error message below.
  if (m == 0) return Error::make(ErrorKind::Invalid, "attempt to divide by zero");

  // Has to precede the signed casts in the plan and any write by the kernel.
  if (!axis_fits(h, oh, a.stride[0], a.padding[0]) || !axis_fits(w, ow, a.stride[1], a.padding[1])) {
    return Error::make(ErrorKind::CapacityOverflow,
                       "depthwise geometry too large: input %" PRIu64 "x%" PRIu64 ", output %" PRIu64
                       "x%" PRIu64 ", stride (%" PRIu64 ", %" PRIu64 "), padding (%" PRIu64 ", %" PRIu64
                       ")",
                       h, w, oh, ow, a.stride[0], a.stride[1], a.padding[0], a.padding[1]);
  }

  // Channels whose input plane lies inside input; the first one outside stops the kernel.
  uint64_t in_plane = 0;
  // Stays at channels when the input plane is empty, because then every tap falls in the padding
  // and no input value is needed.
  uint64_t readable = channels;
  if (!checked_mul(h, w, &in_plane)) {
    // A plane whose size overflows 64 bits cannot lie inside any span, so no channel is readable.
    readable = 0;
  } else if (in_plane != 0) {
    uint64_t reach;
    const uint64_t planes = a.input.size() / in_plane;
    // Each whole input plane serves m output channels: 64 values with a plane of 16 give 4 planes,
    // and m = 2 makes 8 channels readable. If the product overflows, it exceeds any channel count
    // and the limit stays as it was.
    if (checked_mul(planes, m, &reach) && reach < readable) readable = reach;
  }

  // Filled by position, so the order here must follow the members of DepthwisePlan. The channel
  // count passed is readable, which keeps the kernel off planes outside the input.
  const DepthwisePlan plan{a.input.data(),
                           a.weight.data(),
                           a.output.data(),
                           readable,
                           m,
                           in_plane,
                           out_plane,
                           static_cast<int64_t>(h),
                           static_cast<int64_t>(w),
                           static_cast<int64_t>(oh),
                           static_cast<int64_t>(ow),
                           static_cast<int64_t>(a.stride[0]),
                           static_cast<int64_t>(a.stride[1]),
                           static_cast<int64_t>(a.padding[0]),
                           static_cast<int64_t>(a.padding[1])};
  // Runs before the range error is returned, so the channels ahead of the first unreadable plane
  // are already written when the caller sees the failure.
  kernel(plan);
  if (readable < channels) {
    // readable is a multiple of m here, so the quotient is the index of the first missing plane: 8
    // readable channels with m = 2 name plane 4.
    return Error::make(ErrorKind::SliceRange,
                       "depthwise input plane %" PRIu64 " (%" PRIu64 " values each) lies outside the input of %zu values",
                       readable / m, in_plane, a.input.size());
  }
  return Status::Ok();
}

}  // namespace

// In each wrapper the number is kernel height times width (1, 3 or 9) and has to agree with the
// row kernel beside it.
Status depthwise_conv_1x1_portable(const DepthwiseConvArgs& a) { return run_depthwise(a, 1, kernels::depthwise_1x1_portable); }
Status depthwise_conv_1x3_portable(const DepthwiseConvArgs& a) { return run_depthwise(a, 3, kernels::depthwise_1x3_portable); }
Status depthwise_conv_3x3_portable(const DepthwiseConvArgs& a) { return run_depthwise(a, 9, kernels::depthwise_3x3_portable); }
Status depthwise_conv_1x1_sse42(const DepthwiseConvArgs& a) { return run_depthwise(a, 1, kernels::depthwise_1x1_sse42); }
Status depthwise_conv_1x3_sse42(const DepthwiseConvArgs& a) { return run_depthwise(a, 3, kernels::depthwise_1x3_sse42); }
Status depthwise_conv_3x3_sse42(const DepthwiseConvArgs& a) { return run_depthwise(a, 9, kernels::depthwise_3x3_sse42); }
Status depthwise_conv_1x1_avx2(const DepthwiseConvArgs& a) { return run_depthwise(a, 1, kernels::depthwise_1x1_avx2); }
Status depthwise_conv_1x3_avx2(const DepthwiseConvArgs& a) { return run_depthwise(a, 3, kernels::depthwise_1x3_avx2); }
Status depthwise_conv_3x3_avx2(const DepthwiseConvArgs& a) { return run_depthwise(a, 9, kernels::depthwise_3x3_avx2); }
Status depthwise_conv_1x1_avx512(const DepthwiseConvArgs& a) { return run_depthwise(a, 1, kernels::depthwise_1x1_avx512); }
Status depthwise_conv_1x3_avx512(const DepthwiseConvArgs& a) { return run_depthwise(a, 3, kernels::depthwise_1x3_avx512); }
Status depthwise_conv_3x3_avx512(const DepthwiseConvArgs& a) { return run_depthwise(a, 9, kernels::depthwise_3x3_avx512); }

namespace {
// Indexed by the SimdLevel value: 0 Scalar, 1 Sse42, 2 Avx512, 3 Avx2Fma.
constexpr DepthwiseConvTable kDepthwiseTables[4] = {
    {depthwise_conv_1x1_portable, depthwise_conv_1x3_portable, depthwise_conv_3x3_portable},
    {depthwise_conv_1x1_sse42, depthwise_conv_1x3_sse42, depthwise_conv_3x3_sse42},
    {depthwise_conv_1x1_avx512, depthwise_conv_1x3_avx512, depthwise_conv_3x3_avx512},
    {depthwise_conv_1x1_avx2, depthwise_conv_1x3_avx2, depthwise_conv_3x3_avx2},
};
}  // namespace

namespace kernels {
namespace {
// Indexed like kDepthwiseTables.
constexpr DepthwiseRowTable kRowTables[4] = {
    {depthwise_1x1_portable, depthwise_1x3_portable, depthwise_3x3_portable},
    {depthwise_1x1_sse42, depthwise_1x3_sse42, depthwise_3x3_sse42},
    {depthwise_1x1_avx512, depthwise_1x3_avx512, depthwise_3x3_avx512},
    {depthwise_1x1_avx2, depthwise_1x3_avx2, depthwise_3x3_avx2},
};
}  // namespace

// Hands out the bare row kernels, which bypass the checks of run_depthwise, so a caller must bring
// a plan whose planes and filters lie inside its buffers.
const DepthwiseRowTable& depthwise_row_table(SimdLevel level) { return kRowTables[static_cast<uint8_t>(level)]; }
}  // namespace kernels

const DepthwiseConvTable& depthwise_conv_table(SimdLevel level) {
  // The enum value is the index, so a change to the SimdLevel numbering needs the same change in
  // both tables.
  return kDepthwiseTables[static_cast<uint8_t>(level)];
}

}  // namespace murel
