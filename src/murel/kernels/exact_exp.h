// Exponential-based activations whose vector forms return, bit for bit, what the scalar forms
// built on the C library's expf return, so a network gives the same output at every level.
#pragma once

#include <cstdint>

#include "murel/hardware.h"

namespace murel::kernels {

// In place over n contiguous values, when `hardware` selects a vector build: SiLU as (1 / (expf(-x) + 1)) * x,
// sigmoid as 1 / (expf(-x) + 1), tanh as (expf(x) - expf(-x)) / (expf(x) + expf(-x)) saturated to
// +-1 where an exponential overflows, each step rounded as in the scalar forms. They return false
// and leave d untouched when no vector build is selected, for the caller's scalar form.
bool silu_vectorised(float* d, uint64_t n, const Hardware& hardware);
bool sigmoid_vectorised(float* d, uint64_t n, const Hardware& hardware);
bool tanh_vectorised(float* d, uint64_t n, const Hardware& hardware);

// y[i] = expf(x[i]) computed by the vector build of `level`; Scalar and Sse42 call expf itself.
// The caller must check exact_exp_level_runnable first. For tests and the exhaustive check.
void exact_exp_at_level(SimdLevel level, const float* x, float* y, uint64_t n);
bool exact_exp_level_runnable(SimdLevel level);

// The level the *_vectorised forms use on `hardware`: the level of its layers when that level's
// vector exponential agrees with this C library's expf on a probe set (run once per level, at the
// first call for it), otherwise Scalar.
SimdLevel exact_exp_level(const Hardware& hardware);

// Per-level builds; n any count, x and y may be the same array.
void exact_exp_avx2(const float* x, float* y, uint64_t n);
void exact_exp_avx512(const float* x, float* y, uint64_t n);
void silu_avx2(float* d, uint64_t n);
void silu_avx512(float* d, uint64_t n);
void sigmoid_avx2(float* d, uint64_t n);
void sigmoid_avx512(float* d, uint64_t n);
void tanh_avx2(float* d, uint64_t n);
void tanh_avx512(float* d, uint64_t n);

}  // namespace murel::kernels
