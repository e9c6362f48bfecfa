// N enhancement streams on N threads sharing one loaded 48 kHz model, through the C interface: the
// engine's own scaling, without the Python module's per-call costs (bench/multistream.py measures
// those too). Each thread builds its own processor before the timed loop; the loop starts together
// on every thread. Read "audio_s_per_s" against N times the one-thread figure of the same file:
// 1.0 is perfect scaling. Run on an otherwise idle machine.
//
//   build/bench/bench/bench_multistream --benchmark_min_time=5
#include <benchmark/benchmark.h>

#include <array>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "capi/veq.h"

namespace {

const std::array<std::string, 3> kModels = {"enhancement-48k", "enhancement-48k-bf16", "enhancement-48k-q8"};
constexpr uint32_t kRate = 48000;
constexpr size_t kBlock = 4800;  // 100 ms per call, as an application's audio callback might give

// One model per file for the whole run: the streams share its weights as an application's would.
VeqModel* shared_model(size_t which) {
  static std::array<VeqModel*, 3> models{};
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  if (models[which] == nullptr) {
    const std::string path = std::string(VEQ_SOURCE_DIR) + "/models/" + kModels[which] + ".veqmodel";
    if (veq_model_create_from_file(&models[which], path.c_str()) != VEQ_SUCCESS) models[which] = nullptr;
  }
  return models[which];
}

void BM_Streams(benchmark::State& state) {
  const auto which = static_cast<size_t>(state.range(0));
  VeqModel* model = shared_model(which);
  VeqProcessor* processor = nullptr;
  if (model == nullptr || veq_processor_create(&processor, model, nullptr) != VEQ_SUCCESS ||
      veq_processor_initialize(processor, kRate, kBlock, false) != VEQ_SUCCESS) {
    state.SkipWithError("no processor");
    veq_processor_destroy(processor);
    return;
  }
  // Noise at a speech-like level: the hop's work does not depend on the signal.
  std::vector<float> source(kRate);
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  std::normal_distribution<float> d(0.0f, 0.05f);
  for (float& v : source) v = d(rng);
  std::vector<float> block(kBlock);
  size_t at = 0;
  for (auto _ : state) {
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at), kBlock, block.begin());
    at = (at + kBlock) % source.size();
    if (veq_processor_process(processor, block.data(), kBlock) != VEQ_SUCCESS) {
      state.SkipWithError("process failed");
      break;
    }
  }
  state.counters["audio_s_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / kRate,
                                                       benchmark::Counter::kIsRate);
  state.SetLabel(kModels[which]);
  veq_processor_destroy(processor);
}

BENCHMARK(BM_Streams)->DenseRange(0, 2)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
