/*
 * Checks the triple buffer on one thread, where each interleaving of writer and reader can be laid
 * out step by step. The writer fills a back slot and publishes it by swapping it with the latest
 * slot, and the reader swaps that one with its front slot. The tests cover plain and merged
 * publication, a take forced into the middle of a merge, the slot bookkeeping under random steps,
 * and a writer that outlives its reader.
 */
#include "common/triple_buffer.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using veq::TripleBuffer;

struct Stats {
  uint64_t calls = 0;
  double sum = 0;
};

Stats merge(const Stats& last, const Stats& delta) { return Stats{last.calls + delta.calls, last.sum + delta.sum}; }

TEST(TripleBuffer, TakeNewAndLatest) {
  auto tb = TripleBuffer<int>::create(0);
  ASSERT_TRUE(tb.ok());
  auto& [w, r] = tb.value();
  // The low two bits of the state are the latest slot's index and bit 2 flags new data, so 2 means
  // slot 2 with nothing new.
  EXPECT_EQ(w.state_for_testing(), 2);
  EXPECT_EQ(r.take_new(), nullptr);
  EXPECT_EQ(r.latest(), nullptr);
  w.input() = 7;
  w.publish();
  EXPECT_EQ(w.state_for_testing(), 4);  // latest slot 0 with new data
  // Publishing exchanged slots: the filled slot 0 became the latest and the writer got slot 2
  // back.
  EXPECT_EQ(w.back_index(), 2);
  const int* v = r.take_new();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 7);
  EXPECT_EQ(r.take_new(), nullptr);

  auto tb2 = TripleBuffer<int>::create(0);
  auto& [w2, r2] = tb2.value();
  w2.input() = 9;
  w2.publish();
  EXPECT_EQ(*r2.latest(), 9);
  // Unlike take_new(), latest() returns the same value again when nothing newer was published.
  EXPECT_EQ(*r2.latest(), 9);
  w2.input() = 10;
  w2.publish();
  w2.input() = 11;
  w2.publish();  // 10 was never taken: dropped
  EXPECT_EQ(*r2.latest(), 11);
}

TEST(TripleBuffer, MergedDeltasAccumulateUntilTaken) {
  auto tb = TripleBuffer<Stats>::create(Stats{});
  auto& [w, r] = tb.value();
  w.publish_merged(Stats{1, 0.5}, merge);
  w.publish_merged(Stats{2, 0.25}, merge);
  const Stats* s = r.take_new();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->calls, 3u);
  // 0.5 and 0.25 are exact in binary, so the sum can be compared for equality.
  EXPECT_EQ(s->sum, 0.75);
  w.publish_merged(Stats{5, 1.0}, merge);
  s = r.take_new();
  EXPECT_EQ(s->calls, 5u);  // starts afresh after a take
  EXPECT_EQ(s->sum, 1.0);
}

TEST(TripleBuffer, ReaderTakingBetweenLoadAndSwapForcesFreshRetry) {
  auto tb = TripleBuffer<Stats>::create(Stats{});
  auto& [w, r] = tb.value();
  w.publish_merged(Stats{1, 1.0}, merge);  // untaken: the next publication would carry it
  struct Ctx {
    veq::TripleReader<Stats>* reader;
    int calls = 0;
    Stats taken{};
  } ctx{&r};
  w.set_race_hook_for_testing(
      [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        // Takes on the first call only. On the retry nothing new is left, so take_new() would
        // return null and the dereference would fail.
        if (c->calls++ == 0) c->taken = *c->reader->take_new();
      },
      &ctx);
  w.publish_merged(Stats{2, 2.0}, merge);
  EXPECT_EQ(ctx.calls, 2);  // one failed compare-and-swap, one retry
  EXPECT_EQ(ctx.taken.calls, 1u);
  const Stats* s = r.take_new();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->calls, 2u);  // the fresh delta, not 1 + 2
  w.set_race_hook_for_testing(nullptr, nullptr);
  w.publish_merged(Stats{4, 0.0}, merge);
  EXPECT_EQ(r.take_new()->calls, 4u);
}

TEST(TripleBuffer, SlotIndicesStayAPermutation) {
  auto tb = TripleBuffer<int>::create(0);
  auto& [w, r] = tb.value();
  std::mt19937 rng(5);
  for (int step = 0; step < 20000; ++step) {
    switch (rng() % 4) {
      case 0: w.publish(); break;
      case 1: w.publish_merged(1, [](int a, int b) { return a + b; }); break;
      case 2: (void)r.take_new(); break;
      default: (void)r.latest(); break;
    }
    const int latest = w.state_for_testing() & 3;
    // Three distinct indices from 0 to 2 set bits 1, 2 and 4, which gives 7. If two roles shared a
    // slot, a bit would be missing.
    ASSERT_EQ((1 << w.back_index()) | (1 << latest) | (1 << r.front_index()), 7) << "step " << step;
    ASSERT_EQ(w.state_for_testing() & ~7, 0);
  }
}

TEST(TripleBuffer, HalvesOutliveEachOther) {
  auto tb = TripleBuffer<int>::create(3);
  auto w = std::move(tb.value().writer);
  {
    auto r = std::move(tb.value().reader);
    w.publish();
    // Nothing was written to input(), so the published slot still holds the initial 3 given to
    // create().
    EXPECT_EQ(*r.take_new(), 3);
  }
  w.input() = 4;
  w.publish();  // nobody reads any more: still fine
}

}  // namespace
