/*
 * Applies a layer's activation function in place to a tensor or a raw run of floats, and adds one
 * tensor to another. apply_activation sends a contiguous tensor to apply_activation_n and a
 * strided view to the per-function forms, which go through map_inplace. Sigmoid, SiLU and tanh
 * first offer contiguous data to a vector kernel picked by the hardware description, and fall back
 * to a scalar loop when it returns false. The activations report no errors; add_inplace returns a
 * Status.
 */
#include "murel/activation.h"

#include <cmath>

#include "murel/kernels/exact_exp.h"
#include "murel/ops.h"

namespace murel {

const char* activation_name(Activation a) {
  switch (a) {
    case Activation::ReLU: return "ReLU";
    case Activation::LeakyReLU: return "LeakyReLU";
    case Activation::GELU: return "GELU";
    case Activation::Sigmoid: return "Sigmoid";
    case Activation::SiLU: return "SiLU";
    case Activation::Tanh: return "Tanh";
    case Activation::Linear: return "Linear";
  }
  return "Unknown";
}

// No clamp is needed: for very negative x the exponential overflows to infinity and the quotient
// is 0, for very positive x it vanishes and the result is 1. At 0 it is 1 / (1 + 1) = 0.5.
float sigmoid_scalar(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

float tanh_scalar(float x) {
  const float ep = std::exp(x);
  const float en = std::exp(-x);
  // inf/inf would be NaN: saturate where an exponential overflows.
  if (std::isinf(ep)) return 1.0f;
  if (std::isinf(en)) return -1.0f;
  return (ep - en) / (ep + en);
}

// GELU through the error function, not the tanh approximation. For large finite x the bracket
// tends to 2 and the result to x; for large negative x the bracket tends to 0.
float gelu_scalar(float x) { return (0.5f * x) * (std::erf(x * 0.70710677f) + 1.0f); }

namespace {

// A view that is not contiguous is walked by its element offsets, which leaves the floats between
// its elements untouched. If its span exceeds the buffer, the tensor stays as it was and the
// caller is not told.
template <class F>
inline void map_inplace(Tensor& t, F f) {
  float* d = t.data();
  if (t.is_contiguous()) {
    const uint64_t n = t.len();
    for (uint64_t i = 0; i < n; ++i) d[i] = f(d[i]);
    return;
  }
  if (addressed_span(t) > t.len()) return;  // a view never reaches past its span
  for_each_offset(t, [&](uint64_t o) { d[o] = f(d[o]); });
}

}  // namespace

// NaN fails the comparison and becomes 0 here, whereas LeakyReLU keeps it.
void relu_n(float* d, uint64_t n) noexcept {
  for (uint64_t i = 0; i < n; ++i) d[i] = d[i] > 0.0f ? d[i] : 0.0f;
}

void relu_inplace(Tensor& t) {
  map_inplace(t, [](float x) { return x > 0.0f ? x : 0.0f; });
}
void leaky_relu_inplace(Tensor& t) {
  map_inplace(t, [](float x) { return x > 0.0f ? x : (std::isnan(x) ? x : 0.01f * x); });
}
void gelu_inplace(Tensor& t) { map_inplace(t, gelu_scalar); }
// The vector forms return the scalar forms' values bit for bit, so they take every contiguous tensor.
void sigmoid_inplace(Tensor& t, const Hardware& hardware) {
  // The fallback starts again from the first element, so it relies on a kernel that returns false
  // having left the data unchanged.
  if (t.is_contiguous() && kernels::sigmoid_vectorised(t.data(), t.len(), hardware)) return;
  map_inplace(t, sigmoid_scalar);
}
void silu_inplace(Tensor& t, const Hardware& hardware) {
  if (t.is_contiguous() && kernels::silu_vectorised(t.data(), t.len(), hardware)) return;
  map_inplace(t, [](float x) { return sigmoid_scalar(x) * x; });
}
void tanh_inplace(Tensor& t, const Hardware& hardware) {
  if (t.is_contiguous() && kernels::tanh_vectorised(t.data(), t.len(), hardware)) return;
  map_inplace(t, tanh_scalar);
}

void apply_activation_n(float* d, uint64_t n, Activation a, const Hardware& hardware) noexcept {
  switch (a) {
    case Activation::LeakyReLU:
      for (uint64_t i = 0; i < n; ++i) d[i] = d[i] > 0.0f ? d[i] : (std::isnan(d[i]) ? d[i] : 0.01f * d[i]);
      return;
    case Activation::GELU:
      for (uint64_t i = 0; i < n; ++i) d[i] = gelu_scalar(d[i]);
      return;
    case Activation::Sigmoid:
      if (kernels::sigmoid_vectorised(d, n, hardware)) return;
      for (uint64_t i = 0; i < n; ++i) d[i] = sigmoid_scalar(d[i]);
      return;
    case Activation::SiLU:
      if (kernels::silu_vectorised(d, n, hardware)) return;
      for (uint64_t i = 0; i < n; ++i) d[i] = sigmoid_scalar(d[i]) * d[i];
      return;
    case Activation::Tanh:
      if (kernels::tanh_vectorised(d, n, hardware)) return;
      for (uint64_t i = 0; i < n; ++i) d[i] = tanh_scalar(d[i]);
      return;
    case Activation::Linear: return;
    case Activation::ReLU:
    default: relu_n(d, n); return;
  }
}

void apply_activation(Tensor& t, Activation a, const Hardware& hardware) {
  // A contiguous tensor takes the raw form, so that planned passes give the same values.
  if (t.is_contiguous()) {
    apply_activation_n(t.data(), t.len(), a, hardware);
    return;
  }
  // Only non-contiguous views get this far, so the vector attempts inside the sigmoid, SiLU and
  // tanh forms are skipped and the scalar map runs.
  switch (a) {
    case Activation::LeakyReLU: leaky_relu_inplace(t); return;
    case Activation::GELU: gelu_inplace(t); return;
    case Activation::Sigmoid: sigmoid_inplace(t, hardware); return;
    case Activation::SiLU: silu_inplace(t, hardware); return;
    case Activation::Tanh: tanh_inplace(t, hardware); return;
    case Activation::Linear: return;
    case Activation::ReLU:
    default: relu_inplace(t); return;
  }
}

Status add_inplace(Tensor& a, const Tensor& b) {
  // Operands of different shapes are a caller's mis-sized record: summing part of them would
  // carry on with garbage.
  const uint64_t* as = a.shape4();
  const uint64_t* bs4 = b.shape4();
  if (as[0] != bs4[0] || as[1] != bs4[1] || as[2] != bs4[2] || as[3] != bs4[3]) {
    return Error::make(ErrorKind::Shape, "addition of [%llu, %llu, %llu, %llu] and [%llu, %llu, %llu, %llu]: the shapes differ",
                       static_cast<unsigned long long>(as[0]), static_cast<unsigned long long>(as[1]),
                       static_cast<unsigned long long>(as[2]), static_cast<unsigned long long>(as[3]),
                       static_cast<unsigned long long>(bs4[0]), static_cast<unsigned long long>(bs4[1]),
                       static_cast<unsigned long long>(bs4[2]), static_cast<unsigned long long>(bs4[3]));
  }
  float* ad = a.data();
  const float* bd = b.data();
  if (a.is_contiguous() && b.is_contiguous()) {
    const uint64_t n = a.numel();
    // The shape gives n and the buffers give len(); comparing them before the first write means a
    // failure here adds nothing.
    if (n > a.len() || n > b.len()) return Error::make(ErrorKind::SliceRange, "addition operand shorter than its shape");
    for (uint64_t i = 0; i < n; ++i) ad[i] = bd[i] + ad[i];
    return Status::Ok();
  }
  MUREL_TRY(check_span(a, "addition target"));
  const uint64_t* bs = b.shape4();
  const uint64_t* bst = b.strides4();
  const uint64_t bn = b.numel();
  // a's offsets come from for_each_offset while idx counts through b's coordinates, so the
  // operands may have different strides. The pairing holds only if both advance the last axis
  // fastest.
  uint64_t idx[4] = {0, 0, 0, 0};
  uint64_t k = 0;
  bool oob = false;
  for_each_offset(a, [&](uint64_t o) {
    if (k >= bn || oob) return;
    const uint64_t bo = idx[0] * bst[0] + idx[1] * bst[1] + idx[2] * bst[2] + idx[3] * bst[3];
    if (bo >= b.len()) {
      // The walk cannot be stopped from inside the callback, so the flag makes the remaining calls
      // return at once. Elements visited earlier keep their sums.
      oob = true;
      return;
    }
    ad[o] = bd[bo] + ad[o];
    ++k;
    // Steps idx like an odometer: in shape [1, 1, 2, 3], [0, 0, 0, 2] becomes [0, 0, 1, 0].
    for (int i = 3; i >= 0; --i) {
      if (++idx[i] < bs[i]) break;
      idx[i] = 0;
    }
  });
  if (oob) return Error::make(ErrorKind::SliceRange, "addition operand read outside its span");
  return Status::Ok();
}

}  // namespace murel
