// 8-bit block row-times-matrix, AVX-512 VNNI build: sixteen columns per register; the weights offset by 128
// (unsigned) times the signed input in one instruction per 64 bytes, the input's offset taken off per block.
#include <cmath>

#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {
namespace {

struct Vnni {
  static __m512i dot(__m512i acc, __m512i w, __m512i xb) {
    return _mm512_dpbusd_epi32(acc, _mm512_xor_si512(w, _mm512_set1_epi8(static_cast<char>(0x80))), xb);
  }
};
using Build = Q8Build<Zmm, Vnni, true>;

}  // namespace

void matvec_q8_avx512_vnni(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept {
  matvec_q8_impl<Build>(tiles, k, n, x, y);
}

void matvec_q8_groups_avx512_vnni(const uint8_t* tiles, uint64_t groups, uint64_t k, uint64_t n, const Q8Input& x,
                                  float* y) noexcept {
  matvec_q8_groups_impl<Build>(tiles, groups, k, n, x, y);
}

}  // namespace murel::kernels

namespace murel::kernels {
namespace {

// The quantized positions of one set of 16: block b's 8 quads (16 positions x 4 k each, offset by
// 128 to unsigned) at q + b * 512, its 16 scales at scale + b * 16.
struct ConvQ8Positions {
  const uint8_t* q;
  const float* scale;
  float* c;  // the set's first output column
  __mmask16 lanes;
};

// conv_q8_outputs' operations on sixteen positions a register.
struct Conv {
  using I = __m512i;
  using F = __m512;
  using Positions = ConvQ8Positions;
  static constexpr uint64_t kLanes = 16;
  static F zero_f() { return _mm512_setzero_ps(); }
  static I broadcast(int32_t v) { return _mm512_set1_epi32(v); }
  static I load_quads(const uint8_t* p) { return _mm512_load_si512(p); }
  static F load_scales(const float* p) { return _mm512_load_ps(p); }
  static I dot(I acc, I x, I w) { return _mm512_dpbusd_epi32(acc, x, w); }
  static F set1(float v) { return _mm512_set1_ps(v); }
  static F scale_add(F acc, I dot, F s, F ws) {
    return _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_mul_ps(s, ws), acc);
  }
  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F max0(F v) { return _mm512_max_ps(v, _mm512_setzero_ps()); }
  static void store(float* p, const Positions& x, F v) { _mm512_mask_storeu_ps(p, x.lanes, v); }
};

// Positions p0 .. p0 + 15 (those in `lanes`) of b [k, n], quantized per block of 32 rows.
void quantize_positions(const float* b, uint64_t k, uint64_t n, uint64_t p0, __mmask16 lanes, uint64_t blocks,
                        uint8_t* xq, float* xs) {
  const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  // Byte 4p + j of each 128-bit lane from byte 4j + p: rows side by side per position.
  const __m512i by_position = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
  for (uint64_t bl = 0; bl < blocks; ++bl) {
    // The block's 32 rows for these positions (zeros past k), their peaks taken on the bits of
    // |x| as quantize_q8_blocks does: a non-finite value sorts above every finite one.
    __m512 v[kQ8Block];
    __m512i peak_bits = _mm512_setzero_si512();
    for (uint64_t j = 0; j < kQ8Block; ++j) {
      const uint64_t row = bl * kQ8Block + j;
      v[j] = row < k ? _mm512_maskz_loadu_ps(lanes, b + row * n + p0) : _mm512_setzero_ps();
      peak_bits = _mm512_max_epi32(peak_bits, _mm512_and_si512(_mm512_castps_si512(v[j]), magnitude));
    }
    const __mmask16 finite = _mm512_cmple_epi32_mask(peak_bits, _mm512_set1_epi32(0x7F7FFFFF));
    const __m512 peak = _mm512_castsi512_ps(peak_bits);
    const __mmask16 big = _mm512_mask_cmp_ps_mask(finite, peak, _mm512_set1_ps(kQ8SmallestBlockPeak), _CMP_GE_OQ);
    const __m512 inv = _mm512_maskz_div_ps(big, _mm512_set1_ps(127.0f), peak);
    // A non-finite block's outputs stay non-finite, as a float32 product's would.
    _mm512_store_ps(xs + bl * kQ8Columns, _mm512_mask_blend_ps(finite, _mm512_set1_ps(NAN),
                                                                _mm512_div_ps(peak, _mm512_set1_ps(127.0f))));
    uint8_t* dst = xq + bl * kQ8Block * kQ8Columns;
    for (uint64_t q = 0; q < kQ8Block / 4; ++q) {
      __m512i r[4];
      for (int j = 0; j < 4; ++j) r[j] = _mm512_maskz_cvtps_epi32(finite, _mm512_mul_ps(v[4 * q + j], inv));
      // Two saturating packs leave, in each 128-bit lane, the lane's four positions' bytes row by
      // row (rows 4q .. 4q + 3, the same saturation as one narrowing to int8); one byte shuffle
      // within the lane puts position p's four values side by side, one 32-bit lane per position.
      const __m512i rows = _mm512_packs_epi16(_mm512_packs_epi32(r[0], r[1]), _mm512_packs_epi32(r[2], r[3]));
      const __m512i x = _mm512_shuffle_epi8(rows, by_position);
      _mm512_store_si512(dst + q * 64, _mm512_xor_si512(x, flip));
    }
  }
}

}  // namespace

void conv_q8_avx512_vnni(const uint8_t* tiles, const int32_t* sums, uint64_t k, uint64_t m, uint64_t n, const float* b,
                         float* c, void* scratch, const float* bias, const float* norm, bool relu) noexcept {
  const uint64_t blocks = q8_blocks(k), m_pad = q8_groups(m) * kQ8Columns;
  // Two sets of positions, each blocks x (8 quads of 64 bytes, then 16 scales).
  auto* sets = static_cast<uint8_t*>(scratch);
  const uint64_t set_bytes = blocks * (kQ8Block * kQ8Columns + 64);
  // The input goes in offset by 128 (unsigned); -128 x each output's block weight sum takes it off.
  const int32_t* comp = sums;
  ConvQ8Positions x[2];
  uint64_t p0 = 0;
  while (p0 < n) {
    // Sets of 16 positions, two at a time where there are more than 16 left.
    const int count = n - p0 > 16 ? 2 : 1;
    for (int g = 0; g < count; ++g, p0 += 16) {
      const uint64_t left = n - p0 < 16 ? n - p0 : 16;
      const auto lanes = static_cast<__mmask16>(left == 16 ? 0xFFFF : (1u << left) - 1);
      uint8_t* q = sets + g * set_bytes;
      auto* scale = reinterpret_cast<float*>(q + blocks * kQ8Block * kQ8Columns);
      quantize_positions(b, k, n, p0, lanes, blocks, q, scale);
      x[g] = {q, scale, c + p0, lanes};
    }
    if (count == 2) {
      conv_q8_all_outputs<Conv, 2>(tiles, blocks, m, x, comp, m_pad, n, bias, norm, relu);
    } else {
      conv_q8_all_outputs<Conv, 1>(tiles, blocks, m, x, comp, m_pad, n, bias, norm, relu);
    }
  }
}

}  // namespace murel::kernels
