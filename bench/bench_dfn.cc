// Per-hop forward time of a DeepFilterNet shaped like the published 48 kHz model, one thread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "murel/arena.h"
#include "murel/custom_layers/dfn/deep_filter_net.h"
#include "murel/custom_layers/dfn3/deep_filter_net3.h"
#include "veqmodel/container.h"

namespace {

// Multiply-adds of one hop for this configuration, counted layer by layer (convolutions, grouped
// linear layers and GRU matrix products; element-wise work excluded).
constexpr double kMacsPerHop = 3.35e6;

void BM_DeepFilterNet48kHop(benchmark::State& state) {
  const std::string path = std::string("/tmp/bench_dfn48k_") + std::to_string(getpid()) + ".veqmodel";
  const std::string cmd = std::string("python3 ") + VEQ_SOURCE_DIR + "/bench/make_dfn48k_model.py " + path;
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("could not write the benchmark model");
    return;
  }
  std::ifstream f(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  auto bytes = murel::AlignedBlock::allocate(raw.size(), 1);
  std::memcpy(bytes->data(), raw.data(), raw.size());
  auto section = veqmodel::decode_model_container(bytes->data(), raw.size());
  if (!section.ok()) {
    state.SkipWithError("model did not decode");
    return;
  }
  const auto* rec = section->network.get<veqmodel::ModelNetwork::Dfn>();
  auto net = murel::DeepFilterNet::create(rec->config, rec->params);
  if (!net.ok()) {
    state.SkipWithError(net.error().message());
    return;
  }
  auto arena = murel::Arena::create(section->bump_arena_size, section->stack_arena_size, section->heap_arena_size);
  const uint64_t F = net->bins(), W = net->window_frames();
  std::vector<float> window(2 * F * W);
  std::mt19937 rng(1);
  std::normal_distribution<float> d;
  for (auto& x : window) x = d(rng);
  for (auto _ : state) {
    auto out = net->forward(**arena, murel::Tensor::borrowed(window.data(), {1, 2, F, W}));
    if (!out.ok()) {
      state.SkipWithError(out.error().message());
      return;
    }
    benchmark::DoNotOptimize(out->spectrum.data()[0]);
  }
  state.counters["hop_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["GMAC/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMacsPerHop * 1e-9,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeepFilterNet48kHop)->Unit(benchmark::kMicrosecond);

// The shipped 48 kHz DeepFilterNet3 model (published weights), one hop per iteration.
void BM_DeepFilterNet3ShippedHop(benchmark::State& state) {
  const std::string path = std::string(VEQ_SOURCE_DIR) + "/models/deepfilternet3-48k.veqmodel";
  std::ifstream f(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (raw.empty()) {
    state.SkipWithError("could not read the shipped model");
    return;
  }
  auto bytes = murel::AlignedBlock::allocate(raw.size(), 1);
  std::memcpy(bytes->data(), raw.data(), raw.size());
  auto section = veqmodel::decode_model_container(bytes->data(), raw.size());
  if (!section.ok()) {
    state.SkipWithError("model did not decode");
    return;
  }
  const auto* rec = section->network.get<veqmodel::ModelNetwork::Dfn3>();
  if (rec == nullptr) {
    state.SkipWithError("not a DeepFilterNet3 model");
    return;
  }
  auto net = murel::DeepFilterNet3::create(rec->config, rec->params);
  if (!net.ok()) {
    state.SkipWithError(net.error().message());
    return;
  }
  auto arena = murel::Arena::create(section->bump_arena_size, section->stack_arena_size, section->heap_arena_size);
  const uint64_t F = net->bins(), W = net->window_frames();
  std::vector<float> window(2 * F * W);
  std::mt19937 rng(1);
  std::normal_distribution<float> d;
  for (auto& x : window) x = d(rng);
  for (auto _ : state) {
    auto out = net->forward(**arena, murel::Tensor::borrowed(window.data(), {1, 2, F, W}));
    if (!out.ok()) {
      state.SkipWithError(out.error().message());
      return;
    }
    benchmark::DoNotOptimize(out->spectrum.data()[0]);
  }
  state.counters["hop_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeepFilterNet3ShippedHop)->Unit(benchmark::kMicrosecond);

}  // namespace
