/*
 * Checks the enhancement runners, plain and target-speaker, by running the same network beside
 * them and comparing spectra and probabilities exactly. The reference keeps its own spectrum
 * window, arena and state, so it must be given the same frames in the same order as the runner.
 * Because the runner overwrites each frame, the tests hand it a copy and give the reference the
 * untouched original. Further tests cover the window shift by itself, reset against a fresh
 * runner, wrong frame lengths, and which speaker embeddings are stored or refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "murel/custom_layers/dfn/deep_filter_net.h"
#include "murel/custom_layers/fast_enhancer/fast_enhancer.h"
#include "runner/enhancement_runner.h"
#include "runner/spectrum_window.h"
#include "runner_test_support.h"
#include "veqmodel/network_records.h"

namespace {

using runner_test::Complex;
using veqmodel::ModelNetwork;

// Over several pushes, for window lengths below, at and above the four-value groups of the
// shift: every row holds the last `frames` values of its bin, oldest first.
TEST(SpectrumWindow, PushKeepsTheNewestFramesOfEveryBin) {
  constexpr uint64_t kBins = 3;
  for (const uint64_t frames : {1, 2, 4, 5, 6, 9, 12}) {
    // The window holds one row of length frames per bin, first the real rows and then the
    // imaginary ones. It starts at zero, which is what slots not yet reached must still hold.
    std::vector<float> window(2 * kBins * frames, 0.0f);
    // Fifteen pushes exceed the longest window of 12, so every length is tested both while filling
    // and after old frames drop out.
    for (int pushed = 1; pushed <= 15; ++pushed) {
      std::vector<Complex> frame(kBins);
      // Each value encodes its push and bin: push 3 at bin 2 gives 302 and -302, so a misplaced
      // value shows where it came from.
      for (uint64_t k = 0; k < kBins; ++k) frame[k] = Complex(100.0f * pushed + k, -100.0f * pushed - k);
      runner::push_frame(window, kBins, frames, frame);
      for (uint64_t k = 0; k < kBins; ++k)
        for (uint64_t t = 0; t < frames; ++t) {
          // With 4 frames and 2 pushes, slot 3 has age 0 and holds push 2, slot 2 has age 1 and
          // holds push 1, and slots 1 and 0 are still zero.
          const int age = static_cast<int>(frames - 1 - t);  // pushes ago
          const float re = pushed - age >= 1 ? 100.0f * (pushed - age) + k : 0.0f;
          ASSERT_EQ(window[k * frames + t], re) << frames << " frames, bin " << k << ", slot " << t;
          ASSERT_EQ(window[(kBins + k) * frames + t], re == 0.0f ? 0.0f : -re)
              << frames << " frames, bin " << k << ", slot " << t;
        }
    }
  }
}

// The network run directly on a window kept by the test, with an arena of the model's sizes.
class DirectNetwork {
 public:
  // Only Dfn and FastEnhancer are set up. For another network the window stays empty, and step
  // must not be called.
  explicit DirectNetwork(const veqmodel::ModelSection& s) : arena_(runner_test::arena_for(s)) {
    if (const auto* rec = s.network.get<ModelNetwork::Dfn>()) {
      auto n = murel::DeepFilterNet::create(rec->config, rec->params);
      EXPECT_TRUE(n.ok());
      dfn_.emplace(std::move(n).value());
      // The history length comes from the network: window_frames for Dfn here, filter_order for
      // FastEnhancer below.
      window_.emplace(dfn_->bins(), dfn_->window_frames());
      bins_ = dfn_->bins();
    } else if (const auto* rec = s.network.get<ModelNetwork::FastEnhancer>()) {
      auto n = murel::FastEnhancer::create(rec->config, rec->params);
      EXPECT_TRUE(n.ok());
      fe_.emplace(std::move(n).value());
      window_.emplace(fe_->bins(), fe_->filter_order());
      bins_ = fe_->bins();
    }
  }

  // The probability stays empty when the network returns no vad tensor, and on the FastEnhancer
  // path.
  struct Out {
    std::vector<Complex> frame;
    std::optional<float> probability;
  };
  // The window carries history from one call to the next, so use one object per stream and pass
  // every hop in order. The speaker is used only on the Dfn path.
  Out step(const Complex* frame, const murel::Tensor* speaker = nullptr) {
    window_->push(frame);
    Out o;
    if (dfn_) {
      std::optional<murel::Tensor> spk;
      // The network takes the speaker tensor by value, so it gets a borrowed view and the caller
      // can pass the same tensor again on the next hop.
      if (speaker != nullptr) spk = speaker->borrow();
      auto r = dfn_->forward(*arena_, window_->view(), std::move(spk));
      EXPECT_TRUE(r.ok()) << r.error().message();
      // The values are copied into the result so that they outlive the output tensor, which is
      // released on return.
      o.frame = runner_test::frame_of(r->spectrum, bins_);
      if (r->vad) o.probability = r->vad->data()[0];
    } else {
      auto r = fe_->forward(*arena_, window_->view());
      EXPECT_TRUE(r.ok()) << r.error().message();
      o.frame = runner_test::frame_of(*r, bins_);
    }
    return o;
  }

 private:
  // Declared first and so destroyed last, after the networks that ran on it.
  std::unique_ptr<murel::Arena> arena_;
  std::optional<murel::DeepFilterNet> dfn_;
  std::optional<murel::FastEnhancer> fe_;
  std::optional<runner_test::ReferenceWindow> window_;
  uint64_t bins_ = 0;
};

// Whether a probability is expected is written down per model instead of read from the reference,
// so one lost by both sides would still fail.
struct StreamCase {
  const char* model;
  bool has_probability;
};

// The runner's output for a stream of frames is the network's output on the same windows; the
// frame is overwritten in place and every arena tensor goes back after each step.
TEST(EnhancementRunner, StreamEqualsNetworkOnSameWindows) {
  const StreamCase cases[] = {
      {"enhancement-dfn", true},
      {"dfn-no-vad", false},
      {"enhancement-fast_enhancer", false},
      {"fixed_rate_enhancement-dfn", true},
      {"fixed_rate_enhancement-fast_enhancer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto b = runner_test::build(c.model);
    ASSERT_TRUE(b.runner);
    ASSERT_EQ(b.kind, runner::RunnerKind::Enhancement);
    DirectNetwork direct(b.model->section());
    const uint64_t bins = b->bins();
    const uint64_t hops = 7;
    const auto frames = runner_test::random_frames(hops, bins, 21);
    for (uint64_t h = 0; h < hops; ++h) {
      // The runner writes its output over this copy, while the reference below reads the original
      // frame.
      std::vector<Complex> frame(frames.begin() + h * bins, frames.begin() + (h + 1) * bins);
      const std::optional<float> got = b.process_frame(frame);
      const auto want = direct.step(frames.data() + h * bins);
      ASSERT_TRUE(runner_test::same_values(frame.data(), want.frame.data(), bins)) << "hop " << h;
      ASSERT_EQ(got.has_value(), c.has_probability);
      if (c.has_probability) {
        EXPECT_EQ(*got, *want.probability) << "hop " << h;
      }
      // The reference has its own arena, so this looks only at what the runner's step left behind.
      EXPECT_TRUE(runner_test::arena_idle(b->storage().arena()));
    }
  }
}

TEST(EnhancementRunner, ResetEqualsFresh) {
  for (const char* model : {"enhancement-dfn", "enhancement-fast_enhancer", "tse-film"}) {
    SCOPED_TRACE(model);
    auto used = runner_test::build(model);
    auto fresh = runner_test::build(model);
    ASSERT_TRUE(used.runner && fresh.runner);
    const uint64_t bins = used->bins();
    auto warm = runner_test::random_frames(5, bins, 1);
    // These frames use a different seed from the compared ones, so history that survived the reset
    // would show up as a difference from the fresh runner.
    for (uint64_t h = 0; h < 5; ++h) (void)used.process_frame({warm.data() + h * bins, bins});
    used->reset();
    const auto after = runner_test::random_frames(6, bins, 2);
    for (uint64_t h = 0; h < 6; ++h) {
      // Two copies are needed because both runners overwrite their input.
      std::vector<Complex> a(after.begin() + h * bins, after.begin() + (h + 1) * bins), f = a;
      const std::optional<float> pa = used.process_frame(a);
      const std::optional<float> pf = fresh.process_frame(f);
      ASSERT_TRUE(runner_test::same_values(a.data(), f.data(), bins)) << "hop " << h;
      EXPECT_EQ(pa, pf);
    }
  }
}

// The hop takes the model's bins, which the processor's transform was configured to give; a debug
// build stops at any other length before the window moves.
#ifndef NDEBUG
TEST(EnhancementRunnerDeathTest, WrongFrameSizeAsserts) {
  auto b = runner_test::build("enhancement-dfn");
  ASSERT_TRUE(b.runner);
  auto frame = runner_test::random_frames(1, b->bins() + 1, 4);
  // The pattern is matched against the failed assertion's message, so renaming bins_ in the runner
  // means changing it here too. Each death statement runs in a child process, which leaves this
  // runner usable for the second check.
  EXPECT_DEATH((void)b.process_frame(frame), "bins_");
  EXPECT_DEATH((void)b.process_frame({frame.data(), b->bins() - 1}), "bins_");
}
#endif

// The tensor borrows the vector, so the values must stay alive and unmoved while the embedding is
// in use.
runner::SpeakerEmbedding embedding(std::vector<float>& values, std::initializer_list<uint64_t> shape, uint64_t tag) {
  return runner::SpeakerEmbedding{murel::Tensor::borrowed(values.data(), shape), tag};
}

// This must equal the tag that the tse-film model expects; the checks below use kTag + 1 as a
// wrong one.
constexpr uint64_t kTag = 0xDEADBEEF12;

TEST(TseEnhancementRunner, ConditionsOnStoredEmbedding) {
  auto b = runner_test::build("tse-film");
  ASSERT_TRUE(b.runner);
  ASSERT_EQ(b.kind, runner::RunnerKind::TseEnhancement);
  EXPECT_FALSE(b->embedding().has_value());
  // Two references are needed because each keeps history: one follows the run without an
  // embedding, the other starts fresh for the run with one.
  DirectNetwork plain(b.model->section()), conditioned(b.model->section());
  const uint64_t bins = b->bins();
  const auto frames = runner_test::random_frames(6, bins, 31);

  // Without an embedding it runs like the plain network.
  for (uint64_t h = 0; h < 3; ++h) {
    std::vector<Complex> f(frames.begin() + h * bins, frames.begin() + (h + 1) * bins);
    (void)b.process_frame(f);
    const auto want = plain.step(frames.data() + h * bins);
    ASSERT_TRUE(runner_test::same_values(f.data(), want.frame.data(), bins)) << "hop " << h;
  }

  std::vector<float> spk(16);
  for (size_t i = 0; i < spk.size(); ++i) spk[i] = std::sin(0.7f * static_cast<float>(i)) * 0.8f;
  auto e = embedding(spk, {1, 16}, kTag);
  ASSERT_TRUE(b->set_embedding(e).ok());
  spk.assign(spk.size(), 99.0f);  // the runner keeps its own copy
  auto stored = b->embedding();
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 16u);
  // Index 1 is checked because index 0 is sin(0) = 0, which a zeroed buffer would also hold.
  EXPECT_EQ((*stored)[1], std::sin(0.7f) * 0.8f);
  // The reference is conditioned on the values read back from the runner, not on the source
  // vector, which has been overwritten.
  std::vector<float> copy(stored->begin(), stored->end());
  const murel::Tensor speaker = murel::Tensor::borrowed(copy.data(), {1, 16});

  // Reset clears the history of the first three hops but keeps the embedding, so the runner now
  // lines up with the fresh conditioned reference from hop 0.
  b->reset();
  EXPECT_TRUE(b->embedding().has_value());
  for (uint64_t h = 0; h < 6; ++h) {
    std::vector<Complex> f(frames.begin() + h * bins, frames.begin() + (h + 1) * bins);
    const std::optional<float> p = b.process_frame(f);
    const auto want = conditioned.step(frames.data() + h * bins, &speaker);
    ASSERT_TRUE(runner_test::same_values(f.data(), want.frame.data(), bins)) << "hop " << h;
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, *want.probability);
    EXPECT_TRUE(runner_test::arena_idle(b->storage().arena()));
  }
}

TEST(TseEnhancementRunner, EmbeddingChecks) {
  auto b = runner_test::build("tse-film");
  ASSERT_TRUE(b.runner);
  using Kind = runner::EmbeddingError::Kind;
  // Sized for the largest shape below, 2 by 17, so every borrowed tensor has 34 values behind it.
  std::vector<float> v(2 * 17, 0.5f);
  struct Row {
    const char* name;
    runner::SpeakerEmbedding e;
    Kind kind;
  };
  // The last row has both faults and expects Mismatch, which fixes the order of the checks: the
  // tag is compared before the shape.
  Row rows[] = {
      {"one dimension", embedding(v, {16}, kTag), Kind::Rejected},
      {"two rows", embedding(v, {2, 16}, kTag), Kind::Rejected},
      {"one value too many", embedding(v, {1, 17}, kTag), Kind::Rejected},
      {"three dimensions", embedding(v, {1, 1, 16}, kTag), Kind::Rejected},
      {"wrong tag", embedding(v, {1, 16}, kTag + 1), Kind::Mismatch},
      {"wrong tag and shape", embedding(v, {2, 17}, 7), Kind::Mismatch},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = b->set_embedding(r.e);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, r.kind);
    if (r.kind == Kind::Mismatch) {
      EXPECT_EQ(s.error().expected, kTag);
      EXPECT_EQ(s.error().found, r.e.embedding_tag);
    }
    EXPECT_FALSE(b->embedding().has_value());
  }

  std::vector<float> first(16, 1.0f), second(16, 2.0f);
  // A valid embedding is stored first, so the refused width of 15 has something it could wrongly
  // replace. The last call shows that a valid one does replace it.
  ASSERT_TRUE(b->set_embedding(embedding(first, {1, 16}, kTag)).ok());
  EXPECT_FALSE(b->set_embedding(embedding(second, {1, 15}, kTag)).ok());
  EXPECT_EQ((*b->embedding())[0], 1.0f);  // a refused one leaves the stored one
  ASSERT_TRUE(b->set_embedding(embedding(second, {1, 16}, kTag)).ok());
  EXPECT_EQ((*b->embedding())[0], 2.0f);
}

// A target-speaker model whose Dfn has no conditioner runs, but takes no embedding.
TEST(TseEnhancementRunner, NetworkWithoutConditionerRejects) {
  auto b = runner_test::build("tse_enhancement-dfn");
  ASSERT_TRUE(b.runner);
  std::vector<float> v(32, 0.1f);
  // Two widths are tried with the accepted tag, so the refusal does not depend on one particular
  // size.
  for (uint64_t d : {16u, 32u}) {
    auto s = b->set_embedding(runner::SpeakerEmbedding{murel::Tensor::borrowed(v.data(), {1, d}), kTag});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, runner::EmbeddingError::Kind::Rejected);
  }
  auto f = runner_test::random_frames(1, b->bins(), 5);
  const std::vector<Complex> before = f;
  (void)b.process_frame(f);
  EXPECT_NE(f, before);  // the network ran
}

}  // namespace
