// The DeepFilterNet hop and a read-bandwidth probe behind a small C interface, so that a Python
// benchmark can time them in the same process as a peer runtime (bench/dfn_peer.py).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <immintrin.h>

#include "murel/arena.h"
#include "murel/custom_layers/dfn/deep_filter_net.h"
#include "veqmodel/container.h"
#include "veqmodel/network_records.h"

#define VEQ_BENCH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Hop {
  std::optional<murel::AlignedBlock> bytes;
  std::optional<veqmodel::ModelSection> section;
  std::optional<murel::DeepFilterNet> net;
  std::unique_ptr<murel::Arena> arena;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Loads a DeepFilterNet .veqmodel; null when it does not load.
VEQ_BENCH_EXPORT void* veq_bench_dfn_open(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (raw.empty()) return nullptr;
  auto h = std::make_unique<Hop>();
  auto bytes = murel::AlignedBlock::allocate(raw.size(), 1);
  if (!bytes.ok()) return nullptr;
  h->bytes = std::move(bytes).value();
  std::memcpy(h->bytes->data(), raw.data(), raw.size());
  auto section = veqmodel::decode_model_container(static_cast<const uint8_t*>(h->bytes->data()), raw.size());
  if (!section.ok()) return nullptr;
  h->section = std::move(section).value();
  const auto* rec = h->section->network.get<veqmodel::ModelNetwork::Dfn>();
  if (!rec) return nullptr;
  auto net = murel::DeepFilterNet::create(rec->config, rec->params);
  if (!net.ok()) {
    std::fprintf(stderr, "%s\n", net.error().message());
    return nullptr;
  }
  h->net = std::move(net).value();
  auto arena = murel::Arena::create(h->section->bump_arena_size, h->section->stack_arena_size,
                                    h->section->heap_arena_size);
  if (!arena.ok()) return nullptr;
  h->arena = std::move(arena).value();
  return h.release();
}

VEQ_BENCH_EXPORT void veq_bench_dfn_close(void* p) { delete static_cast<Hop*>(p); }

VEQ_BENCH_EXPORT uint64_t veq_bench_dfn_bins(void* p) { return static_cast<Hop*>(p)->net->bins(); }
VEQ_BENCH_EXPORT uint64_t veq_bench_dfn_window_frames(void* p) { return static_cast<Hop*>(p)->net->window_frames(); }
VEQ_BENCH_EXPORT void veq_bench_dfn_reset(void* p) { static_cast<Hop*>(p)->net->reset(); }

// One hop: window [2, F, W] in, enhanced frame [2, F] out. 0 on success.
VEQ_BENCH_EXPORT int veq_bench_dfn_hop(void* p, const float* window, float* out) {
  Hop& h = *static_cast<Hop*>(p);
  const uint64_t F = h.net->bins(), W = h.net->window_frames();
  auto r = h.net->forward(*h.arena, murel::Tensor::borrowed(const_cast<float*>(window), {1, 2, F, W}));
  if (!r.ok()) return 1;
  std::memcpy(out, r->spectrum.data(), sizeof(float) * 2 * F);
  return 0;
}

// Seconds taken by `hops` hops over the same window (the GRU states move on, as in a stream).
VEQ_BENCH_EXPORT double veq_bench_dfn_time(void* p, const float* window, int hops) {
  Hop& h = *static_cast<Hop*>(p);
  const uint64_t F = h.net->bins(), W = h.net->window_frames();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < hops; ++i) {
    auto r = h.net->forward(*h.arena, murel::Tensor::borrowed(const_cast<float*>(window), {1, 2, F, W}));
    if (!r.ok()) return -1.0;
  }
  return seconds_since(t0);
}

// Best single-core read rate in bytes per second over `reps` sweeps of a `bytes` buffer (rounded
// down to 256 bytes): one sequential stream into eight independent sums, nothing else per load.
VEQ_BENCH_EXPORT double veq_bench_read_bandwidth(uint64_t bytes, int reps) {
  const uint64_t n = bytes / 256 * 64;
  auto block = murel::AlignedBlock::allocate(n, sizeof(float));
  if (!block.ok() || n == 0) return 0.0;
  float* d = reinterpret_cast<float*>(block->data());
  for (uint64_t i = 0; i < n; ++i) d[i] = static_cast<float>(i & 255);
  double best = 0.0;
  volatile float sink = 0.0f;
  for (int r = 0; r < reps; ++r) {
    __m128 acc[8];
    for (auto& a : acc) a = _mm_setzero_ps();
    const auto t0 = std::chrono::steady_clock::now();
    // 128-bit loads are baseline x86-64; one load per 16 bytes is far more than the memory delivers.
    for (uint64_t i = 0; i < n; i += 64) {
      for (int k = 0; k < 8; ++k) acc[k] = _mm_add_ps(acc[k], _mm_load_ps(d + i + 8 * k));
      for (int k = 0; k < 8; ++k) acc[k] = _mm_add_ps(acc[k], _mm_load_ps(d + i + 8 * k + 4));
    }
    const double s = seconds_since(t0);
    for (int k = 1; k < 8; ++k) acc[0] = _mm_add_ps(acc[0], acc[k]);
    sink = sink + _mm_cvtss_f32(acc[0]);
    const double rate = static_cast<double>(n * sizeof(float)) / s;
    if (rate > best) best = rate;
  }
  return best;
}
