#include "veqmodel/tensor_record.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "murel/checked.h"
#include "murel/records.h"

namespace veqmodel {

namespace {
thread_local TensorDecodeContext t_context;
}

const TensorDecodeContext& current_tensor_decode_context() { return t_context; }

TensorDecodeScope::TensorDecodeScope(const uint8_t* weights_base, uint64_t weights_length, bool typed) {
  if (t_context.active) return;
  t_context = TensorDecodeContext{true, weights_base, weights_length, typed};
  owns_ = true;
}

TensorDecodeScope::~TensorDecodeScope() {
  if (owns_) t_context = TensorDecodeContext{};
}

DecodeStatus decode_shape_strides(SectionReader& r, uint64_t (&out)[4]) {
  for (uint64_t& v : out) VEQ_TRY(read_varint_u64(r, v));
  return {};
}

// The view's layout must keep every addressable element inside its own byte range,
// so no later read through it can leave the weight region.
static DecodeStatus check_geometry(uint64_t ndim, const uint64_t (&shape)[4], const uint64_t (&strides)[4],
                                   uint64_t len) {
  if (ndim < 1 || ndim > 4) return SectionDecodeError::with_message(kTensorBadNdim);
  for (uint64_t i = 0; i < 4 - ndim; ++i) {
    if (shape[i] != 1) return SectionDecodeError::with_message(kTensorBadLeading);
  }
  for (uint64_t s : shape) {
    if (s == 0) return {};  // nothing addressable
  }
  uint64_t last = 0;
  for (int i = 0; i < 4; ++i) {
    uint64_t step = 0;
    if (!murel::checked_mul(shape[i] - 1, strides[i], &step) || !murel::checked_add(last, step, &last)) {
      return SectionDecodeError::with_message(kTensorExtentOutside);
    }
  }
  if (last >= len) return SectionDecodeError::with_message(kTensorExtentOutside);
  return {};
}

// A narrow tensor has no strided form: its layout is fixed by its shape, and its bytes are exactly
// that layout's, counted with checked arithmetic.
static DecodeStatus check_narrow(murel::ElementType type, uint64_t ndim, const uint64_t (&shape)[4],
                                 const uint64_t (&strides)[4], uint64_t bytes) {
  if (ndim < 2 || ndim > 3) return SectionDecodeError::with_message(kTensorNarrowLayout);
  for (uint64_t i = 0; i < 4 - ndim; ++i) {
    if (shape[i] != 1) return SectionDecodeError::with_message(kTensorBadLeading);
  }
  uint64_t want = 1;
  for (int i = 3; i >= static_cast<int>(4 - ndim); --i) {
    if (strides[i] != want) return SectionDecodeError::with_message(kTensorNarrowLayout);
    if (!murel::checked_mul(want, shape[i], &want)) return SectionDecodeError::with_message(kTensorNarrowLength);
  }
  uint64_t one = 0;
  uint64_t all = 0;
  if (!murel::matrix_bytes(type, shape[2], shape[3], &one) || !murel::checked_mul(one, shape[1], &all) ||
      all != bytes) {
    return SectionDecodeError::with_message(kTensorNarrowLength);
  }
  return {};
}

// A NaN or infinite weight would make every output sample NaN, and so would one beyond
// kMaxWeightMagnitude as soon as it is multiplied: such a file is refused at load. One branch-free
// pass (vectorised) over the tensor's data, a second only to name the bad element. Narrow weights
// have their own checks below. Kept out of line: inlined into the decoder, the loop was no longer
// vectorised.
[[gnu::noinline]] static DecodeStatus check_magnitudes(const float* data, uint64_t len) {
  // On the bits of |x| the integer order is the float order, and NaN and the infinities sort above
  // every finite value: adding kCarry carries into the top bit exactly for the bits above kBound.
  constexpr uint32_t kAbs = 0x7FFFFFFFu, kBound = 0x5F800000u;  // 2^64
  constexpr uint32_t kCarry = 0x80000000u - (kBound + 1);
  static_assert(std::bit_cast<uint32_t>(kMaxWeightMagnitude) == kBound);
  uint32_t carries = 0;
  for (uint64_t i = 0; i < len; ++i) {
    uint32_t bits;
    std::memcpy(&bits, data + i, sizeof bits);
    carries |= (bits & kAbs) + kCarry;
  }
  if ((carries & 0x80000000u) == 0) return {};
  uint64_t i = 0;
  while (std::fabs(data[i]) <= kMaxWeightMagnitude) ++i;
  if (!std::isfinite(data[i])) return SectionDecodeError::non_finite(i, data[i]);
  return SectionDecodeError::out_of_range(i, data[i], kBeyondWeightBound);
}

// bf16 values are float32's upper halves: the same bound on 16 bits.
[[gnu::noinline]] static DecodeStatus check_magnitudes_bf16(const uint16_t* data, uint64_t count) {
  constexpr uint32_t kAbs = 0x7FFFu, kBound = 0x5F80u, kCarry = 0x8000u - (kBound + 1);
  uint32_t carries = 0;
  for (uint64_t i = 0; i < count; ++i) carries |= (data[i] & kAbs) + kCarry;
  if ((carries & 0x8000u) == 0) return {};
  uint64_t i = 0;
  while ((data[i] & kAbs) <= kBound) ++i;
  const uint32_t bits = uint32_t{data[i]} << 16;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  if (!std::isfinite(value)) return SectionDecodeError::non_finite(i, value);
  return SectionDecodeError::out_of_range(i, value, kBeyondWeightBound);
}

// 8-bit blocks: the int8 values are finite by nature, so every scale must be, and within
// kMaxQ8Scale so that every weight it gives is within kMaxWeightMagnitude; a bad one is named by the
// first weight it scales, in the row-major order of the tensor's elements.
static DecodeStatus check_magnitudes_q8(const uint8_t* data, const uint64_t (&shape)[4]) {
  const uint64_t groups = shape[1], k = shape[2], n = shape[3];
  const uint64_t blocks = murel::q8_blocks(k), column_groups = murel::q8_groups(n);
  const uint8_t* tile = data;
  for (uint64_t m = 0; m < groups; ++m) {
    for (uint64_t g = 0; g < column_groups; ++g) {
      for (uint64_t b = 0; b < blocks; ++b, tile += murel::kQ8TileBytes) {
        for (uint64_t r = 0; r < murel::kQ8Columns; ++r) {
          float scale;
          std::memcpy(&scale, tile + murel::kQ8TileQuants + 4 * r, sizeof scale);
          if (std::fabs(scale) <= kMaxQ8Scale) continue;
          const uint64_t element = m * k * n + b * murel::kQ8Block * n + g * murel::kQ8Columns + r;
          if (!std::isfinite(scale)) return SectionDecodeError::non_finite(element, scale);
          return SectionDecodeError::out_of_range(element, scale, kBeyondQ8ScaleBound);
        }
      }
    }
  }
  return {};
}

DecodeStatus check_values(const murel::BatchNorm2dParams& p) {
  const murel::Tensor& var = p.running_var;
  if (!var.is_f32()) return {};  // the layer refuses a narrow vector
  for (uint64_t i = 0; i < var.len(); ++i) {
    if (!(var.data()[i] < 0.0f)) continue;
    SectionDecodeError e = SectionDecodeError::out_of_range(i, var.data()[i], kNegativeVariance);
    e.record = murel::BatchNorm2dParams::kName;
    e.field = "running_var";
    return e;
  }
  return {};
}

DecodeStatus decode_tensor(SectionReader& r, murel::Tensor& out) {
  const TensorDecodeContext& ctx = t_context;
  if (!ctx.active) return SectionDecodeError::with_message(kTensorContextInactive);
  uint64_t type_code = 0;
  if (ctx.typed) {
    VEQ_TRY(read_varint_u64(r, type_code));
    if (type_code >= murel::kElementTypeCount) return SectionDecodeError::with_message(kTensorBadElementType);
  }
  const auto type = static_cast<murel::ElementType>(type_code);
  uint64_t start = 0;
  uint64_t end = 0;
  VEQ_TRY(read_varint_u64(r, start));
  VEQ_TRY(read_varint_u64(r, end));
  if (end < start || end > ctx.weights_length) return SectionDecodeError::with_message(kTensorOutsideRegion);
  if ((end - start) % 4 != 0) return SectionDecodeError::with_message(kTensorLengthNotMultiple);
  if ((reinterpret_cast<uintptr_t>(ctx.weights_base) + start) % 4 != 0) {
    return SectionDecodeError::with_message(kTensorMisaligned);
  }
  uint64_t ndim = 0;
  uint64_t shape[4];
  uint64_t strides[4];
  VEQ_TRY(read_varint_u64(r, ndim));
  VEQ_TRY(decode_shape_strides(r, shape));
  VEQ_TRY(decode_shape_strides(r, strides));
  if (type != murel::ElementType::F32) {
    VEQ_TRY(check_narrow(type, ndim, shape, strides, end - start));
    const uint8_t* bytes = ctx.weights_base + start;
    VEQ_TRY(type == murel::ElementType::Bf16
                ? check_magnitudes_bf16(reinterpret_cast<const uint16_t*>(bytes), (end - start) / 2)
                : check_magnitudes_q8(bytes, shape));
    out = murel::Tensor::borrowed_narrow(type, ctx.weights_base + start, end - start, ndim, shape, strides);
    return {};
  }
  const uint64_t len = (end - start) / 4;
  VEQ_TRY(check_geometry(ndim, shape, strides, len));
  // The mapping is read-only; borrowed weight views are never written.
  float* data = const_cast<float*>(reinterpret_cast<const float*>(ctx.weights_base + start));
  VEQ_TRY(check_magnitudes(data, len));
  out = murel::Tensor::borrowed(data, len, ndim, shape, strides);
  return {};
}

}  // namespace veqmodel
