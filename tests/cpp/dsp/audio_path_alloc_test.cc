// The audio path must not touch the process heap nor wait on a lock: analysis, synthesis, ring
// traffic and triple-buffer publications run under the shared counter. The counter's own checks
// live here too.
#include <gtest/gtest.h>

#include <complex>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "dsp/fft/real_fft.h"
#include "dsp/ring/block_adapter.h"
#include "dsp/ring/frame_ring.h"
#include "dsp/ring/local_ring.h"
#include "dsp/stft/stft.h"
#include "dsp/vad/vad_post_processor.h"
#include "common/triple_buffer.h"
#include "../common/alloc_counter.h"

namespace {

using cf = std::complex<float>;

// Everything that allocates, such as the plans, rings and vectors, is built before the counted
// lambda; inside it only calls of the running audio path are made.
TEST(AudioPath, AllocatesNothingOnceConfigured) {
  if (!veq_testing::kCountingAllocations) GTEST_SKIP() << "counting is off in sanitizer builds";
  struct Rate {
    uint32_t device;
  };
  // Rates below, at and above the model's 16000 Hz give hops from 80 to 1920 samples. Against
  // 512-sample blocks, a call may therefore run several hops or none: at 192000 Hz the first hop
  // is complete only in the fourth call (2048 samples).
  const Rate rates[] = {{8000}, {8650}, {16000}, {22050}, {44100}, {48000}, {192000}};
  for (const Rate& rate : rates) {
    auto st = dsp::Stft::create(dsp::StftParams{320, 320, 160, false}, rate.device, 16000);
    ASSERT_TRUE(st.ok());
    dsp::BlockAdapter adapter;
    ASSERT_TRUE(adapter.configure(512, st->hop_size(), false).ok());
    // The ring starts with the latency in zeros, so each call can pop a full block. At 48000 Hz
    // the hop is 480 and the latency 448, giving a capacity of 960.
    auto out_ring = dsp::LocalRing::with_latency(512 + adapter.latency(), adapter.latency());
    ASSERT_TRUE(out_ring.ok());
    auto frames = dsp::FrameRing<cf>::create(4 * st->spectrum_size());
    ASSERT_TRUE(frames.ok());
    auto stats = veq::TripleBuffer<std::array<double, 16>>::create({});
    ASSERT_TRUE(stats.ok());
    dsp::VadPostProcessor vad;
    vad.configure(rate.device, st->hop_size());
    std::vector<float> block(512, 0.25f), out(512);
    std::vector<cf> spec(st->spectrum_size());
    // A view into the adapter's own buffer; the same span carries the input hop into the analysis
    // and the synthesised hop out again.
    std::span<float> work(adapter.work().data(), adapter.model_block());

    const long n = veq_testing::count_blocking_calls([&] {
      for (int call = 0; call < 20; ++call) {
        adapter.input_ring()->push(block);
        while (adapter.input_ring()->len() >= adapter.model_block()) {
          adapter.input_ring()->pop(work);
          st->analyze(work, spec);
          vad.pick_up(0.5f, 0.05f, 0.5f, dsp::VadPostProcessor::Detector::Model);
          vad.decide(std::abs(spec[3]));
          frames->writer.append_and_publish(spec);
          st->synthesize(spec, work);
          out_ring->push(work);
        }
        out_ring->pop(out);
        stats->writer.publish_merged({}, [](const auto& a, const auto&) { return a; });
        (void)stats->reader.take_new();
        (void)frames->reader->read_newest();
      }
      // Resetting and clearing stay inside the counted region, so they too must neither allocate
      // nor lock.
      st->reset();
      out_ring->clear();
      frames->writer.clear();
    });
    EXPECT_EQ(n, 0) << "device rate " << rate.device;
  }
}

// Guards the zero expected above: a counter that never counted would pass that test as well.
TEST(AudioPath, CounterSeesAllocations) {
  if (!veq_testing::kCountingAllocations) GTEST_SKIP() << "counting is off in sanitizer builds";
  const long n = veq_testing::count_blocking_calls([] {
    auto plan = dsp::RealFft::create(441);
    ASSERT_TRUE(plan.ok());
  });
  EXPECT_GT(n, 0);
}

// Each function the counter replaces is seen, called through volatile pointers so that no call
// can be elided; frees and unlocks are not counted.
TEST(AudioPath, CounterSeesEveryAllocationAndLockFunction) {
  if (!veq_testing::kCountingAllocations) GTEST_SKIP() << "counting is off in sanitizer builds";
  void* (*volatile c_malloc)(size_t) = &malloc;
  void* (*volatile c_calloc)(size_t, size_t) = &calloc;
  void* (*volatile c_realloc)(void*, size_t) = &realloc;
  void* (*volatile c_aligned)(size_t, size_t) = &aligned_alloc;
  int (*volatile c_posix)(void**, size_t, size_t) = &posix_memalign;
  // The pointer's type selects which overload of operator new is taken, here and in the next two
  // lines.
  void* (*volatile op_new)(size_t) = &::operator new;
  void* (*volatile op_new_nothrow)(size_t, const std::nothrow_t&) noexcept = &::operator new;
  void* (*volatile op_new_aligned)(size_t, std::align_val_t) = &::operator new;
  int (*volatile lock)(pthread_mutex_t*) = &pthread_mutex_lock;
  int (*volatile timedwait)(pthread_cond_t*, pthread_mutex_t*, const timespec*) = &pthread_cond_timedwait;
  const auto calls = [&](auto&& f) { return veq_testing::count_blocking_calls_of(f); };
  // Both counts are compared each time, so an allocation booked as a lock, or the reverse, fails
  // too.
  auto expect = [&](const char* what, veq_testing::BlockingCalls got, long allocations, long locks) {
    EXPECT_EQ(got.allocations, allocations) << what;
    EXPECT_EQ(got.locks, locks) << what;
  };
  expect("malloc", calls([&] { free(c_malloc(8)); }), 1, 0);
  expect("calloc", calls([&] { free(c_calloc(2, 8)); }), 1, 0);
  // With a null pointer realloc acts as malloc, so this is one fresh allocation.
  expect("realloc", calls([&] { free(c_realloc(nullptr, 8)); }), 1, 0);
  expect("aligned_alloc", calls([&] { free(c_aligned(64, 64)); }), 1, 0);
  expect("posix_memalign", calls([&] {
           void* p = nullptr;
           if (c_posix(&p, 64, 64) == 0) free(p);
         }),
         1, 0);
  expect("operator new", calls([&] { ::operator delete(op_new(8)); }), 1, 0);
  expect("nothrow operator new", calls([&] { ::operator delete(op_new_nothrow(8, std::nothrow)); }), 1, 0);
  // Memory from the aligned form has to go back through the aligned delete with the same
  // alignment.
  expect("aligned operator new",
         calls([&] { ::operator delete(op_new_aligned(8, std::align_val_t{64}), std::align_val_t{64}); }), 1, 0);
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  expect("mutex lock", calls([&] {
           lock(&m);
           pthread_mutex_unlock(&m);
         }),
         0, 1);
  // The deadline is the clock's epoch, long past, so the wait returns at once. The lock and the
  // wait count one each; the mutex being taken again inside the wait adds nothing.
  expect("condition wait", calls([&] {
           lock(&m);
           const timespec past{0, 0};
           timedwait(&cv, &m, &past);
           pthread_mutex_unlock(&m);
         }),
         0, 2);
  std::mutex sm;
  std::condition_variable scv;
  // The standard wrappers must be seen as well. wait_for goes by the steady clock, so the library
  // may end in another pthread wait than the one called above; the total is again one lock plus
  // one wait.
  expect("std::mutex and std::condition_variable", calls([&] {
           std::unique_lock<std::mutex> l(sm);
           scv.wait_for(l, std::chrono::nanoseconds(1));
         }),
         0, 2);
}

}  // namespace
