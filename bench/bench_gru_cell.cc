// GRU cell update per level: one time step of a 256-unit GRU.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <vector>

#include "murel/hardware.h"
#include "murel/kernels/gru_cell.h"

namespace {

using murel::SimdLevel;


// Arguments: level, hidden size, rows.
void BM_GruCellUpdate(benchmark::State& state) {
  // The benchmark argument is cast straight to the enum, so the level numbers registered below
  // must be valid SimdLevel values.
  const auto level = static_cast<SimdLevel>(state.range(0));
  // Checked before the table lookup, so a kernel this CPU cannot execute is skipped, not called.
  if (!murel::Hardware::host().runs(level)) {
    state.SkipWithError("level not supported by this CPU");
    return;
  }
  const uint64_t hidden = state.range(1), rows = state.range(2);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  // gx and gh hold three blocks of hidden values per row: 2 * 3 * 256 = 1536 floats for two rows.
  std::vector<float> gx(rows * 3 * hidden), gh(gx.size()), bih(3 * hidden), bhh(3 * hidden), h(rows * hidden);
  for (auto* v : {&gx, &gh, &bih, &bhh, &h}) {
    for (float& x : *v) x = u(rng);
  }
  const std::optional<murel::GruBias> bias = murel::GruBias{bih, bhh};
  const murel::GruCellUpdateFn update = murel::gru_cell_table(level).update;
  for (auto _ : state) {
    murel::Status s = update(gx, gh, bias, h, hidden);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(h.data());
    benchmark::ClobberMemory();
  }
  // One item is one hidden unit of one row, so two rows count 512 per iteration.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(rows * hidden));
}

BENCHMARK(BM_GruCellUpdate)
    ->ArgNames({"level", "hidden", "rows"})
    ->ArgsProduct({{0, 1, 3, 2}, {256}, {1, 2}});

}  // namespace
