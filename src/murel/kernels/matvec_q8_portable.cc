// 8-bit block row-times-matrix, portable build: exact integer dot products per block, then the
// weight scale times the input scale.
#include "murel/element_type.h"
#include "murel/kernels/matvec_narrow.h"
#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {

// Each group of columns sums over every block before y is written, so k only sets the number of
// blocks and n may end inside a group.
void matvec_q8_portable(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept {
  const uint64_t blocks = q8_blocks(k);
  for (uint64_t g = 0; g * kQ8Columns < n; ++g) {
    float acc[kQ8Columns] = {};
    for (uint64_t b = 0; b < blocks; ++b) {
      // Tiles run block by block within a group: with 3 blocks, group 1's block 2 is tile 5.
      const uint8_t* tile = tiles + (g * blocks + b) * kQ8TileBytes;
      const auto* wq = reinterpret_cast<const int8_t*>(tile);
      const auto* ws = reinterpret_cast<const float*>(tile + kQ8TileQuants);
      const int8_t* xq = x.q + b * kQ8Block;
      int32_t dot[kQ8Columns] = {};
      for (uint64_t q = 0; q < kQ8Block / 4; ++q) {
        for (uint64_t r = 0; r < kQ8Columns; ++r) {
          // Row 4q + j of column r: q = 1, r = 2, j = 3 pairs weight byte 75 with input 7.
          for (uint64_t j = 0; j < 4; ++j) dot[r] += int32_t{wq[q * 64 + r * 4 + j]} * xq[q * 4 + j];
        }
      }
      // At most 32 x 128 x 128 = 524288, the sum converts to float exactly.
      for (uint64_t r = 0; r < kQ8Columns; ++r) acc[r] += static_cast<float>(dot[r]) * (ws[r] * x.scale[b]);
    }
    // For n = 20 the second group stores 4 columns, though its tile is read whole.
    const uint64_t count = n - g * kQ8Columns < kQ8Columns ? n - g * kQ8Columns : kQ8Columns;
    for (uint64_t r = 0; r < count; ++r) y[g * kQ8Columns + r] = acc[r];
  }
}

void quantize_q8_columns_portable(const float* b, uint64_t k, uint64_t n, float* out) noexcept {
  quantize_q8_columns_impl(b, k, n, out);
}

}  // namespace murel::kernels
