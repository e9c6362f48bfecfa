/*
 * Tests the buffers that carry audio between blocks of different sizes and windows of values to a
 * reader. LocalRing is a bounded queue that starts with a given number of zeros, and BlockAdapter
 * works out how many of them are needed so that every call can return as many samples as it was
 * given. Reblocker joins the two into the full path with no processing, so its output must be its
 * input, delayed. FrameRing instead keeps only the newest values and hands them over when the
 * writer publishes.
 */
#include <gtest/gtest.h>

#include <complex>
#include <numeric>
#include <tuple>
#include <vector>

#include "dsp/ring/block_adapter.h"
#include "dsp/ring/frame_ring.h"
#include "dsp/ring/local_ring.h"

namespace {

TEST(LocalRing, WrapsAndClearsBackToLatencyZeros) {
  auto r = dsp::LocalRing::with_latency(8, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->len(), 3u);
  std::vector<float> in = {1, 2, 3, 4, 5, 6, 7}, out(8, -1);
  // The three latency zeros occupy part of the capacity of 8, so 1 to 5 are stored and 6 and 7 are
  // dropped; the return value is how a caller learns of it.
  EXPECT_EQ(r->push(in), 5u);  // only the free space is taken
  EXPECT_EQ(r->pop(std::span<float>(out.data(), 6)), 6u);
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 1, 2, 3, -1, -1}));
  EXPECT_EQ(r->push(std::vector<float>{8, 9, 10, 11}), 4u);  // wraps around the end
  // The -1 marks show that pop leaves everything past the count it returns untouched.
  std::fill(out.begin(), out.end(), -1.0f);
  EXPECT_EQ(r->pop(out), 6u);
  EXPECT_EQ(out, (std::vector<float>{4, 5, 8, 9, 10, 11, -1, -1}));
  r->push(std::vector<float>{1, 1});
  // Clearing drops the stored values and puts the three zeros back; an empty ring would lose the
  // delay.
  r->clear();
  EXPECT_EQ(r->len(), 3u);
  std::fill(out.begin(), out.end(), -1.0f);
  EXPECT_EQ(r->pop(out), 3u);
  EXPECT_EQ(out[0] + out[1] + out[2], 0.0f);

  auto big = dsp::LocalRing::with_latency(960, 448);
  big->clear();
  EXPECT_EQ(big->len(), 448u);
}

TEST(LocalRing, RefusesBadSizes) {
  EXPECT_FALSE(dsp::LocalRing::with_latency(0, 0).ok());
  // The latency must be below the capacity, or the ring would start with no room for a push.
  EXPECT_FALSE(dsp::LocalRing::with_latency(4, 4).ok());
  EXPECT_FALSE(dsp::LocalRing::with_latency(SIZE_MAX, 0).ok());  // counters run to 2 * capacity
}

// The block step's re-blocking with an identity model: input ring -> model blocks -> output ring.
struct Reblocker {
  dsp::BlockAdapter adapter;
  dsp::LocalRing output;

  explicit Reblocker(size_t user, size_t model, bool variable) {
    EXPECT_TRUE(adapter.configure(user, model, variable).ok());
    // configure has to run first, since it sets the latency. Between calls the two rings together
    // hold exactly the latency, and during a call one user block more, so this capacity is just
    // enough.
    output = std::move(dsp::LocalRing::with_latency(user + adapter.latency(), adapter.latency()).value());
  }
  std::vector<float> call(const std::vector<float>& block) {
    dsp::LocalRing& in = *adapter.input_ring();
    EXPECT_EQ(in.push(block), block.size());
    std::span<float> work(adapter.work().data(), adapter.model_block());
    // What is left below one model block waits for the next call. With 512 into 480 the remainder
    // grows by 32 a call, until the 15th finds 448 + 512 = 960 samples and runs two blocks.
    while (in.len() >= adapter.model_block()) {
      in.pop(work);
      EXPECT_EQ(output.push(work), work.size());
    }
    std::vector<float> out(block.size());
    // A short pop would mean that the latency was too small to cover the samples still waiting in
    // the input ring.
    EXPECT_EQ(output.pop(out), block.size());
    return out;
  }
};

TEST(BlockAdapter, FixedBlocksDelayByTheLatency) {
  Reblocker rb(512, 480, false);
  EXPECT_EQ(rb.adapter.latency(), 448u);
  std::vector<float> stream;
  for (int call = 0; call < 40; ++call) {
    std::vector<float> block(512);
    // The ramp starts at 1, so no real sample can be mistaken for a latency zero, and each value
    // tells its own position.
    std::iota(block.begin(), block.end(), static_cast<float>(call * 512 + 1));
    auto out = rb.call(block);
    stream.insert(stream.end(), out.begin(), out.end());
  }
  for (size_t i = 0; i < 448; ++i) ASSERT_EQ(stream[i], 0.0f) << i;
  for (size_t i = 448; i < stream.size(); ++i) ASSERT_EQ(stream[i], static_cast<float>(i - 448 + 1)) << i;
}

TEST(BlockAdapter, VariableBlocksDelayByHopMinusOne) {
  Reblocker rb(512, 480, true);
  // With any block length allowed, up to 479 samples can be waiting for the 480th, so the delay
  // must cover all of them.
  EXPECT_EQ(rb.adapter.latency(), 479u);
  std::vector<float> stream;
  // One-sample calls, then a mix of lengths up to the user block.
  const size_t lengths[] = {1, 1, 1, 7, 512, 300, 1, 480, 479, 512, 33};
  float next = 1;
  for (int rep = 0; rep < 200; ++rep) {
    // The first 100 calls bring only 100 samples, less than one model block, so their output comes
    // entirely from the latency zeros.
    std::vector<float> block(rep < 100 ? 1 : lengths[rep % 11]);
    for (float& v : block) v = next++;
    auto out = rb.call(block);
    ASSERT_EQ(out.size(), block.size());
    stream.insert(stream.end(), out.begin(), out.end());
  }
  for (size_t i = 0; i < 479; ++i) ASSERT_EQ(stream[i], 0.0f) << i;
  for (size_t i = 479; i < stream.size(); ++i) ASSERT_EQ(stream[i], static_cast<float>(i - 479 + 1)) << i;
}

TEST(BlockAdapter, LatencyMatchesTheLargestRemainder) {
  const size_t hops[] = {80, 86, 160, 220, 441, 480, 882, 960, 3840};
  const size_t users[] = {1, 64, 100, 128, 160, 441, 480, 512, 960, 1024, 4096};
  for (size_t model : hops) {
    for (size_t user : users) {
      size_t expected = 0;
      const size_t g = std::gcd(user, model);
      // After k calls k * user % model samples are left over, and the pattern repeats after model
      // / g calls. For 100 into 480, g is 20 and the largest remainder 460; when user is a
      // multiple of model the loop does not run and the latency is 0.
      for (size_t k = 1; k < model / g; ++k) expected = std::max(expected, k * user % model);
      EXPECT_EQ(dsp::BlockAdapter::latency_for(user, model, false), expected) << user << " / " << model;
      EXPECT_EQ(dsp::BlockAdapter::latency_for(user, model, true), model - 1);
      dsp::BlockAdapter a;
      ASSERT_TRUE(a.configure(user, model, false).ok());
      EXPECT_EQ(a.latency(), expected);
      // Room for the largest remainder plus the next block. The ring starts empty because the
      // latency zeros belong in the output ring.
      EXPECT_EQ(a.input_ring()->capacity(), user + expected);
      EXPECT_EQ(a.input_ring()->len(), 0u);
    }
  }
}

TEST(BlockAdapter, RefusedConfigurationChangesNothing) {
  dsp::BlockAdapter a;
  ASSERT_TRUE(a.configure(100, 480, false).ok());
  EXPECT_FALSE(a.configure(0, 480, false).ok());
  EXPECT_FALSE(a.configure(100, 0, false).ok());
  EXPECT_FALSE(a.configure(SIZE_MAX, 480, true).ok());  // user block + latency overflows
  // The values of the accepted configuration must survive all three refusals; 460 is 480 -
  // gcd(100, 480).
  EXPECT_EQ(a.user_block(), 100u);
  EXPECT_EQ(a.model_block(), 480u);
  EXPECT_EQ(a.latency(), 460u);
}

TEST(FrameRing, KeepsTheNewestWindow) {
  auto fr = dsp::FrameRing<float>::create(4);
  ASSERT_TRUE(fr.ok());
  auto reader = std::move(*fr->reader);
  const auto* first = reader.read_newest();  // published at creation: zeros, nothing filled
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->filled, 0u);
  fr->writer.append_and_publish(std::vector<float>{1, 2});
  const auto* s = reader.read_newest();
  EXPECT_EQ(s->filled, 2u);
  EXPECT_EQ(std::vector<float>(s->data.begin(), s->data.end()), (std::vector<float>{1, 2, 0, 0}));
  // Of 1 to 6 the newest four remain, oldest first.
  fr->writer.append_and_publish(std::vector<float>{3, 4, 5, 6});
  s = reader.read_newest();
  EXPECT_EQ(std::vector<float>(s->data.begin(), s->data.end()), (std::vector<float>{3, 4, 5, 6}));
  EXPECT_EQ(reader.read_newest(), s);  // no new publication: same slot
  // An append longer than the window keeps only its own last four values.
  fr->writer.append_and_publish(std::vector<float>{7, 8, 9, 10, 11, 12, 13});
  s = reader.read_newest();
  EXPECT_EQ(std::vector<float>(s->data.begin(), s->data.end()), (std::vector<float>{10, 11, 12, 13}));
  // clear publishes the empty window itself, without a call to publish.
  fr->writer.clear();
  s = reader.read_newest();
  EXPECT_EQ(s->filled, 0u);
  EXPECT_EQ(std::vector<float>(s->data.begin(), s->data.end()), (std::vector<float>{0, 0, 0, 0}));

  auto bins = dsp::FrameRing<std::complex<float>>::create(4);
  std::vector<std::complex<float>> v = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}};
  bins->writer.append_and_publish(v);
  const auto* b = bins->reader->read_newest();
  // filled stops at the capacity, though six values were appended.
  EXPECT_EQ(b->filled, 4u);
  EXPECT_EQ(b->data[0], std::complex<float>(3, 3));
  EXPECT_EQ(b->data[3], std::complex<float>(6, 6));
  EXPECT_FALSE(dsp::FrameRing<float>::create(0).ok());
}


// Every published window against one rebuilt from the values appended so far, while the writer cycles
// through the slots: a slot reused after a longer window must show zeros past the shorter one, and
// appends left unpublished must be in the next published window.
TEST(FrameRing, EveryPublishedWindowIsTheNewestValuesThenZeros) {
  constexpr size_t kCap = 5;
  auto fr = dsp::FrameRing<float>::create(kCap);
  ASSERT_TRUE(fr.ok());
  auto reader = std::move(*fr->reader);
  std::vector<float> kept;  // the reference: values since the last clear
  float next = 1.0f;
  // (values appended, publish after them?, clear before them?)
  const std::vector<std::tuple<size_t, bool, bool>> steps = {
      {2, true, false}, {2, true, false}, {3, true, false}, {1, false, false}, {1, true, false},
      {0, true, true},  {1, true, false}, {4, false, true}, {2, true, false},  {7, true, false},
      {1, true, true},  {1, true, false}, {1, true, false}, {1, true, false},  {2, true, true}};
  for (const auto& [count, publish, clear] : steps) {
    if (clear) {
      fr->writer.clear();
      kept.clear();
      // The reader must see the empty window before anything is appended or published again.
      const auto* s = reader.read_newest();
      EXPECT_EQ(s->filled, 0u);
      EXPECT_EQ(std::vector<float>(s->data.begin(), s->data.end()), std::vector<float>(kCap, 0.0f));
    }
    std::vector<float> values;
    for (size_t i = 0; i < count; ++i) values.push_back(next++);
    kept.insert(kept.end(), values.begin(), values.end());
    if (kept.size() > kCap) kept.erase(kept.begin(), kept.end() - kCap);
    fr->writer.append(values);
    // A skipped publication must not lose values: 8 is appended without one, and after 9 the
    // published window is 5, 6, 7, 8, 9.
    if (!publish) continue;
    fr->writer.publish();
    std::vector<float> expected = kept;
    // Pads the reference with zeros, so values left in a reused slot by a longer window would show
    // up as a difference.
    expected.resize(kCap, 0.0f);
    const auto* s = reader.read_newest();
    EXPECT_EQ(s->filled, kept.size());
    EXPECT_EQ(std::vector<float>(s->data.begin(), s->data.end()), expected) << "after value " << next - 1;
  }
}

}  // namespace

