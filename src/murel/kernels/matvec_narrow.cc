// Dispatch of the narrow-weight products and the input quantization that every 8-bit build shares,
// so that all builds see the same integers.
#include "murel/kernels/matvec_narrow.h"

#include <cmath>

#include "murel/element_type.h"

namespace murel::kernels {

namespace {

// Quantizes float inputs to int8 in blocks of 32, lays the results out in caller-owned scratch,
// and selects the kernel matching a build. Multi-row quantization reduces to single inputs and
// then to single blocks, each block getting its own scale and offset. The selectors map a build or
// level to a function pointer, and q8_build chooses the build from the machine description.
uint64_t round_up64(uint64_t v) { return (v + 63) & ~uint64_t{63}; }

// Round to nearest, ties to even, for |v| <= 127: adding 1.5 * 2^23 leaves no fraction bits.
float round_even(float v) {
  // At this magnitude adjacent floats are 1 apart, so the addition itself rounds: 2.5 becomes 2
  // and 3.5 becomes 4. It relies on the default rounding mode and on the compiler not simplifying
  // the expression.
  constexpr float kMagic = 12582912.0f;
  return (v + kMagic) - kMagic;
}

}  // namespace

// Three areas, each padded to 64 bytes: values, scales, offsets. For k = 40 there are 2 blocks,
// giving 64 + 64 + 64 = 192 bytes. q8_input_in must split the scratch the same way.
uint64_t q8_input_bytes(uint64_t k) {
  const uint64_t blocks = q8_blocks(k);
  return round_up64(blocks * kQ8Block) + round_up64(blocks * 4) + round_up64(blocks * 4);
}

uint64_t conv_q8_scratch_bytes(uint64_t k, uint64_t /*m*/) {
  // Two sets of sixteen positions (the AVX-512 VNNI build's; the AVX-VNNI build's two sets of eight
  // take half): per block their 8 quads and scales.
  return 2 * q8_blocks(k) * (kQ8Block * kQ8Columns + 64);
}

uint64_t conv_q8_weight_sum_count(uint64_t k, uint64_t m) { return q8_blocks(k) * q8_groups(m) * kQ8Columns; }

// Offsetting a position by 128 adds 128 times the weight sum to its dot product; these terms
// cancel that. Weights summing to 10 in a block store -1280.
void conv_q8_weight_sums(const uint8_t* tiles, uint64_t k, uint64_t m, int32_t* sums) noexcept {
  const uint64_t blocks = q8_blocks(k), m_pad = q8_groups(m) * kQ8Columns;
  for (uint64_t g = 0; g < m_pad / kQ8Columns; ++g)
    for (uint64_t bl = 0; bl < blocks; ++bl) {
      // Tiles run group by group with the blocks inside, whereas sums run block by block with the
      // outputs inside.
      const uint8_t* tile = tiles + (g * blocks + bl) * kQ8TileBytes;
      for (uint64_t r = 0; r < kQ8Columns; ++r) {
        int32_t sum = 0;
        // Each output keeps four consecutive weights in every 64-byte stretch of the tile: q = 1,
        // r = 2, j = 3 reads byte 64 + 8 + 3 = 75.
        for (uint64_t q = 0; q < kQ8Block / 4; ++q)
          for (uint64_t j = 0; j < 4; ++j) sum += static_cast<int8_t>(tile[q * 64 + r * 4 + j]);
        sums[bl * m_pad + g * kQ8Columns + r] = -128 * sum;
      }
    }
}

// The returned pointers are views into scratch, which must outlive them.
Q8Input q8_input_in(void* scratch, uint64_t k) {
  const uint64_t blocks = q8_blocks(k);
  auto* base = static_cast<uint8_t*>(scratch);
  const uint64_t q_bytes = round_up64(blocks * kQ8Block);
  return {reinterpret_cast<int8_t*>(base), reinterpret_cast<float*>(base + q_bytes),
          reinterpret_cast<int32_t*>(base + q_bytes + round_up64(blocks * 4))};
}

void quantize_q8_block(const float* x, uint64_t count, const Q8Input& out, uint64_t b) noexcept {
  float amax = 0.0f;
  bool finite = true;
  for (uint64_t j = 0; j < count; ++j) {
    const float a = std::fabs(x[j]);
    // False for both infinity and NaN, since a comparison with NaN fails.
    finite = finite && a <= 3.4028235e38f;
    amax = a > amax ? a : amax;
  }
  // A zero factor turns a tiny or all-zero block into zeros. Otherwise the peak maps to 127: with
  // peak 2.0 the factor is 63.5, and 0.5 becomes 31.75, rounded to 32.
  const float inv = finite && amax >= kQ8SmallestBlockPeak ? 127.0f / amax : 0.0f;
  int32_t sum = 0;
  int8_t* q = out.q + b * kQ8Block;
  for (uint64_t j = 0; j < kQ8Block; ++j) {
    // The finite test is needed besides the zero factor, because infinity times zero is NaN and
    // has no int8 conversion. Positions past count are never read from x.
    const float v = j < count && finite ? round_even(x[j] * inv) : 0.0f;
    // Keeps the range symmetric, so -128 never occurs.
    const float c = v > 127.0f ? 127.0f : v < -127.0f ? -127.0f : v;
    q[j] = static_cast<int8_t>(c);
    sum += q[j];
  }
  // A non-finite input keeps its block's outputs non-finite, as a float32 product would.
  out.scale[b] = finite ? amax / 127.0f : NAN;
  // At most 128 * 32 * 127 = 520192 in magnitude, well inside int32.
  out.offset[b] = 128 * sum;
}

// The last block may be partial: k = 70 gives counts 32, 32 and 6. With k = 0 nothing is written.
void quantize_q8_input(const float* x, uint64_t k, const Q8Input& out) noexcept {
  for (uint64_t b = 0; b * kQ8Block < k; ++b) {
    const uint64_t first = b * kQ8Block;
    quantize_q8_block(x + first, k - first < kQ8Block ? k - first : kQ8Block, out, b);
  }
}

// The stride applies to x only; the output rows are packed by whole blocks.
void quantize_q8_rows(const float* x, uint64_t rows, uint64_t k, uint64_t stride, const Q8Input& out) noexcept {
  for (uint64_t r = 0; r < rows; ++r) quantize_q8_input(x + r * stride, k, q8_input_row(out, k, r));
}

Q8Input q8_input_row(const Q8Input& rows, uint64_t k, uint64_t r) {
  const uint64_t first = r * q8_blocks(k);
  return {rows.q + first * kQ8Block, rows.scale + first, rows.offset + first};
}

void matvec_q8_groups_portable(const uint8_t* tiles, uint64_t groups, uint64_t k, uint64_t n, const Q8Input& x,
                               float* y) noexcept {
  // Bytes of one group's tiles, counting padded blocks and column groups, hence the step from one
  // group's matrix to the next.
  const uint64_t one = q8_blocks(k) * q8_groups(n) * kQ8TileBytes;
  for (uint64_t g = 0; g < groups; ++g) matvec_q8_portable(tiles + g * one, k, n, q8_input_row(x, k, g), y + g * n);
}

QuantizeQ8Columns quantize_q8_columns(Q8Build build) {
  switch (build) {
    case Q8Build::Portable:
    case Q8Build::Sse42: return quantize_q8_columns_portable;
    case Q8Build::Avx2:
    case Q8Build::AvxVnni: return quantize_q8_columns_avx2;
    case Q8Build::Avx512:
    case Q8Build::Avx512Vnni: return quantize_q8_columns_avx512;
  }
  return quantize_q8_columns_portable;
}

// Callers must test for null; those builds use quantize_q8_columns and a float32 product instead.
ConvQ8 conv_q8(Q8Build build) {
  switch (build) {
    case Q8Build::AvxVnni: return conv_q8_avx_vnni;
    case Q8Build::Avx512Vnni: return conv_q8_avx512_vnni;
    case Q8Build::Portable:
    case Q8Build::Sse42:
    case Q8Build::Avx2:
    case Q8Build::Avx512: break;
  }
  return nullptr;
}

MatvecBf16 matvec_bf16(SimdLevel level) {
  switch (level) {
    case SimdLevel::Scalar: return matvec_bf16_portable;
    case SimdLevel::Sse42: return matvec_bf16_sse42;
    case SimdLevel::Avx2Fma: return matvec_bf16_avx2;
    case SimdLevel::Avx512: return matvec_bf16_avx512;
  }
  return matvec_bf16_portable;
}

MatvecQ8 matvec_q8(Q8Build build) {
  // Entries follow the Q8Build enumerator order, as the build is the index and is not range
  // checked. A new build needs an entry here and in the groups table below.
  constexpr MatvecQ8 kTable[kQ8BuildCount] = {matvec_q8_portable, matvec_q8_sse42,    matvec_q8_avx2,
                                              matvec_q8_avx512,   matvec_q8_avx_vnni, matvec_q8_avx512_vnni};
  return kTable[static_cast<int>(build)];
}

MatvecQ8Groups matvec_q8_groups(Q8Build build) {
  constexpr MatvecQ8Groups kTable[kQ8BuildCount] = {matvec_q8_groups_portable, matvec_q8_groups_sse42,
                                                    matvec_q8_groups_avx2,     matvec_q8_groups_avx512,
                                                    matvec_q8_groups_avx_vnni, matvec_q8_groups_avx512_vnni};
  return kTable[static_cast<int>(build)];
}

QuantizeQ8Rows quantize_q8_rows(Q8Build build) {
  switch (build) {
    case Q8Build::Portable:
    // The name is overloaded; the return type selects the quantizer rather than this selector.
    case Q8Build::Sse42: return quantize_q8_rows;
    case Q8Build::Avx2:
    case Q8Build::AvxVnni: return quantize_q8_rows_avx2;
    case Q8Build::Avx512:
    case Q8Build::Avx512Vnni: return quantize_q8_rows_avx512;
  }
  return quantize_q8_rows;
}

QuantizeQ8 quantize_q8(Q8Build build) {
  switch (build) {
    case Q8Build::Portable:
    case Q8Build::Sse42: return quantize_q8_input;
    case Q8Build::Avx2:
    case Q8Build::AvxVnni: return quantize_q8_input_avx2;
    case Q8Build::Avx512:
    case Q8Build::Avx512Vnni: return quantize_q8_input_avx512;
  }
  return quantize_q8_input;
}

// A dot-product extension takes precedence over the layer level, which is consulted only when
// int8_dot reports None.
Q8Build q8_build(const Hardware& hw) {
  switch (hw.int8_dot()) {
    case Hardware::Int8Dot::Avx512Vnni: return Q8Build::Avx512Vnni;
    case Hardware::Int8Dot::AvxVnni: return Q8Build::AvxVnni;
    case Hardware::Int8Dot::None: break;
  }
  switch (hw.layers()) {
    case SimdLevel::Scalar: return Q8Build::Portable;
    case SimdLevel::Sse42: return Q8Build::Sse42;
    case SimdLevel::Avx2Fma: return Q8Build::Avx2;
    case SimdLevel::Avx512: return Q8Build::Avx512;
  }
  return Q8Build::Portable;
}

// Tests any given build, not just the one q8_build would pick; a value outside the enumerators
// reports false.
bool runs(const Hardware& hw, Q8Build build) {
  switch (build) {
    case Q8Build::Portable: return true;
    case Q8Build::Sse42: return hw.runs(SimdLevel::Sse42);
    case Q8Build::Avx2: return hw.runs(SimdLevel::Avx2Fma);
    case Q8Build::Avx512: return hw.runs(SimdLevel::Avx512);
    case Q8Build::AvxVnni: return hw.runs(Hardware::Int8Dot::AvxVnni);
    case Q8Build::Avx512Vnni: return hw.runs(Hardware::Int8Dot::Avx512Vnni);
  }
  return false;
}

}  // namespace murel::kernels
