// Shared between the sgemm dispatcher and its per-level builds.
#pragma once

#include <cstdint>

#include "murel/kernels/sgemm.h"

namespace murel::kernels {

struct SgemmArgs {
  uint64_t m, k, n;
  const float* a;
  int64_t rsa, csa;
  const float* b;
  int64_t rsb, csb;
  float* c;
  int64_t rsc, csc;
  float* scratch;  // kSgemmScratchFloats floats, 64-byte aligned
  // many_rows only: bias[i] added to row i (when not null), then v * norm[2i] + norm[2i + 1] (when
  // norm is not null), then every value clamped at zero (when relu), as each C element is stored.
  const float* bias = nullptr;
  const float* norm = nullptr;
  bool relu = false;
  // many_rows only: row p of B starts at brows[p] (b and rsb unused).
  const float* const* brows = nullptr;
  // packed only: column p of A (m contiguous values) starts at acols[p] (a, rsa and csa unused).
  const float* const* acols = nullptr;
};

// One build of the product. Each entry expects the problem already brought into its form by the
// dispatcher: m, n, k all non-zero; few_rows needs m <= kSgemmFewRows and B with a unit row or
// column stride; packed needs |rsc| <= |csc|.
struct SgemmBuild {
  void (*few_rows)(const SgemmArgs&);
  void (*packed)(const SgemmArgs&);
  // needs csb == 1; sums each element as packed does within one depth block (k <= 256)
  void (*many_rows)(const SgemmArgs&);
  // m groups of one input row each (sgemm_groups' product): a, b, c advance by rsa, k * rsb and rsc
  // per group; needs csb == 1 and n > kSgemmFewRows
  void (*groups)(const SgemmArgs&);
  // m == 1, csb == 1, csc == 1, B checked by sgemm_skips_zero_inputs (sgemm_skipping_zero_inputs)
  void (*skip_zeros)(const SgemmArgs&);
};

inline constexpr uint64_t kSgemmFewRows = 4;

extern const SgemmBuild kSgemmPortable;
extern const SgemmBuild kSgemmAvx2;
extern const SgemmBuild kSgemmAvx512;

}  // namespace murel::kernels
