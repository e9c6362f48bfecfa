// Per-hop forward time of a FastEnhancer of about 3.3 M multiply-adds per hop, one thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "murel/arena.h"
#include "murel/custom_layers/fast_enhancer/fast_enhancer.h"
#include "veqmodel/container.h"
#include "veqmodel/network_records.h"

namespace {

// Multiply-adds of one hop: convolutions, linear layers, GRU products and the complex filter;
// norms, activations and copies excluded.
double macs_per_hop(const murel::FastEnhancerConfig& c) {
  // Bins per frame, then positions left after the strided input convolution. With an fft_size of
  // 512 and a stride of 4, half is 256 and width is 64.
  const double half = static_cast<double>(c.fft_size / 2), width = half / static_cast<double>(c.input_stride);
  const double C = c.channels, H = c.rnn_former_channels, Q = c.rnn_former_bins, M = c.freq_hidden_size;
  const double frames = c.encoder_lookahead + 1.0, K = c.filter_order;
  double m = C * width * frames * 2.0 * c.input_kernel;
  for (uint64_t i = 0; i < c.encoder_layers; ++i) {
    // Only the first lookahead_layers layers have a kernel that spans several frames. With three
    // layers, one lookahead layer and a lookahead of 2, kt runs 3, 1, 1.
    const double kt = i < c.lookahead_layers ? c.encoder_lookahead + 1.0 : 1.0;
    m += C * width * frames * C * c.encoder_kernel * kt;
  }
  m += 2.0 * (C * width * Q + H * Q * C);
  m += c.rnn_former_blocks * (8.0 * Q * H * H + 2.0 * H * Q * M);
  m += c.decoder_layers * (2.0 * C * C * width + C * C * c.decoder_kernel * width);
  m += 2.0 * C * C * width + 2.0 * K * c.input_stride * C * c.input_kernel * width;
  // A complex product takes four real multiplications, here for K filter taps on each of the half
  // bins.
  m += 4.0 * half * K;
  return m;
}

// Builds the network from a freshly generated model file and times forward() alone; writing,
// decoding and setup happen before the loop.
void BM_FastEnhancerHop(benchmark::State& state) {
  const std::string path = std::string("/tmp/bench_fast_enhancer_") + std::to_string(getpid()) + ".veqmodel";
  const std::string cmd = std::string("python3 ") + VEQ_SOURCE_DIR + "/bench/make_fast_enhancer_model.py " + path;
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("could not write the benchmark model");
    return;
  }
  std::ifstream f(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The contents are already in raw, so the file goes before the checks below, and their early
  // returns leave nothing behind in /tmp.
  std::remove(path.c_str());
  auto bytes = murel::AlignedBlock::allocate(raw.size(), 1);
  if (!bytes.ok()) {
    state.SkipWithError("could not allocate the model buffer");
    return;
  }
  std::memcpy(bytes->data(), raw.data(), raw.size());
  auto section = veqmodel::decode_model_container(bytes->data(), raw.size());
  if (!section.ok()) {
    state.SkipWithError("model did not decode");
    return;
  }
  const auto* rec = section->network.get<veqmodel::ModelNetwork::FastEnhancer>();
  // A null record means that the file decoded but holds a different network.
  if (rec == nullptr) {
    state.SkipWithError("model is not a FastEnhancer");
    return;
  }
  auto net = murel::FastEnhancer::create(rec->config, rec->params);
  if (!net.ok()) {
    state.SkipWithError(net.error().message());
    return;
  }
  auto arena = murel::Arena::create(section->bump_arena_size, section->stack_arena_size, section->heap_arena_size);
  if (!arena.ok()) {
    state.SkipWithError(arena.error().message());
    return;
  }
  // The window holds K frames of F bins in two parts, matching the {1, 2, F, K} shape passed to
  // forward().
  const uint64_t F = net->bins(), K = net->filter_order();
  std::vector<float> window(2 * F * K);
  std::mt19937 rng(1);
  std::normal_distribution<float> d;
  for (auto& x : window) x = d(rng);
  // The same window is fed on each pass, so hops differ only in what the network and arena carry
  // over.
  for (auto _ : state) {
    auto out = net->forward(**arena, murel::Tensor::borrowed(window.data(), {1, 2, F, K}));
    if (!out.ok()) {
      state.SkipWithError(out.error().message());
      return;
    }
    benchmark::DoNotOptimize(out->data()[0]);
  }
  const double macs = macs_per_hop(rec->config);
  state.counters["MMAC/hop"] = macs * 1e-6;
  // kIsRate divides by the elapsed seconds and kInvert flips the result, which leaves microseconds
  // per hop. For 1000 hops in 0.5 s: 0.001 / 0.5 = 0.002, inverted 500.
  state.counters["hop_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Throughput from the counted work: 3.3 million multiply-adds over 1000 hops in 0.5 s give 6.6
  // GMAC/s.
  state.counters["GMAC/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * macs * 1e-9,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FastEnhancerHop)->Unit(benchmark::kMicrosecond);

}  // namespace
