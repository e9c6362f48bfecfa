// Element types of weight tensors and the byte layout of each. Activations are always float32;
// only the large weight matrices of GRU, linear, grouped-linear and dense convolution layers may be
// stored narrower.
#pragma once

#include <cstdint>

#include "murel/checked.h"

namespace murel {

// The numbers are the container's element-type codes.
enum class ElementType : uint8_t {
  F32 = 0,
  // The upper half of each float32 (round to nearest even when written), row-major like float32.
  Bf16 = 1,
  // 8-bit blocks: each run of 32 weights along the reduction dimension of one output column shares
  // one float32 scale (weight = scale * int8).
  Q8 = 2,
};
inline constexpr uint64_t kElementTypeCount = 3;

const char* element_type_name(ElementType t);

// Q8 layout of one [K, N] matrix (K the reduction dimension, N the outputs): the columns are taken
// in groups of 16 and K in blocks of 32 (both padded with zeros), and each (group g, block b) is one
// 576-byte tile, tiles in order g-major: 512 bytes of int8 values, [8 quads][16 columns][4 k] (value
// (q, r, j) is W[32b + 4q + j, 16g + r]), then the 16 columns' float32 scales. One tile row thus
// feeds 16 outputs from one 64-byte load per 4 k, and every tile is 64-byte aligned.
inline constexpr uint64_t kQ8Block = 32;
inline constexpr uint64_t kQ8Columns = 16;
inline constexpr uint64_t kQ8TileQuants = kQ8Block * kQ8Columns;
inline constexpr uint64_t kQ8TileBytes = kQ8TileQuants + 4 * kQ8Columns;

inline uint64_t q8_blocks(uint64_t k) { return k / kQ8Block + (k % kQ8Block != 0); }
inline uint64_t q8_groups(uint64_t n) { return n / kQ8Columns + (n % kQ8Columns != 0); }

// Bytes of one [k, n] matrix of type t; false when the size does not fit 64 bits.
inline bool matrix_bytes(ElementType t, uint64_t k, uint64_t n, uint64_t* bytes) {
  uint64_t count = 0;
  switch (t) {
    case ElementType::F32:
      return checked_mul(k, n, &count) && checked_mul(count, 4, bytes);
    case ElementType::Bf16:
      return checked_mul(k, n, &count) && checked_mul(count, 2, bytes);
    case ElementType::Q8:
      return checked_mul(q8_blocks(k), q8_groups(n), &count) && checked_mul(count, kQ8TileBytes, bytes);
  }
  return false;
}

}  // namespace murel
