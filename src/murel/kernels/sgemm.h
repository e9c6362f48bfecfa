// Single-precision matrix product with general strides: C = A x B.
#pragma once

#include <cstddef>
#include <cstdint>

#include "murel/hardware.h"

namespace murel::kernels {

// Packing space of one product, in floats; a runner's arena holds one (Arena::sgemm_scratch).
inline constexpr size_t kSgemmScratchFloats = 40 * 1024;

// A is m x k, B is k x n, C is m x n. Element (i, j) of X lives at x[i * rsx + j * csx]; strides are in
// elements and may be negative. C is overwritten: its previous contents are never read, so it may hold
// anything (NaN included). C must not overlap A or B. An empty k writes zeros.
//
// `build` names the build that runs (Scalar and Sse42 share the portable one); the caller must know
// that the machine runs it (Hardware::runs). `scratch` holds kSgemmScratchFloats floats, 64-byte
// aligned, and is the product's packing space: nothing else may use it during the call.
//
// Real-time safe: no allocation, no lock, runs on the calling thread; the frames on the stack are
// a few KiB at most.
void sgemm(SimdLevel build, float* scratch, uint64_t m, uint64_t k, uint64_t n, const float* a, int64_t rsa,
           int64_t csa, const float* b, int64_t rsb, int64_t csb, float* c, int64_t rsc, int64_t csc);

// The same product when B's columns are contiguous (csb == 1) and k <= kSgemmManyRowsMaxDepth,
// for many rows: small row blocks that each stream B from L1, no packing, one call. Every element
// equals, bit for bit, what sgemm gives. Real-time safe like sgemm; needs no scratch.
inline constexpr uint64_t kSgemmManyRowsMaxDepth = 256;
void sgemm_many_rows(SimdLevel build, uint64_t m, uint64_t k, uint64_t n, const float* a, int64_t rsa, int64_t csa,
                     const float* b, int64_t rsb, float* c, int64_t rsc, int64_t csc);
// sgemm_many_rows with the pass a convolution block runs next folded into the stores: bias[i]
// added to every element of row i (when bias is not null), then each sum clamped at zero (when
// relu). Every element equals, bit for bit, `v = c + bias[i]; v > 0 ? v : 0` over sgemm_many_rows'.
// With norm (pairs scale, shift per row), v = v * scale + shift comes between the two, as a batch
// norm's pass would apply it.
void sgemm_many_rows_finished(SimdLevel build, uint64_t m, uint64_t k, uint64_t n, const float* a, int64_t rsa,
                              int64_t csa, const float* b, int64_t rsb, float* c, int64_t rsc, int64_t csc,
                              const float* bias, bool relu, const float* norm = nullptr);
// The same with row p of B (n contiguous values) starting at brows[p], for k <= kSgemmManyRowsMaxDepth:
// a convolution's shifted input rows read in place of a column matrix. Every element is summed as
// sgemm_many_rows_finished sums it, which for m <= 4 is also how sgemm sums it.
void sgemm_rows_finished(SimdLevel build, uint64_t m, uint64_t k, uint64_t n, const float* a, int64_t rsa,
                         int64_t csa, const float* const* brows, float* c, int64_t rsc, const float* bias,
                         bool relu, const float* norm = nullptr);
// C [m, n] = A [m, k] x B [k, n] for n <= kSgemmNarrowCols and m a multiple of 16, with A given
// transposed (at: [k, m], contiguous) and B and C contiguous, finished as sgemm_many_rows_finished
// finishes (bias, relu; no norm): every element equal, bit for bit, to what that gives on the
// AVX-512 build. AVX-512 only (Hardware::runs(SimdLevel::Avx512)); vectors run along C's rows, so
// each B value is broadcast once for 16 rows.
inline constexpr uint64_t kSgemmNarrowCols = 8;
void sgemm_narrow_finished_avx512(uint64_t m, uint64_t k, uint64_t n, const float* at, const float* b, float* c,
                                  const float* bias, bool relu);
// A grouped layer's products for one input row: for each of `groups` groups g, the k inputs at
// x + g * k times its row-major [k, n] matrix at w + g * k * n, into the n outputs at y + g * n.
// Needs n >= kSgemmGroupsMinCols. Every output equals, bit for bit, what sgemm gives for its group's
// product alone (m = 1, B rows contiguous); one call runs them all, several groups in flight.
// Real-time safe like sgemm; needs no scratch.
inline constexpr uint64_t kSgemmGroupsMinCols = 5;
void sgemm_groups(SimdLevel build, uint64_t groups, uint64_t k, uint64_t n, const float* x, const float* w, float* y);
// One row times a matrix, c [n] = a [k] x B [k, n] (B's columns contiguous, rows rsb apart; a's
// values csa apart), reading only the rows of B whose input is not zero (+0 or -0): a layer fed
// by a rectifier skips the weights of its silent inputs. Needs B checked once by
// sgemm_skips_zero_inputs; then every element equals, bit for bit, what sgemm gives (an input row
// holding a nonzero value of magnitude below 2^-51 takes sgemm's path whole). Real-time safe like
// sgemm; needs no scratch.
bool sgemm_skips_zero_inputs(const float* b, uint64_t k, uint64_t n, int64_t rsb, int64_t csb);
void sgemm_skipping_zero_inputs(SimdLevel build, uint64_t k, uint64_t n, const float* a, int64_t csa, const float* b,
                                int64_t rsb, float* c);
// sgemm with column p of A (m contiguous values) starting at acols[p]: a convolution's shifted
// input rows, laid end to end, read in place of its transposed column matrix. Every element
// equals, bit for bit, what sgemm gives for the same product with C's columns contiguous (rsc == 1)
// and m and n above kSgemmFewRows, whatever C's strides here. Real-time safe like sgemm; `scratch`
// as for sgemm.
void sgemm_a_columns(SimdLevel build, float* scratch, uint64_t m, uint64_t k, uint64_t n, const float* const* acols,
                     const float* b, int64_t rsb, int64_t csb, float* c, int64_t rsc, int64_t csc);
// True when sgemm_many_rows takes the product and beats sgemm on it: more rows and columns than
// sgemm's own streaming path takes, a depth within kSgemmManyRowsMaxDepth, at most 256 columns
// (the pointwise convolutions of the per-hop networks) and csb == 1.
bool sgemm_many_rows_suits(uint64_t m, uint64_t k, uint64_t n, int64_t csb);

}  // namespace murel::kernels
