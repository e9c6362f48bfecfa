// Level choice for the exact exponential. The vector builds reproduce one C library's expf; a
// different library (or a different build of it) is caught by a probe, which Arena::create runs so
// that it never lands on the audio path; then the scalar forms run, so results never depend on the level.
#include "murel/kernels/exact_exp.h"

#include <cmath>
#include <cstring>

#include "common/once_slot.h"
#include "murel/hardware.h"

namespace murel::kernels {
namespace {

using ExpFn = void (*)(const float*, float*, uint64_t);

ExpFn exp_build(SimdLevel level) {
  switch (level) {
    case SimdLevel::Avx512: return exact_exp_avx512;
    case SimdLevel::Avx2Fma: return exact_exp_avx2;
    case SimdLevel::Scalar:
    case SimdLevel::Sse42: break;
  }
  return nullptr;
}

// Inputs across every path of the evaluation: each binade of the finite range, both signs,
// the edges of overflow and underflow, subnormal results, infinities and NaNs.
bool agrees_with_libm(ExpFn f) {
  // In chunks: the check runs when an arena is built, often on a thread with little stack.
  constexpr int kChunks = 8, kProbes = 256;
  float x[kProbes], y[kProbes];
  uint32_t bits = 0x9e3779b9u;
  for (int chunk = 0; chunk < kChunks; ++chunk) {
    for (int i = 0; i < kProbes; ++i) {
      bits = bits * 1664525u + 1013904223u;
      std::memcpy(&x[i], &bits, sizeof bits);
    }
    if (chunk == 0) {
      const float edges[] = {0.0f, -0.0f, 1.0f, -1.0f, 88.0f, 0x1.62e42ep6f, 0x1.62e430p6f, -0x1.9fe368p6f,
                             -0x1.9fe36ap6f, -87.5f, -100.0f, -103.0f, 0x1p-149f, 1e-8f, -1e-8f,
                             __builtin_inff(), -__builtin_inff(), __builtin_nanf("")};
      std::memcpy(x, edges, sizeof edges);
    }
    f(x, y, kProbes);
    for (int i = 0; i < kProbes; ++i) {
      const float want = std::exp(x[i]);
      if (std::memcmp(&want, &y[i], sizeof want) != 0) return false;
    }
  }
  return true;
}

// Whether each vector build agrees with the C library, probed at the first call for it.
constinit veq::OnceSlot<bool> g_avx2_agrees;
constinit veq::OnceSlot<bool> g_avx512_agrees;

}  // namespace

SimdLevel exact_exp_level(const Hardware& hardware) {
  const SimdLevel level = hardware.layers();
  switch (level) {
    case SimdLevel::Avx512:
      return g_avx512_agrees.get([] { return agrees_with_libm(exact_exp_avx512); }) ? level : SimdLevel::Scalar;
    case SimdLevel::Avx2Fma:
      return g_avx2_agrees.get([] { return agrees_with_libm(exact_exp_avx2); }) ? level : SimdLevel::Scalar;
    case SimdLevel::Scalar:
    case SimdLevel::Sse42: break;
  }
  return SimdLevel::Scalar;
}

bool exact_exp_level_runnable(SimdLevel level) { return Hardware::host().runs(level); }

void exact_exp_at_level(SimdLevel level, const float* x, float* y, uint64_t n) {
  if (const ExpFn f = exp_build(level)) {
    f(x, y, n);
    return;
  }
  for (uint64_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

namespace {

using InPlaceFn = void (*)(float*, uint64_t);

bool run_vectorised(InPlaceFn avx512, InPlaceFn avx2, float* d, uint64_t n, const Hardware& hardware) {
  switch (exact_exp_level(hardware)) {
    case SimdLevel::Avx512: avx512(d, n); return true;
    case SimdLevel::Avx2Fma: avx2(d, n); return true;
    case SimdLevel::Scalar:
    case SimdLevel::Sse42: break;
  }
  return false;
}

}  // namespace

bool silu_vectorised(float* d, uint64_t n, const Hardware& hardware) {
  return run_vectorised(silu_avx512, silu_avx2, d, n, hardware);
}
bool sigmoid_vectorised(float* d, uint64_t n, const Hardware& hardware) {
  return run_vectorised(sigmoid_avx512, sigmoid_avx2, d, n, hardware);
}
bool tanh_vectorised(float* d, uint64_t n, const Hardware& hardware) {
  return run_vectorised(tanh_avx512, tanh_avx2, d, n, hardware);
}

}  // namespace murel::kernels
