// The column runs of a matrix, and the build that matches each matrix-product level. Built for the
// baseline instruction set.
#include "murel/kernels/column_runs.h"

#include <cinttypes>
#include <limits>

#include "murel/ops.h"

namespace murel {

namespace kernels {

// Packs a mostly-zero matrix into per-column runs and picks the kernel that sums them.
// ColumnRuns::create scans the columns once to size a single block and again to fill it, eight
// columns to a group, and leaves a plan of pointers into that block. ColumnRuns::run then passes
// the plan to the build chosen here from the arena's matrix-product level.
ColumnRunsFn column_runs_for(SimdLevel sgemm) {
  // The AVX2 and AVX-512 products fuse every multiply-add; the portable one rounds the product.
  return sgemm == SimdLevel::Avx2Fma || sgemm == SimdLevel::Avx512 ? column_runs_avx2 : column_runs_portable;
}

}  // namespace kernels

Result<ColumnRuns> ColumnRuns::create(const Tensor& m) {
  // A matrix of at most one column passes with any column stride, since only column index 0 is
  // ever read.
  if (m.ndim() != 2 || !m.is_f32() || (m.dim(1) > 1 && m.strides()[1] != 1)) {
    return Error::make(ErrorKind::Invalid, "column runs take a 2-D f32 matrix of contiguous columns");
  }
  MUREL_TRY(check_span(m, "column runs matrix"));
  const uint64_t K = m.dim(0), N = m.dim(1), rs = m.strides()[0];
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  constexpr uint64_t L = kernels::kColumnRunLanes;
  if (K > kMax || N > kMax) {
    return Error::make(ErrorKind::CapacityOverflow, "column runs of a [%" PRIu64 ", %" PRIu64 "] matrix", K, N);
  }
  const float* w = m.data();
  // Column n's run: rows first .. last, from its first to its last non-zero value.
  auto run_of = [&](uint64_t n, uint64_t* first) {
    uint64_t f = K, last = 0;
    for (uint64_t k = 0; k < K; ++k)
      if (w[k * rs + n] != 0.0f) {
        // f stays at K until a non-zero value is seen, so an all-zero column gives length 0. With
        // K = 5 and values 0, 2, 0, 3, 0 the run starts at row 1 and has length 3.
        if (f == K) f = k;
        last = k;
      }
    *first = f == K ? 0 : f;
    return f == K ? uint64_t{0} : last - f + 1;
  };
  const uint64_t groups = (N + L - 1) / L;
  uint64_t total_steps = 0;
  for (uint64_t g = 0; g < groups; ++g) {
    uint64_t longest = 0, first;
    for (uint64_t n = g * L; n < N && n < (g + 1) * L; ++n) {
      const uint64_t len = run_of(n, &first);
      longest = len > longest ? len : longest;
    }
    total_steps += longest;
  }
  // Keeps the 2 * L words per step, and so each steps entry, within 32 bits.
  if (total_steps > kMax / (2 * L)) {
    return Error::make(ErrorKind::CapacityOverflow, "column runs of %" PRIu64 " steps", total_steps);
  }
  ColumnRuns r;
  // Ten columns make 2 groups: 16 counts, 2 step lengths, then 8 rows and 8 values per step.
  MUREL_ASSIGN(r.block_, AlignedBlock::allocate(groups * (L + 1) + 2 * total_steps * L, sizeof(uint32_t)));
  auto* counts = reinterpret_cast<uint32_t*>(r.block_.data());
  uint32_t* steps = counts + groups * L;
  uint32_t* rows = steps + groups;
  auto* values = reinterpret_cast<float*>(rows + total_steps * L);
  uint64_t at = 0;  // steps of the groups so far
  for (uint64_t g = 0; g < groups; ++g) {
    uint64_t longest = 0;
    for (uint64_t l = 0; l < L; ++l) {
      const uint64_t n = g * L + l;
      uint64_t first = 0;
      const uint64_t len = n < N ? run_of(n, &first) : 0;
      counts[g * L + l] = static_cast<uint32_t>(len);
      longest = len > longest ? len : longest;
    }
    steps[g] = static_cast<uint32_t>(longest);
    for (uint64_t l = 0; l < L; ++l) {
      const uint64_t n = g * L + l;
      uint64_t first = 0;
      const uint64_t len = n < N ? run_of(n, &first) : 0;
      for (uint64_t s = 0; s < len; ++s) {
        rows[(at + s) * L + l] = static_cast<uint32_t>(first + s);
        values[(at + s) * L + l] = w[(first + s) * rs + n];
      }
    }
    // Advances by the longest run, not each column's own, because the kernels move a full L
    // entries per step.
    at += longest;
  }
  r.plan_ = kernels::ColumnRunsPlan{counts, steps, rows, values, N};
  r.rows_ = K;
  return r;
}

}  // namespace murel
