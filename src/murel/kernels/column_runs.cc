// The column runs of a matrix, and the build that matches each matrix-product level. Built for the
// baseline instruction set.
#include "murel/kernels/column_runs.h"

#include <cinttypes>
#include <limits>

#include "murel/ops.h"

namespace murel {

namespace kernels {

ColumnRunsFn column_runs_for(SimdLevel sgemm) {
  // The AVX2 and AVX-512 products fuse every multiply-add; the portable one rounds the product.
  return sgemm == SimdLevel::Avx2Fma || sgemm == SimdLevel::Avx512 ? column_runs_avx2 : column_runs_portable;
}

}  // namespace kernels

Result<ColumnRuns> ColumnRuns::create(const Tensor& m) {
  if (m.ndim() != 2 || !m.is_f32() || (m.dim(1) > 1 && m.strides()[1] != 1)) {
    return Error::make(ErrorKind::Invalid, "column runs take a 2-D f32 matrix of contiguous columns");
  }
  MUREL_TRY(check_span(m, "column runs matrix"));
  const uint64_t K = m.dim(0), N = m.dim(1), rs = m.strides()[0];
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (K > kMax || N > kMax) {
    return Error::make(ErrorKind::CapacityOverflow, "column runs of a [%" PRIu64 ", %" PRIu64 "] matrix", K, N);
  }
  const float* w = m.data();
  uint64_t total = 0;
  for (uint64_t n = 0; n < N; ++n) {
    uint64_t first = K, last = 0;
    for (uint64_t k = 0; k < K; ++k)
      if (w[k * rs + n] != 0.0f) {
        if (first == K) first = k;
        last = k;
      }
    total += first == K ? 0 : last - first + 1;
  }
  if (total > kMax) return Error::make(ErrorKind::CapacityOverflow, "column runs of %" PRIu64 " values", total);
  ColumnRuns r;
  MUREL_ASSIGN(r.block_, AlignedBlock::allocate(3 * N + total, sizeof(uint32_t)));
  auto* start = reinterpret_cast<uint32_t*>(r.block_.data());
  uint32_t* count = start + N;
  uint32_t* offset = count + N;
  float* values = reinterpret_cast<float*>(offset + N);
  uint64_t at = 0;
  for (uint64_t n = 0; n < N; ++n) {
    uint64_t first = K, last = 0;
    for (uint64_t k = 0; k < K; ++k)
      if (w[k * rs + n] != 0.0f) {
        if (first == K) first = k;
        last = k;
      }
    const uint64_t len = first == K ? 0 : last - first + 1;
    start[n] = static_cast<uint32_t>(first == K ? 0 : first);
    count[n] = static_cast<uint32_t>(len);
    offset[n] = static_cast<uint32_t>(at);
    for (uint64_t i = 0; i < len; ++i) values[at + i] = w[(first + i) * rs + n];
    at += len;
  }
  r.plan_ = kernels::ColumnRunsPlan{start, count, offset, values, N};
  r.rows_ = K;
  return r;
}

}  // namespace murel
