// The loops of the narrow-weight products, shared by every SIMD build: each build's file includes
// this header under its own compile flags with a policy of its register type and operations.
#pragma once

#include <cstring>

#include "murel/element_type.h"
#include "murel/kernels/matvec_narrow.h"

namespace murel::kernels {
namespace {

inline float bf16_to_f32(uint16_t h) {
  const uint32_t bits = uint32_t{h} << 16;
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

// P: F (float vector of kLanes), kUnroll, zero(), widen(const uint16_t*) -> F, fma(a, b, acc),
// set1(float), store(float*, F).
template <class P, int U>
void bf16_columns(const uint16_t* w, uint64_t k, uint64_t n, const float* x, float* y) {
  typename P::F acc[U];
  for (int u = 0; u < U; ++u) acc[u] = P::zero();
  for (uint64_t i = 0; i < k; ++i) {
    const typename P::F xb = P::set1(x[i]);
    const uint16_t* row = w + i * n;
    for (int u = 0; u < U; ++u) acc[u] = P::fma(P::widen(row + u * P::kLanes), xb, acc[u]);
  }
  for (int u = 0; u < U; ++u) P::store(y + u * P::kLanes, acc[u]);
}

template <class P>
void matvec_bf16_impl(const uint16_t* w, uint64_t k, uint64_t n, const float* x, float* y) noexcept {
  constexpr uint64_t kWide = P::kLanes * P::kUnroll;
  uint64_t j = 0;
  for (; j + kWide <= n; j += kWide) bf16_columns<P, P::kUnroll>(w + j, k, n, x, y + j);
  for (; j + P::kLanes <= n; j += P::kLanes) bf16_columns<P, 1>(w + j, k, n, x, y + j);
  for (; j < n; ++j) {
    float s = 0.0f;
    for (uint64_t i = 0; i < k; ++i) s += x[i] * bf16_to_f32(w[i * n + j]);
    y[j] = s;
  }
}

// P: I (int32 vector), F (float vector), kLanes (16 / kParts), kParts, kGroups (column groups per
// pass), zero_i(), zero_f(), load(const uint8_t*) -> I, broadcast(int32) -> I,
// dot(I acc, I w, I xb) -> I (adds the four products per lane of w's int8 by xb's), finish(F acc,
// I dot, int32 offset, const float* scales, float dx) -> F, store(float*, F).
template <class P, int G>
void q8_column_groups(const uint8_t* tiles, uint64_t blocks, const Q8Input& x, float* y, uint64_t count) {
  typename P::F acc[G][P::kParts];
  for (int g = 0; g < G; ++g)
    for (int p = 0; p < P::kParts; ++p) acc[g][p] = P::zero_f();
  for (uint64_t b = 0; b < blocks; ++b) {
    typename P::I dot[G][P::kParts];
    for (int g = 0; g < G; ++g)
      for (int p = 0; p < P::kParts; ++p) dot[g][p] = P::zero_i();
    const int8_t* xq = x.q + b * kQ8Block;
    for (uint64_t q = 0; q < kQ8Block / 4; ++q) {
      int32_t x4;
      std::memcpy(&x4, xq + 4 * q, 4);
      const typename P::I xb = P::broadcast(x4);
      for (int g = 0; g < G; ++g) {
        const uint8_t* quad = tiles + (g * blocks + b) * kQ8TileBytes + q * 64;
        for (int p = 0; p < P::kParts; ++p) dot[g][p] = P::dot(dot[g][p], P::load(quad + p * 64 / P::kParts), xb);
      }
    }
    for (int g = 0; g < G; ++g) {
      const auto* ws = reinterpret_cast<const float*>(tiles + (g * blocks + b) * kQ8TileBytes + kQ8TileQuants);
      for (int p = 0; p < P::kParts; ++p) {
        acc[g][p] = P::finish(acc[g][p], dot[g][p], x.offset[b], ws + p * P::kLanes, x.scale[b]);
      }
    }
  }
  for (int g = 0; g < G; ++g) {
    float* out = y + g * kQ8Columns;
    const uint64_t left = count - g * kQ8Columns;
    if (left >= kQ8Columns) {
      for (int p = 0; p < P::kParts; ++p) P::store(out + p * P::kLanes, acc[g][p]);
      continue;
    }
    alignas(64) float last[kQ8Columns];
    for (int p = 0; p < P::kParts; ++p) P::store(last + p * P::kLanes, acc[g][p]);
    for (uint64_t r = 0; r < left; ++r) out[r] = last[r];
  }
}

template <class P>
void matvec_q8_impl(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept {
  const uint64_t blocks = q8_blocks(k);
  const uint64_t groups = q8_groups(n);
  const uint64_t stride = blocks * kQ8TileBytes;
  uint64_t g = 0;
  for (; g + P::kGroups <= groups; g += P::kGroups) {
    q8_column_groups<P, P::kGroups>(tiles + g * stride, blocks, x, y + g * kQ8Columns, n - g * kQ8Columns);
  }
  for (; g < groups; ++g) q8_column_groups<P, 1>(tiles + g * stride, blocks, x, y + g * kQ8Columns, n - g * kQ8Columns);
}

}  // namespace
}  // namespace murel::kernels
