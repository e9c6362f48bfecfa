// Load time of the shipped models: open, map, checksum and decode every record (the weights are
// checked finite on the way), the work a Model.from_file call does.
#include <benchmark/benchmark.h>

#include <string>

#include "runner/loaded_model.h"

namespace {

void BM_LoadModel(benchmark::State& state, const char* file) {
  const std::string path = std::string(VEQ_SOURCE_DIR) + "/models/" + file;
  for (auto _ : state) {
    runner::LoadResult r = runner::load_model_file(path);
    if (!r.model) {
      state.SkipWithError("the model does not load");
      return;
    }
    benchmark::DoNotOptimize(r.model.get());
  }
}

BENCHMARK_CAPTURE(BM_LoadModel, enhancement_48k, "enhancement-48k.veqmodel")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadModel, enhancement_16k, "enhancement.veqmodel")->Unit(benchmark::kMillisecond);

}  // namespace
