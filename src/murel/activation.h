// The activation vocabulary of layers and records (codes are the wire indexes), and their
// in-place application.
#pragma once

#include <cstdint>

#include "murel/status.h"
#include "murel/tensor.h"

// Records name the activations too; they need no machine description.
namespace veq {
class Hardware;
}

namespace murel {

using veq::Hardware;

enum class Activation : uint8_t {
  ReLU = 0,
  LeakyReLU = 1,
  GELU = 2,
  Sigmoid = 3,
  SiLU = 4,
  Tanh = 5,
  Linear = 6,
};
inline constexpr uint32_t kActivationCount = 7;
// Wire value of an absent optional activation.
inline constexpr uint8_t kNoActivation = 0xFF;
const char* activation_name(Activation a);

// The exponential-based ones run the vector build `hardware` selects (same values at every level).
void apply_activation(Tensor& t, Activation a, const Hardware& hardware);
// The same over n contiguous values in place.
void apply_activation_n(float* d, uint64_t n, Activation a, const Hardware& hardware) noexcept;
void relu_inplace(Tensor& t);
// ReLU over n contiguous values in place.
void relu_n(float* d, uint64_t n) noexcept;
void leaky_relu_inplace(Tensor& t);
void gelu_inplace(Tensor& t);
void sigmoid_inplace(Tensor& t, const Hardware& hardware);
void silu_inplace(Tensor& t, const Hardware& hardware);
void tanh_inplace(Tensor& t, const Hardware& hardware);
// a[k] = b[k] + a[k]; the shapes must be the same (a Shape error otherwise, nothing added).
Status add_inplace(Tensor& a, const Tensor& b);

// Scalar forms, exposed for kernels and tests.
float sigmoid_scalar(float x);
float tanh_scalar(float x);
float gelu_scalar(float x);

}  // namespace murel
