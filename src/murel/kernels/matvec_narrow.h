// Row-times-matrix products over weights narrower than float32 (murel/element_type.h): one row of
// float32 inputs against a bf16 or 8-bit block matrix [k, n], n float32 outputs. One build per
// instruction-set level, picked once from the machine description and handed to every call.
#pragma once

#include <cstdint>

#include "murel/hardware.h"

namespace murel::kernels {

// y[0..n) = x[0..k) . W, W a row-major bf16 [k, n]; y is overwritten, never read.
using MatvecBf16 = void (*)(const uint16_t* w, uint64_t k, uint64_t n, const float* x, float* y) noexcept;

// An input row quantized for the 8-bit products, per block of 32 values: the int8 values (k padded
// with zeros to whole blocks), the block's scale, and 128 x the sum of its values (what an
// unsigned-by-signed dot product over the weights offset by 128 adds).
struct Q8Input {
  int8_t* q;
  float* scale;
  int32_t* offset;
};
// Scratch bytes for an input of k values, and the input laid out in that scratch (64-byte aligned).
uint64_t q8_input_bytes(uint64_t k);
Q8Input q8_input_in(void* scratch, uint64_t k);
// Each block's scale is its largest magnitude / 127, values rounded to nearest (ties to even); a
// block holding a non-finite value gets a NaN scale, and a block whose largest magnitude is below
// kQ8SmallestBlockPeak is taken as zeros (127 / peak would overflow float32 near the subnormals).
// Every build gives the same integers and scales.
inline constexpr float kQ8SmallestBlockPeak = 1e-30f;
using QuantizeQ8 = void (*)(const float* x, uint64_t k, const Q8Input& out) noexcept;
void quantize_q8_input(const float* x, uint64_t k, const Q8Input& out) noexcept;
// `rows` inputs of k values, row r at x + r * stride, each quantized as above into its own run of
// q8_blocks(k) blocks: row r's first block is block r * q8_blocks(k) of `out`. One call quantizes
// the inputs of a grouped layer's groups.
using QuantizeQ8Rows = void (*)(const float* x, uint64_t rows, uint64_t k, uint64_t stride, const Q8Input& out) noexcept;
void quantize_q8_rows(const float* x, uint64_t rows, uint64_t k, uint64_t stride, const Q8Input& out) noexcept;
// The input of row r's blocks within `rows` (q8_blocks(k) blocks per row).
Q8Input q8_input_row(const Q8Input& rows, uint64_t k, uint64_t r);
// Block b of the input, count (at most 32) values from x; the rest of the block zero.
void quantize_q8_block(const float* x, uint64_t count, const Q8Input& out, uint64_t b) noexcept;

// y[0..n) = x . W, W the 8-bit block tiles of a [k, n] matrix and x its input quantized; y is
// overwritten, never read.
using MatvecQ8 = void (*)(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept;
// `groups` such products side by side (a grouped layer): group g's tiles follow group g - 1's
// (q8 matrix bytes of [k, n] each), its input is row g of x as quantize_q8_rows lays it out, and
// its n outputs go to y + g * n. Each output is the one MatvecQ8 gives, bit for bit.
using MatvecQ8Groups = void (*)(const uint8_t* tiles, uint64_t groups, uint64_t k, uint64_t n, const Q8Input& x,
                                float* y) noexcept;

// c [m, n] = W^T b for the 8-bit block tiles of a [k, m] matrix W and a row-major float32 b [k, n]
// (a convolution's column matrix, positions along its rows): each position quantized per block of
// 32 along k exactly as quantize_q8_input quantizes it, each output the sum matvec_q8 forms (exact
// block dot products, times the two scales, summed over blocks in float32). Then per row i of c:
// + bias[i] (bias not null), * norm[2i] + norm[2i + 1] (norm not null), a clamp at zero (relu).
// Sixteen positions share each register (eight in the AVX-VNNI build), the weights broadcast four
// at a time, so no operand is transposed. The positions go in offset by 128 (unsigned): sums holds
// what that adds to each block's dot product, negated, where the block's sums start
// (conv_q8_weight_sums of the weight: a layer's, made once with it). Both builds sum the same
// values in the same order. scratch holds conv_q8_scratch_bytes(k, m), 64-byte aligned (enough
// for either build).
using ConvQ8 = void (*)(const uint8_t* tiles, const int32_t* sums, uint64_t k, uint64_t m, uint64_t n, const float* b,
                        float* c, void* scratch, const float* bias, const float* norm, bool relu) noexcept;
uint64_t conv_q8_scratch_bytes(uint64_t k, uint64_t m);
// -128 x the sum of each output's int8 weights in each block: sums[b * m_pad + o], m_pad = m rounded
// up to whole column groups (conv_q8_weight_sum_count(k, m) values).
uint64_t conv_q8_weight_sum_count(uint64_t k, uint64_t m);
void conv_q8_weight_sums(const uint8_t* tiles, uint64_t k, uint64_t m, int32_t* sums) noexcept;
// b [k, n] as the 8-bit products take it, into out [k, n]: each column (a position) quantized per
// block of 32 rows as quantize_q8_input quantizes an input, and multiplied back by its scale (a block
// holding a non-finite value becomes NaN). The products of the builds without a conv_q8 kernel
// then run in float32 on the dequantized weights and sum the same values.
using QuantizeQ8Columns = void (*)(const float* b, uint64_t k, uint64_t n, float* out) noexcept;
void quantize_q8_columns_portable(const float* b, uint64_t k, uint64_t n, float* out) noexcept;
void quantize_q8_columns_avx2(const float* b, uint64_t k, uint64_t n, float* out) noexcept;
void quantize_q8_columns_avx512(const float* b, uint64_t k, uint64_t n, float* out) noexcept;
void conv_q8_avx512_vnni(const uint8_t* tiles, const int32_t* sums, uint64_t k, uint64_t m, uint64_t n, const float* b,
                         float* c, void* scratch, const float* bias, const float* norm, bool relu) noexcept;
void conv_q8_avx_vnni(const uint8_t* tiles, const int32_t* sums, uint64_t k, uint64_t m, uint64_t n, const float* b,
                      float* c, void* scratch, const float* bias, const float* norm, bool relu) noexcept;

// The 8-bit products' builds: one per level, and the two integer dot-product extensions.
enum class Q8Build : uint8_t { Portable, Sse42, Avx2, Avx512, AvxVnni, Avx512Vnni };
inline constexpr int kQ8BuildCount = 6;

MatvecBf16 matvec_bf16(SimdLevel level);
MatvecQ8 matvec_q8(Q8Build build);
MatvecQ8Groups matvec_q8_groups(Q8Build build);
QuantizeQ8 quantize_q8(Q8Build build);
QuantizeQ8Rows quantize_q8_rows(Q8Build build);
QuantizeQ8Columns quantize_q8_columns(Q8Build build);
// The build's direct convolution product: the two integer dot-product builds have one, the others
// none (null).
ConvQ8 conv_q8(Q8Build build);
// The build the machine's layers use.
Q8Build q8_build(const Hardware& hw);
// Whether the machine runs that build.
bool runs(const Hardware& hw, Q8Build build);

// The builds, for the tables and the tests.
void matvec_bf16_portable(const uint16_t* w, uint64_t k, uint64_t n, const float* x, float* y) noexcept;
void matvec_bf16_sse42(const uint16_t* w, uint64_t k, uint64_t n, const float* x, float* y) noexcept;
void matvec_bf16_avx2(const uint16_t* w, uint64_t k, uint64_t n, const float* x, float* y) noexcept;
void matvec_bf16_avx512(const uint16_t* w, uint64_t k, uint64_t n, const float* x, float* y) noexcept;
void matvec_q8_portable(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept;
void matvec_q8_sse42(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept;
void matvec_q8_avx2(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept;
void matvec_q8_avx512(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept;
void matvec_q8_avx_vnni(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept;
void matvec_q8_avx512_vnni(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept;
void matvec_q8_groups_portable(const uint8_t* tiles, uint64_t groups, uint64_t k, uint64_t n, const Q8Input& x,
                               float* y) noexcept;
void matvec_q8_groups_sse42(const uint8_t* tiles, uint64_t groups, uint64_t k, uint64_t n, const Q8Input& x,
                            float* y) noexcept;
void matvec_q8_groups_avx2(const uint8_t* tiles, uint64_t groups, uint64_t k, uint64_t n, const Q8Input& x,
                           float* y) noexcept;
void matvec_q8_groups_avx512(const uint8_t* tiles, uint64_t groups, uint64_t k, uint64_t n, const Q8Input& x,
                             float* y) noexcept;
void matvec_q8_groups_avx_vnni(const uint8_t* tiles, uint64_t groups, uint64_t k, uint64_t n, const Q8Input& x,
                               float* y) noexcept;
void matvec_q8_groups_avx512_vnni(const uint8_t* tiles, uint64_t groups, uint64_t k, uint64_t n, const Q8Input& x,
                                  float* y) noexcept;
void quantize_q8_input_avx2(const float* x, uint64_t k, const Q8Input& out) noexcept;
void quantize_q8_input_avx512(const float* x, uint64_t k, const Q8Input& out) noexcept;
void quantize_q8_rows_avx2(const float* x, uint64_t rows, uint64_t k, uint64_t stride, const Q8Input& out) noexcept;
void quantize_q8_rows_avx512(const float* x, uint64_t rows, uint64_t k, uint64_t stride, const Q8Input& out) noexcept;

}  // namespace murel::kernels
