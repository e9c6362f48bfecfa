// One-row products with a matrix whose columns are mostly zero (the ERB filterbanks: each band
// spans a run of bins), summing only each column's run of rows. One build per matrix-product
// level, so that the sums are the ones matmul_unchecked forms for the same row.
#pragma once

#include <cstdint>

#include "murel/arena.h"
#include "murel/hardware.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

namespace kernels {

// The columns in groups of kColumnRunLanes, side by side: step s of a group holds, for each of
// its columns, the row index and value of the s-th entry of that column's run (row, then
// value, kColumnRunLanes of each); a column's entries past its count are never read. Groups
// follow one another, each steps[g] steps long.
inline constexpr uint64_t kColumnRunLanes = 8;
struct ColumnRunsPlan {
  const uint32_t* counts;  // [groups][kColumnRunLanes]: entries in each column's run (0 past N)
  const uint32_t* steps;   // [groups]: the longest run of the group
  const uint32_t* rows;    // per group, steps[g] * kColumnRunLanes row indices
  const float* values;     // laid out like rows
  uint64_t columns;
};

// c[n] = sum over the run of a[row] * value, from +0.0, rows in increasing order: rounded product
// then rounded sum (portable) or fused (avx2, which the AVX-512 product matches too), as the matrix product of that build sums a row.
using ColumnRunsFn = void (*)(const ColumnRunsPlan& plan, const float* a, float* c);
void column_runs_portable(const ColumnRunsPlan& plan, const float* a, float* c);
void column_runs_avx2(const ColumnRunsPlan& plan, const float* a, float* c);

// The build whose sums match the matrix product's build `sgemm` (Hardware::sgemm()).
ColumnRunsFn column_runs_for(SimdLevel sgemm);

}  // namespace kernels

// A [K, N] f32 matrix of unit column stride, kept as its columns' runs of rows from the first to
// the last non-zero value (zeros inside a run are kept). For a row a [K] of finite values,
// run(a, c) gives c [N] bit for bit as matmul_unchecked(arena, 1, a, K, matrix, c, N) does: that
// product sums each element in one chain over the rows in order from +0.0 (one row of B with
// contiguous columns), and adding a zero product to such a chain changes nothing (the chain is
// never -0.0). An infinite or NaN value of a is counted in its columns' runs only.
class ColumnRuns {
 public:
  ColumnRuns() = default;
  ColumnRuns(ColumnRuns&&) noexcept = default;
  ColumnRuns& operator=(ColumnRuns&&) noexcept = default;

  // Refuses a matrix that is not 2-D f32 with unit column stride, or with more than 2^32 - 1 rows
  // or values. Allocates.
  static Result<ColumnRuns> create(const Tensor& matrix);

  uint64_t rows() const { return rows_; }
  uint64_t columns() const { return plan_.columns; }
  // a [rows()] -> c [columns()], with the build matching `arena`'s matrix product.
  void run(const Arena& arena, const float* a, float* c) const noexcept {
    kernels::column_runs_for(arena.hardware().sgemm())(plan_, a, c);
  }

 private:
  AlignedBlock block_;  // counts, steps, rows, values
  kernels::ColumnRunsPlan plan_{};
  uint64_t rows_ = 0;
};

}  // namespace murel
