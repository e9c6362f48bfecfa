#include "veqmodel/tensor_record.h"

#include <cmath>
#include <cstring>

#include "murel/checked.h"

namespace veqmodel {

namespace {
thread_local TensorDecodeContext t_context;
}

const TensorDecodeContext& current_tensor_decode_context() { return t_context; }

TensorDecodeScope::TensorDecodeScope(const uint8_t* weights_base, uint64_t weights_length) {
  if (t_context.active) return;
  t_context = TensorDecodeContext{true, weights_base, weights_length};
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

// A NaN or infinite weight would make every output sample NaN: such a file is refused at load.
// One branch-free pass (vectorised) over the tensor's data, a second only to name the bad element.
// The element type is float32 here; a weight type added later needs its own check. Kept out of
// line: inlined into the decoder, the loop was no longer vectorised.
[[gnu::noinline]] static DecodeStatus check_finite(const float* data, uint64_t len) {
  // A float is NaN or infinite exactly when its exponent bits are all set; adding one to the
  // exponent then carries into the top bit, which only such a value sets.
  constexpr uint32_t kExponent = 0x7F800000u, kExponentOne = 0x00800000u;
  uint32_t carries = 0;
  for (uint64_t i = 0; i < len; ++i) {
    uint32_t bits;
    std::memcpy(&bits, data + i, sizeof bits);
    carries |= (bits & kExponent) + kExponentOne;
  }
  if ((carries & 0x80000000u) == 0) return {};
  uint64_t i = 0;
  while (std::isfinite(data[i])) ++i;
  return SectionDecodeError::non_finite(i, data[i]);
}

DecodeStatus decode_tensor(SectionReader& r, murel::Tensor& out) {
  const TensorDecodeContext& ctx = t_context;
  if (!ctx.active) return SectionDecodeError::with_message(kTensorContextInactive);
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
  const uint64_t len = (end - start) / 4;
  VEQ_TRY(check_geometry(ndim, shape, strides, len));
  // The mapping is read-only; borrowed weight views are never written.
  float* data = const_cast<float*>(reinterpret_cast<const float*>(ctx.weights_base + start));
  VEQ_TRY(check_finite(data, len));
  out = murel::Tensor::borrowed(data, len, ndim, shape, strides);
  return {};
}

}  // namespace veqmodel
