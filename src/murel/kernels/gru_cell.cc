// Checked entry points and the level table of the GRU cell update. Built for the baseline
// instruction set: the checks and the error values never run inside a wider build.
#include "murel/kernels/gru_cell.h"

#include <cinttypes>

#include "murel/checked.h"
#include "murel/kernels/gru_cell_kernels.h"

namespace murel {
namespace {

using kernels::GruCellPlan;
using RowsKernel = void (*)(const GruCellPlan&);

// Validates one GRU step, then hands it to a row kernel as raw pointers. Each public update
// function binds one level's kernel and goes through the same checks here, so sizes and errors are
// settled before h changes. The table groups each update with the scalar forms of its own build.
// Callers that have already checked their buffers can fetch the bare row kernel instead.
Status run_gru_cell(std::span<const float> gx, std::span<const float> gh, const std::optional<GruBias>& bias,
                    std::span<float> h, uint64_t hidden_size, RowsKernel kernel) {
  // Must precede the divisions below, which would otherwise divide by zero.
  if (hidden_size == 0) return Error::make(ErrorKind::Invalid, "chunk size must be non-zero");
  // A row longer than 64 bits fits no buffer.
  uint64_t gates;
  // On overflow no whole row can exist, so the result matches an empty batch: Ok, with h
  // unchanged.
  if (!checked_mul(hidden_size, 3, &gates)) return Status::Ok();
  // Whole rows only, and the shortest buffer decides. With hidden size 4, gates is 12: 30 gx
  // values give 2 rows, 24 gh values give 2, and 7 h values give 1, so one row runs and h[4..6]
  // stay as they were.
  uint64_t rows = gx.size() / gates;
  if (gh.size() / gates < rows) rows = gh.size() / gates;
  if (h.size() / hidden_size < rows) rows = h.size() / hidden_size;
  // Returns before the bias check, so a short bias is no error when there is nothing to update.
  if (rows == 0) return Status::Ok();
  // Every chunk reads the biases at its units, so a short bias is refused before any row changes.
  if (bias && (bias->ih.size() < gates || bias->hh.size() < gates)) {
    return Error::make(ErrorKind::SliceRange,
                       "index out of range: GRU biases hold %zu (ih) and %zu (hh) values, hidden size %" PRIu64
                       " needs %" PRIu64 " each",
                       bias->ih.size(), bias->hh.size(), hidden_size, gates);
  }
  // The plan borrows the spans' memory for the duration of the call. A bias that passed the check
  // holds at least 3 values, so its pointers are non-null and the kernel can take a null bias_ih
  // to mean no biases.
  const GruCellPlan plan{gx.data(),
                         gh.data(),
                         bias ? bias->ih.data() : nullptr,
                         bias ? bias->hh.data() : nullptr,
                         h.data(),
                         rows,
                         hidden_size};
  kernel(plan);
  return Status::Ok();
}

}  // namespace

Status gru_cell_update_portable(std::span<const float> gx, std::span<const float> gh,
                                const std::optional<GruBias>& bias, std::span<float> h, uint64_t hidden_size) {
  return run_gru_cell(gx, gh, bias, h, hidden_size, kernels::gru_cell_rows_portable);
}
Status gru_cell_update_sse42(std::span<const float> gx, std::span<const float> gh,
                             const std::optional<GruBias>& bias, std::span<float> h, uint64_t hidden_size) {
  return run_gru_cell(gx, gh, bias, h, hidden_size, kernels::gru_cell_rows_sse42);
}
Status gru_cell_update_avx2(std::span<const float> gx, std::span<const float> gh,
                            const std::optional<GruBias>& bias, std::span<float> h, uint64_t hidden_size) {
  return run_gru_cell(gx, gh, bias, h, hidden_size, kernels::gru_cell_rows_avx2);
}
Status gru_cell_update_avx512(std::span<const float> gx, std::span<const float> gh,
                              const std::optional<GruBias>& bias, std::span<float> h, uint64_t hidden_size) {
  return run_gru_cell(gx, gh, bias, h, hidden_size, kernels::gru_cell_rows_avx512);
}

namespace {
// Indexed by the SimdLevel value: 0 Scalar, 1 Sse42, 2 Avx512, 3 Avx2Fma.
constexpr GruCellTable kGruCellTables[4] = {
    {gru_cell_update_portable, kernels::gru_fast_exp_portable, kernels::gru_fast_sigmoid_portable,
     kernels::gru_fast_tanh_portable},
    {gru_cell_update_sse42, kernels::gru_fast_exp_sse42, kernels::gru_fast_sigmoid_sse42,
     kernels::gru_fast_tanh_sse42},
    {gru_cell_update_avx512, kernels::gru_fast_exp_avx512, kernels::gru_fast_sigmoid_avx512,
     kernels::gru_fast_tanh_avx512},
    {gru_cell_update_avx2, kernels::gru_fast_exp_avx2, kernels::gru_fast_sigmoid_avx2,
     kernels::gru_fast_tanh_avx2},
};
}  // namespace

// The level is used as an index without a range check, so the table order must follow the enum
// values, where Avx512 comes before Avx2Fma. The reference is to static storage and stays valid.
const GruCellTable& gru_cell_table(SimdLevel level) { return kGruCellTables[static_cast<uint8_t>(level)]; }

namespace kernels {
// Bypasses run_gru_cell: the caller must itself meet the conditions stated at GruCellPlan.
GruCellRows gru_cell_rows(SimdLevel level) {
  // Indexed like kGruCellTables.
  constexpr GruCellRows kRows[4] = {gru_cell_rows_portable, gru_cell_rows_sse42, gru_cell_rows_avx512,
                                    gru_cell_rows_avx2};
  return kRows[static_cast<uint8_t>(level)];
}
}  // namespace kernels

// Tied to the portable build whatever the machine, so these results do not vary with the selected
// level as fused arithmetic can.
float fast_exp(float x) { return kernels::gru_fast_exp_portable(x); }
float fast_sigmoid(float a) { return kernels::gru_fast_sigmoid_portable(a); }
float fast_tanh(float a) { return kernels::gru_fast_tanh_portable(a); }

}  // namespace murel
