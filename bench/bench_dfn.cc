// Per-hop forward time of a DeepFilterNet shaped like the published 48 kHz model, one thread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "hop_timing.h"
#include "murel/arena.h"
#include "murel/custom_layers/dfn/deep_filter_net.h"
#include "murel/custom_layers/dfn3/deep_filter_net3.h"
#include "veqmodel/container.h"
#include "veqmodel/network_records.h"

namespace {

// Multiply-adds of one hop for this configuration, counted layer by layer (convolutions, grouped
// linear layers and GRU matrix products; element-wise work excluded).
constexpr double kMacsPerHop = 3.35e6;

// A decoded model file: the records borrow the bytes, which stay alongside.
struct LoadedModel {
  std::optional<murel::AlignedBlock> bytes;
  std::optional<veqmodel::ModelSection> section;
};

// Reads and decodes the model at path; false (the benchmark skipped with the reason) when it does not.
bool load_model(benchmark::State& state, const std::string& path, LoadedModel& m) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto bytes = murel::AlignedBlock::allocate(raw.size(), 1);
  if (raw.empty() || !bytes.ok()) {
    state.SkipWithError("could not read the model");
    return false;
  }
  m.bytes = std::move(bytes).value();
  std::memcpy(m.bytes->data(), raw.data(), raw.size());
  auto section = veqmodel::decode_model_container(static_cast<const uint8_t*>(m.bytes->data()), raw.size());
  if (!section.ok()) {
    state.SkipWithError("model did not decode");
    return false;
  }
  m.section = std::move(section).value();
  return true;
}

// One hop of the network built from rec per iteration, over one random window, in the arenas the
// model file reserves; the counter hop_us is the time per hop.
template <class Net, class Records>
void time_hops(benchmark::State& state, const veqmodel::ModelSection& section, const Records* rec) {
  if (rec == nullptr) {
    state.SkipWithError("the model holds another network");
    return;
  }
  auto net = Net::create(rec->config, rec->params);
  if (!net.ok()) {
    state.SkipWithError(net.error().message());
    return;
  }
  auto arena = murel::Arena::create(section.bump_arena_size, section.stack_arena_size, section.heap_arena_size);
  const uint64_t F = net->bins(), W = net->window_frames();
  std::vector<float> window(2 * F * W);
  std::mt19937 rng(1);
  std::normal_distribution<float> d;
  for (auto& x : window) x = d(rng);
  time_forward_hops(state, *net, **arena, window);
}

void BM_DeepFilterNet48kHop(benchmark::State& state) {
  const std::string path = std::string("/tmp/bench_dfn48k_") + std::to_string(getpid()) + ".veqmodel";
  const std::string cmd = std::string("python3 ") + VEQ_SOURCE_DIR + "/bench/make_dfn48k_model.py " + path;
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("could not write the benchmark model");
    return;
  }
  LoadedModel m;
  const bool loaded = load_model(state, path, m);
  std::remove(path.c_str());
  if (!loaded) return;
  time_hops<murel::DeepFilterNet>(state, *m.section, m.section->network.get<veqmodel::ModelNetwork::Dfn>());
  state.counters["GMAC/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMacsPerHop * 1e-9,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeepFilterNet48kHop)->Unit(benchmark::kMicrosecond);

// The shipped 48 kHz DeepFilterNet3 model (published weights, with the VAD head).
void BM_DeepFilterNet3ShippedHop(benchmark::State& state) {
  LoadedModel m;
  if (!load_model(state, std::string(VEQ_SOURCE_DIR) + "/models/deepfilternet3-48k.veqmodel", m)) return;
  time_hops<murel::DeepFilterNet3>(state, *m.section, m.section->network.get<veqmodel::ModelNetwork::Dfn3>());
}
BENCHMARK(BM_DeepFilterNet3ShippedHop)->Unit(benchmark::kMicrosecond);

}  // namespace
