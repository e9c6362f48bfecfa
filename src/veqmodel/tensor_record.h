// Tensor records: byte ranges of the weight region decoded into borrowed tensor views.
#pragma once

#include <cstdint>

#include "murel/tensor.h"
#include "veqmodel/section_reader.h"

namespace murel {
struct BatchNorm2dParams;
}

namespace veqmodel {

// The per-thread window on the weight region, active only while one section is decoded.
struct TensorDecodeContext {
  bool active = false;
  const uint8_t* weights_base = nullptr;
  uint64_t weights_length = 0;
  bool typed = false;  // records start with an element type (container version 8)
};

const TensorDecodeContext& current_tensor_decode_context();

// Activates this thread's context for its lifetime; ok() is false when it was already active.
class TensorDecodeScope {
 public:
  TensorDecodeScope(const uint8_t* weights_base, uint64_t weights_length, bool typed = false);
  ~TensorDecodeScope();
  TensorDecodeScope(const TensorDecodeScope&) = delete;
  TensorDecodeScope& operator=(const TensorDecodeScope&) = delete;
  bool ok() const { return owns_; }

 private:
  bool owns_ = false;
};

inline constexpr const char* kTensorOutsideRegion = "Tensor offsets outside of data region";
inline constexpr const char* kTensorLengthNotMultiple = "Tensor byte length is not a multiple of element size";
inline constexpr const char* kTensorMisaligned = "Tensor data is not properly aligned";
inline constexpr const char* kTensorBadNdim = "Tensor dimension count is not between 1 and 4";
inline constexpr const char* kTensorBadLeading = "Tensor shape entries before its dimensions are not 1";
inline constexpr const char* kTensorExtentOutside = "Tensor shape and strides address elements outside its data";
inline constexpr const char* kTensorBadElementType = "Tensor element type is not float32, bf16 or 8-bit blocks";
inline constexpr const char* kTensorNarrowLayout =
    "Narrow tensor is not a row-major matrix of 2 or 3 dimensions";
inline constexpr const char* kTensorNarrowLength = "Narrow tensor byte length does not match its shape";
inline constexpr const char* kTensorContextInactive = "tensor decode context is not active";

// The largest weight magnitude a file may hold, 2^64 (the square root of float32's range), for
// every element type once its values are float32 (an 8-bit block's scale times its int8). A
// product of two values within it is finite, so a weight meets activations of any ordinary size
// without overflow; trained networks stay far below it (the shipped ones below 10^4). A value near
// float32's own limit overflows in its first product, and the infinities then meet as inf - inf or
// 0 x inf: NaN, or not, depending on the CPU's instructions.
inline constexpr float kMaxWeightMagnitude = 0x1p64f;
// An 8-bit block scale times any int8 (|q| <= 128) stays within kMaxWeightMagnitude.
inline constexpr float kMaxQ8Scale = 0x1p57f;
inline constexpr const char* kBeyondWeightBound = "a value above 2^64 in magnitude";
inline constexpr const char* kBeyondQ8ScaleBound = "an 8-bit block scale above 2^57 in magnitude";
inline constexpr const char* kNegativeVariance = "a negative variance";

DecodeStatus decode_shape_strides(SectionReader& r, uint64_t (&out)[4]);
// In a typed (version 8) file the record starts with an element type (u64 varint: 0 float32,
// 1 bf16, 2 8-bit blocks); a narrow tensor is a dense row-major [K, N] or [G, K, N] whose byte
// length is exactly that of its layout (murel/element_type.h), a multiple of 4 like every record.
// Values are finite and within kMaxWeightMagnitude (8-bit blocks: scales within kMaxQ8Scale), else
// NonFinite or OutOfRange naming the first bad element.
DecodeStatus decode_tensor(SectionReader& r, murel::Tensor& out);

// A batch norm's running variance holds no negative value (its square root is taken); named
// BatchNorm2dParams.running_var.
DecodeStatus check_values(const murel::BatchNorm2dParams& p);

}  // namespace veqmodel
