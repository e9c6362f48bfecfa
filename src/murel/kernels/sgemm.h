// Single-precision matrix product with general strides: C = A x B.
#pragma once

#include <cstddef>
#include <cstdint>

#include "murel/simd.h"

namespace murel::kernels {

// A is m x k, B is k x n, C is m x n. Element (i, j) of X lives at x[i * rsx + j * csx]; strides are in
// elements and may be negative. C is overwritten: its previous contents are never read, so it may hold
// anything (NaN included). C must not overlap A or B. An empty k writes zeros.
//
// Real-time safe: no allocation, no lock, runs on the calling thread. Packing buffers live on the
// stack, kSgemmMaxStackBytes at most.
void sgemm(uint64_t m, uint64_t k, uint64_t n, const float* a, int64_t rsa, int64_t csa, const float* b,
           int64_t rsb, int64_t csb, float* c, int64_t rsc, int64_t csc);

// The same product computed by the build for `level` (Scalar and Sse42 share the portable build).
// Lets tests and benchmarks run every build; the caller must check sgemm_level_runnable first.
void sgemm_at_level(SimdLevel level, uint64_t m, uint64_t k, uint64_t n, const float* a, int64_t rsa,
                    int64_t csa, const float* b, int64_t rsb, int64_t csb, float* c, int64_t rsc,
                    int64_t csc);

// Whether this processor and OS can run the build for `level`. The AVX-512 build needs only
// AVX-512 F/BW/DQ/VL, so it may run where simd_level() reports Avx2Fma.
bool sgemm_level_runnable(SimdLevel level);

// The build sgemm() uses on this machine.
SimdLevel sgemm_selected_level();

inline constexpr size_t kSgemmMaxStackBytes = 168 * 1024;

}  // namespace murel::kernels
