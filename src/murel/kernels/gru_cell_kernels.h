// Per-level GRU cell kernels behind the checked entry points of gru_cell.cc.
#pragma once

#include <cstdint>

#include "murel/hardware.h"

namespace murel::kernels {

// Checked by the entry point: rows whole rows lie inside gx, gh and h, hidden >= 1, and the
// biases (both null, or both set) hold 3*hidden values.
struct GruCellPlan {
  const float* gx;
  const float* gh;
  const float* bias_ih;
  const float* bias_hh;
  float* h;
  uint64_t rows;
  uint64_t hidden;
};

void gru_cell_rows_portable(const GruCellPlan& plan);
void gru_cell_rows_sse42(const GruCellPlan& plan);
void gru_cell_rows_avx2(const GruCellPlan& plan);
void gru_cell_rows_avx512(const GruCellPlan& plan);

// The row kernels of one level, for callers that checked their rows and biases when they were built.
using GruCellRows = void (*)(const GruCellPlan& plan);
GruCellRows gru_cell_rows(SimdLevel level);

float gru_fast_exp_portable(float x);
float gru_fast_sigmoid_portable(float a);
float gru_fast_tanh_portable(float a);
float gru_fast_exp_sse42(float x);
float gru_fast_sigmoid_sse42(float a);
float gru_fast_tanh_sse42(float a);
float gru_fast_exp_avx2(float x);
float gru_fast_sigmoid_avx2(float a);
float gru_fast_tanh_avx2(float a);
float gru_fast_exp_avx512(float x);
float gru_fast_sigmoid_avx512(float a);
float gru_fast_tanh_avx512(float a);

}  // namespace murel::kernels
