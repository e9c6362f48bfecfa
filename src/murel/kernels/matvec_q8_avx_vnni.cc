// 8-bit block row-times-matrix, AVX-VNNI build: eight columns per register; the weights offset by 128 (unsigned)
// times the signed input in one instruction per 32 bytes, the input's offset taken off per block.
#include <cmath>

#include "murel/kernels/matvec_narrow_impl.h"

namespace murel::kernels {
namespace {

struct Vnni {
  static __m256i dot(__m256i acc, __m256i w, __m256i xb) {
    return _mm256_dpbusd_avx_epi32(acc, _mm256_xor_si256(w, _mm256_set1_epi8(static_cast<char>(0x80))), xb);
  }
};
using Build = Q8Build<Ymm, Vnni, true>;

}  // namespace

void matvec_q8_avx_vnni(const uint8_t* tiles, uint64_t k, uint64_t n, const Q8Input& x, float* y) noexcept {
  matvec_q8_impl<Build>(tiles, k, n, x, y);
}

void matvec_q8_groups_avx_vnni(const uint8_t* tiles, uint64_t groups, uint64_t k, uint64_t n, const Q8Input& x,
                               float* y) noexcept {
  matvec_q8_groups_impl<Build>(tiles, groups, k, n, x, y);
}

}  // namespace murel::kernels

namespace murel::kernels {
namespace {

// The quantized positions of one set of 8: block b's 8 quads (8 positions x 4 k each, offset by 128
// to unsigned) at q + b * 256, its 8 scales at scale + b * 8.
struct ConvQ8Positions {
  const uint8_t* q;
  const float* scale;
  float* c;  // the set's first output column
  uint64_t count;
  __m256i lanes;  // all ones in the lanes of the set's positions
};

inline void store_positions(float* p, const ConvQ8Positions& x, __m256 v) {
  if (x.count == 8) {
    _mm256_storeu_ps(p, v);
  } else {
    _mm256_maskstore_ps(p, x.lanes, v);
  }
}

// conv_q8_outputs' operations on eight positions a register.
struct Conv {
  using I = __m256i;
  using F = __m256;
  using Positions = ConvQ8Positions;
  static constexpr uint64_t kLanes = 8;
  static F zero_f() { return _mm256_setzero_ps(); }
  static I broadcast(int32_t v) { return _mm256_set1_epi32(v); }
  static I load_quads(const uint8_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  static F load_scales(const float* p) { return _mm256_load_ps(p); }
  static I dot(I acc, I x, I w) { return _mm256_dpbusd_avx_epi32(acc, x, w); }
  static F set1(float v) { return _mm256_set1_ps(v); }
  static F scale_add(F acc, I dot, F s, F ws) {
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), _mm256_mul_ps(s, ws), acc);
  }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F max0(F v) { return _mm256_max_ps(v, _mm256_setzero_ps()); }
  static void store(float* p, const Positions& x, F v) { store_positions(p, x, v); }
};

// Positions p0 .. p0 + count - 1 (count at most 8) of b [k, n], quantized per block of 32 rows as
// the AVX-512 VNNI kernel quantizes its sixteen.
void quantize_positions(const float* b, uint64_t k, uint64_t n, uint64_t p0, const ConvQ8Positions& set,
                        uint64_t blocks, uint8_t* xq, float* xs) {
  const __m256i magnitude = _mm256_set1_epi32(0x7FFFFFFF);
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  // Byte 4p + j of each 128-bit lane from byte 4j + p: rows side by side per position.
  const __m256i by_position =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
  const bool whole = set.count == 8;
  for (uint64_t bl = 0; bl < blocks; ++bl) {
    // The block's 32 rows for these positions (zeros past k), their peaks taken on the bits of
    // |x| as quantize_q8_blocks does: a non-finite value sorts above every finite one.
    __m256 v[kQ8Block];
    __m256i peak_bits = _mm256_setzero_si256();
    for (uint64_t j = 0; j < kQ8Block; ++j) {
      const uint64_t row = bl * kQ8Block + j;
      const float* src = b + row * n + p0;
      v[j] = row >= k ? _mm256_setzero_ps() : whole ? _mm256_loadu_ps(src) : _mm256_maskload_ps(src, set.lanes);
      peak_bits = _mm256_max_epi32(peak_bits, _mm256_and_si256(_mm256_castps_si256(v[j]), magnitude));
    }
    const __m256 finite = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(0x7F800000), peak_bits));
    const __m256 peak = _mm256_castsi256_ps(peak_bits);
    const __m256 big = _mm256_and_ps(finite, _mm256_cmp_ps(peak, _mm256_set1_ps(kQ8SmallestBlockPeak), _CMP_GE_OQ));
    const __m256 inv = _mm256_and_ps(big, _mm256_div_ps(_mm256_set1_ps(127.0f), peak));
    // A non-finite block's outputs stay non-finite, as a float32 product's would.
    _mm256_store_ps(xs + bl * 8,
                    _mm256_blendv_ps(_mm256_set1_ps(NAN), _mm256_div_ps(peak, _mm256_set1_ps(127.0f)), finite));
    uint8_t* dst = xq + bl * kQ8Block * 8;
    for (uint64_t q = 0; q < kQ8Block / 4; ++q) {
      __m256i r[4];
      for (int j = 0; j < 4; ++j) {
        r[j] = _mm256_and_si256(_mm256_castps_si256(finite), _mm256_cvtps_epi32(_mm256_mul_ps(v[4 * q + j], inv)));
      }
      // Per 128-bit lane (four positions) the two saturating packs leave rows 4q .. 4q + 3 one after
      // another; the shuffle puts each position's four values side by side.
      const __m256i rows = _mm256_packs_epi16(_mm256_packs_epi32(r[0], r[1]), _mm256_packs_epi32(r[2], r[3]));
      const __m256i xb = _mm256_shuffle_epi8(rows, by_position);
      _mm256_store_si256(reinterpret_cast<__m256i*>(dst + q * 32), _mm256_xor_si256(xb, flip));
    }
  }
}

}  // namespace

void conv_q8_avx_vnni(const uint8_t* tiles, const int32_t* sums, uint64_t k, uint64_t m, uint64_t n, const float* b,
                      float* c, void* scratch, const float* bias, const float* norm, bool relu) noexcept {
  const uint64_t blocks = q8_blocks(k), m_pad = q8_groups(m) * kQ8Columns;
  // Two sets of positions, each blocks x (8 quads of 32 bytes, then 8 scales): within
  // conv_q8_scratch_bytes, which counts the AVX-512 kernel's sets of 16.
  auto* sets = static_cast<uint8_t*>(scratch);
  const uint64_t set_bytes = blocks * (kQ8Block * 8 + 32);
  ConvQ8Positions x[2];
  uint64_t p0 = 0;
  while (p0 < n) {
    // Sets of 8 positions, two at a time where there are more than 8 left.
    const int count = n - p0 > 8 ? 2 : 1;
    for (int g = 0; g < count; ++g, p0 += 8) {
      const uint64_t left = n - p0 < 8 ? n - p0 : 8;
      uint8_t* q = sets + g * set_bytes;
      auto* scale = reinterpret_cast<float*>(q + blocks * kQ8Block * 8);
      const __m256i lanes =
          _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(left)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
      x[g] = {q, scale, c + p0, left, lanes};
      quantize_positions(b, k, n, p0, x[g], blocks, q, scale);
    }
    if (count == 2) {
      conv_q8_all_outputs<Conv, 2>(tiles, blocks, m, x, sums, m_pad, n, bias, norm, relu);
    } else {
      conv_q8_all_outputs<Conv, 1>(tiles, blocks, m, x, sums, m_pad, n, bias, norm, relu);
    }
  }
}

}  // namespace murel::kernels
