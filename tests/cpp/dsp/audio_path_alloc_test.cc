// The audio path must not touch the process heap: this executable replaces malloc and friends
// with counting forwarders to glibc, then runs analysis, synthesis, ring traffic and triple-buffer
// publications between two readings of the counter.
#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <cstddef>
#include <vector>

#include "dsp/fft/real_fft.h"
#include "dsp/ring/block_adapter.h"
#include "dsp/ring/frame_ring.h"
#include "dsp/ring/local_ring.h"
#include "dsp/stft/stft.h"
#include "dsp/vad/vad_post_processor.h"
#include "telemetry/triple_buffer.h"

// Sanitizer runtimes own malloc; there the counter stays off and the test skips.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEQ_COUNT_MALLOC 0
#else
#define VEQ_COUNT_MALLOC 1
#endif

namespace {
std::atomic<long> g_allocations{0};
}

#if VEQ_COUNT_MALLOC
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}


extern "C" {
void* malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t c, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(c, n);
}
void* realloc(void* p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t a, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(a, n);
}
void* memalign(size_t a, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(a, n);
  if (p == nullptr) return 12;
  *out = p;
  return 0;
}
void free(void* p) { __libc_free(p); }
}
#endif

namespace {

using cf = std::complex<float>;

TEST(AudioPath, AllocatesNothingOnceConfigured) {
  if (!VEQ_COUNT_MALLOC) GTEST_SKIP() << "malloc counting is off in sanitizer builds";
  struct Rate {
    uint32_t device;
  };
  const Rate rates[] = {{8000}, {8650}, {16000}, {22050}, {44100}, {48000}, {192000}};
  for (const Rate& rate : rates) {
    auto st = dsp::Stft::create(dsp::StftParams{320, 320, 160, false}, rate.device, 16000);
    ASSERT_TRUE(st.ok());
    dsp::BlockAdapter adapter;
    ASSERT_TRUE(adapter.configure(512, st->hop_size(), false).ok());
    auto out_ring = dsp::LocalRing::with_latency(512 + adapter.latency(), adapter.latency());
    ASSERT_TRUE(out_ring.ok());
    auto frames = dsp::FrameRing<cf>::create(4 * st->spectrum_size());
    ASSERT_TRUE(frames.ok());
    auto stats = telemetry::TripleBuffer<std::array<double, 16>>::create({});
    ASSERT_TRUE(stats.ok());
    dsp::VadPostProcessor vad;
    vad.configure(rate.device, st->hop_size());
    std::vector<float> block(512, 0.25f), out(512);
    std::vector<cf> spec(st->spectrum_size());
    std::span<float> work(adapter.work().data(), adapter.model_block());

    const long before = g_allocations.load();
    for (int call = 0; call < 20; ++call) {
      adapter.input_ring()->push(block);
      while (adapter.input_ring()->len() >= adapter.model_block()) {
        adapter.input_ring()->pop(work);
        ASSERT_TRUE(st->analyze(work, spec).ok());
        vad.pick_up(0.5f, 0.05f, 0.5f, dsp::VadPostProcessor::Detector::Model);
        vad.decide(std::abs(spec[3]));
        frames->writer.append_and_publish(spec);
        ASSERT_TRUE(st->synthesize(spec, work).ok());
        out_ring->push(work);
      }
      out_ring->pop(out);
      stats->writer.publish_merged({}, [](const auto& a, const auto&) { return a; });
      (void)stats->reader.take_new();
      (void)frames->reader->read_newest();
    }
    st->reset();
    out_ring->clear();
    frames->writer.clear();
    EXPECT_EQ(g_allocations.load() - before, 0) << "device rate " << rate.device;
  }
}

TEST(AudioPath, CounterSeesAllocations) {
  if (!VEQ_COUNT_MALLOC) GTEST_SKIP() << "malloc counting is off in sanitizer builds";
  const long before = g_allocations.load();
  auto plan = dsp::RealFft::create(441);
  ASSERT_TRUE(plan.ok());
  EXPECT_GT(g_allocations.load() - before, 0);
}

}  // namespace
