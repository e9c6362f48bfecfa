// Tensor records: byte ranges of the weight region decoded into borrowed tensor views.
#pragma once

#include <cstdint>

#include "murel/tensor.h"
#include "veqmodel/section_reader.h"

namespace veqmodel {

// The per-thread window on the weight region, active only while one section is decoded.
struct TensorDecodeContext {
  bool active = false;
  const uint8_t* weights_base = nullptr;
  uint64_t weights_length = 0;
};

const TensorDecodeContext& current_tensor_decode_context();

// Activates this thread's context for its lifetime; ok() is false when it was already active.
class TensorDecodeScope {
 public:
  TensorDecodeScope(const uint8_t* weights_base, uint64_t weights_length);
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
inline constexpr const char* kTensorContextInactive = "tensor decode context is not active";

DecodeStatus decode_shape_strides(SectionReader& r, uint64_t (&out)[4]);
DecodeStatus decode_tensor(SectionReader& r, murel::Tensor& out);

}  // namespace veqmodel
