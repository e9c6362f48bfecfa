// The timed loop shared by the network-hop benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "murel/arena.h"
#include "murel/tensor.h"

// One forward pass of `net` per iteration over `window` (2 x bins x window frames), in `arena`; the
// counter hop_us is the time per hop.
template <class Net>
void time_forward_hops(benchmark::State& state, Net& net, murel::Arena& arena, std::vector<float>& window) {
  const uint64_t F = net.bins(), W = net.window_frames();
  for (auto _ : state) {
    auto out = net.forward(arena, murel::Tensor::borrowed(window.data(), {1, 2, F, W}));
    if (!out.ok()) {
      state.SkipWithError(out.error().message());
      return;
    }
    benchmark::DoNotOptimize(out->spectrum.data()[0]);
  }
  state.counters["hop_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
