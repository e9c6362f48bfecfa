// Shared helpers for the inference-library tests: arenas, seeded data, double-precision references.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "murel/arena.h"
#include "murel/tensor.h"

namespace murel::testing {

// ASSERT_ macros return without a value and do not compile in a function that returns one, so a
// failed creation is recorded with EXPECT_TRUE.
inline std::unique_ptr<Arena> make_arena(uint64_t bump = 1 << 20, uint64_t stack = 8 << 20, uint64_t heap = 8 << 20,
                                         const Hardware& hardware = Hardware::host()) {
  auto a = Arena::create(bump, stack, heap, hardware);
  EXPECT_TRUE(a.ok());
  return std::move(a).value();
}

// A seed repeats its values with the same standard library, but the distribution's algorithm is
// left to the library, so tests should not hard-code the numbers.
inline std::vector<float> random_vector(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Prefilling an output with NaN exposes elements that were never written, because expect_close
// rejects NaN.
inline std::vector<float> nan_vector(size_t n) {
  return std::vector<float>(n, std::numeric_limits<float>::quiet_NaN());
}

// Reads a tensor's elements in row-major order of its shape.
inline std::vector<float> to_vector(const Tensor& t) {
  std::vector<float> v;
  const uint64_t* s = t.shape4();
  const uint64_t* st = t.strides4();
  // Each index is scaled by its own stride, so views with gaps read correctly. A zero extent gives
  // an empty vector.
  for (uint64_t a = 0; a < s[0]; ++a)
    for (uint64_t b = 0; b < s[1]; ++b)
      for (uint64_t c = 0; c < s[2]; ++c)
        for (uint64_t d = 0; d < s[3]; ++d) v.push_back(t.data()[a * st[0] + b * st[1] + c * st[2] + d * st[3]]);
  return v;
}

// Relative closeness against a double reference: |got - want| <= rtol * max(1, |want|).
inline void expect_close(const std::vector<float>& got, const std::vector<double>& want, double rtol = 1e-4,
                         const char* what = "") {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_FALSE(std::isnan(got[i])) << what << " element " << i << " unwritten or NaN";
    // Below magnitude 1 the tolerance is absolute: at rtol 1e-4 a want of 0.01 allows 1e-4, and a
    // want of 50 allows 5e-3.
    ASSERT_LE(std::fabs(got[i] - want[i]), rtol * std::fmax(1.0, std::fabs(want[i])))
        << what << " element " << i << ": got " << got[i] << " want " << want[i];
  }
}

// c[M,N] = a[M,K] · b[K,N], row-major, in double.
inline std::vector<double> ref_matmul(const std::vector<float>& a, const std::vector<float>& b, size_t M, size_t K,
                                      size_t N) {
  std::vector<double> c(M * N, 0.0);
  // With k in the middle, b and c are walked along their rows, and each sum still adds its terms
  // in order of k.
  for (size_t i = 0; i < M; ++i)
    for (size_t k = 0; k < K; ++k)
      for (size_t j = 0; j < N; ++j) c[i * N + j] += double(a[i * K + k]) * double(b[k * N + j]);
  return c;
}

}  // namespace murel::testing
