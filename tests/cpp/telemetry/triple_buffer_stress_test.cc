// Writer and reader on two threads, checking that every value read is whole and that merged
// deltas are neither lost nor counted twice. Built into the normal suite; for ThreadSanitizer:
//   g++ -std=c++20 -O1 -g -fsanitize=thread -I src tests/cpp/telemetry/triple_buffer_stress_test.cc -lgtest -lgtest_main -pthread -o /tmp/triple_buffer_tsan && /tmp/triple_buffer_tsan
#include "common/triple_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Two copies of one counter: a torn read shows up as a mismatch.
struct Record {
  uint64_t a = 0;
  uint64_t pad[6] = {};
  uint64_t b = 0;
};

TEST(TripleBufferStress, PublishAndLatestNeverTear) {
  auto tb = veq::TripleBuffer<Record>::create(Record{});
  ASSERT_TRUE(tb.ok());
  auto w = std::move(tb.value().writer);
  auto r = std::move(tb.value().reader);
  constexpr uint64_t kCount = 200000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t i = 1; i <= kCount; ++i) {
      Record& rec = w.input();
      rec.a = i;
      rec.b = i;
      w.publish();
    }
    done.store(true);
  });
  uint64_t last = 0;
  bool ok = true;
  while (!done.load() || last < kCount) {
    if (const Record* rec = r.latest()) {
      ok = ok && rec->a == rec->b && rec->a >= last;
      last = rec->a;
    }
  }
  writer.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(last, kCount);
}

TEST(TripleBufferStress, MergedDeltasAreCountedExactlyOnce) {
  auto tb = veq::TripleBuffer<Record>::create(Record{});
  auto w = std::move(tb.value().writer);
  auto r = std::move(tb.value().reader);
  constexpr uint64_t kCount = 200000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    Record one;
    one.a = 1;
    one.b = 1;
    for (uint64_t i = 0; i < kCount; ++i) {
      w.publish_merged(one, [](const Record& x, const Record& d) {
        Record m = x;
        m.a += d.a;
        m.b += d.b;
        return m;
      });
    }
    done.store(true, std::memory_order_release);
  });
  uint64_t total = 0;
  bool ok = true;
  for (;;) {
    const bool finished = done.load(std::memory_order_acquire);
    if (const Record* rec = r.take_new()) {
      ok = ok && rec->a == rec->b;
      total += rec->a;
    } else if (finished) {
      break;
    }
  }
  writer.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(total, kCount);
}

}  // namespace
