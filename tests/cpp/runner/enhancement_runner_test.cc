#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "murel/custom_layers/dfn/deep_filter_net.h"
#include "murel/custom_layers/dfn3/deep_filter_net3.h"
#include "murel/custom_layers/fast_enhancer/fast_enhancer.h"
#include "murel/ops.h"
#include "runner/enhancement_runner.h"
#include "runner/spectrum_window.h"
#include "runner_test_support.h"
#include "veqmodel/network_records.h"

namespace {

using runner_test::Complex;
using veqmodel::ModelNetwork;

// Over several pushes and window lengths (one frame included), and across a reset: the view
// holds the last `frames` frames of every bin, oldest first, zeros before the first push, and
// lies inside the ring's buffer.
TEST(SpectrumWindow, RingViewKeepsTheNewestFramesOfEveryBin) {
  constexpr uint64_t kBins = 3;
  for (const uint64_t frames : {1, 2, 4, 5, 9}) {
    std::vector<float> buffer(runner::kFrameRingCopies * kBins * frames, 0.0f);
    runner::FrameRing ring;
    for (int run = 0; run < 2; ++run) {
      for (int pushed = 1; pushed <= 15; ++pushed) {
        std::vector<Complex> frame(kBins);
        for (uint64_t k = 0; k < kBins; ++k) frame[k] = Complex(100.0f * pushed + k, -100.0f * pushed - k);
        const murel::Tensor view = ring.push(buffer, kBins, frames, frame);
        ASSERT_TRUE(murel::check_span(view, "window").ok());
        ASSERT_EQ(view.ndim(), 4u);
        ASSERT_EQ(view.dim(2), kBins);
        ASSERT_EQ(view.dim(3), frames);
        const uint64_t* st = view.strides4();
        for (uint64_t k = 0; k < kBins; ++k)
          for (uint64_t t = 0; t < frames; ++t) {
            const int age = static_cast<int>(frames - 1 - t);  // pushes ago
            const float re = pushed - age >= 1 ? 100.0f * (pushed - age) + k : 0.0f;
            const float* at = view.data() + k * st[2] + t * st[3];
            ASSERT_EQ(at[0], re) << frames << " frames, bin " << k << ", slot " << t;
            ASSERT_EQ(at[st[1]], re == 0.0f ? 0.0f : -re) << frames << " frames, bin " << k << ", slot " << t;
          }
      }
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      ring.reset();
    }
  }
}

// The network run directly on a window kept by the test, with an arena of the model's sizes.
class DirectNetwork {
 public:
  explicit DirectNetwork(const veqmodel::ModelSection& s) : arena_(runner_test::arena_for(s)) {
    if (const auto* rec = s.network.get<ModelNetwork::Dfn>()) {
      build(dfn_, *rec, &murel::DeepFilterNet::window_frames);
    } else if (const auto* rec = s.network.get<ModelNetwork::Dfn3>()) {
      build(dfn3_, *rec, &murel::DeepFilterNet3::window_frames);
    } else if (const auto* rec = s.network.get<ModelNetwork::FastEnhancer>()) {
      build(fe_, *rec, &murel::FastEnhancer::filter_order);
    }
  }

  struct Out {
    std::vector<Complex> frame;
    std::optional<float> probability;
  };
  Out step(const Complex* frame, const murel::Tensor* speaker = nullptr) {
    window_->push(frame);
    Out o;
    if (dfn_) {
      std::optional<murel::Tensor> spk;
      if (speaker != nullptr) spk = speaker->borrow();
      auto r = dfn_->forward(*arena_, window_->view(), std::move(spk));
      EXPECT_TRUE(r.ok()) << r.error().message();
      o.frame = runner_test::frame_of(r->spectrum, bins_);
      if (r->vad) o.probability = r->vad->data()[0];
    } else if (dfn3_) {
      // The reference window's bins are frames apart; the runner's ring keeps them side by side.
      auto r = dfn3_->forward(*arena_, window_->view());
      EXPECT_TRUE(r.ok()) << r.error().message();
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
  // The network of the records, and a window of the frames it reads.
  template <class Net, class Records>
  void build(std::optional<Net>& net, const Records& rec, uint64_t (Net::*frames)() const) {
    auto n = Net::create(rec.config, rec.params);
    EXPECT_TRUE(n.ok());
    net.emplace(std::move(n).value());
    window_.emplace(net->bins(), ((*net).*frames)());
    bins_ = net->bins();
  }

  std::unique_ptr<murel::Arena> arena_;
  std::optional<murel::DeepFilterNet> dfn_;
  std::optional<murel::DeepFilterNet3> dfn3_;
  std::optional<murel::FastEnhancer> fe_;
  std::optional<runner_test::ReferenceWindow> window_;
  uint64_t bins_ = 0;
};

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
      {"enhancement-dfn3", true},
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
      std::vector<Complex> frame(frames.begin() + h * bins, frames.begin() + (h + 1) * bins);
      auto got = b->process_frame(frame);
      ASSERT_TRUE(got.ok()) << got.error().message();
      const auto want = direct.step(frames.data() + h * bins);
      ASSERT_TRUE(runner_test::same_values(frame.data(), want.frame.data(), bins)) << "hop " << h;
      ASSERT_EQ(got->has_value(), c.has_probability);
      if (c.has_probability) {
        EXPECT_EQ(**got, *want.probability) << "hop " << h;
      }
      EXPECT_TRUE(runner_test::arena_idle(b->storage().arena()));
    }
  }
}

TEST(EnhancementRunner, ResetEqualsFresh) {
  for (const char* model : {"enhancement-dfn", "enhancement-fast_enhancer", "tse-film", "enhancement-dfn3"}) {
    SCOPED_TRACE(model);
    auto used = runner_test::build(model);
    auto fresh = runner_test::build(model);
    ASSERT_TRUE(used.runner && fresh.runner);
    const uint64_t bins = used->bins();
    auto warm = runner_test::random_frames(5, bins, 1);
    for (uint64_t h = 0; h < 5; ++h) ASSERT_TRUE(used->process_frame({warm.data() + h * bins, bins}).ok());
    used->reset();
    const auto after = runner_test::random_frames(6, bins, 2);
    for (uint64_t h = 0; h < 6; ++h) {
      std::vector<Complex> a(after.begin() + h * bins, after.begin() + (h + 1) * bins), f = a;
      auto pa = used->process_frame(a);
      auto pf = fresh->process_frame(f);
      ASSERT_TRUE(pa.ok() && pf.ok());
      ASSERT_TRUE(runner_test::same_values(a.data(), f.data(), bins)) << "hop " << h;
      EXPECT_EQ(*pa, *pf);
    }
  }
}

// A frame of the wrong size is refused before the window moves.
TEST(EnhancementRunner, WrongFrameSizeLeavesWindow) {
  auto b = runner_test::build("enhancement-dfn");
  ASSERT_TRUE(b.runner);
  auto frame = runner_test::random_frames(1, b->bins() + 1, 4);
  const auto before = frame;
  EXPECT_FALSE(b->process_frame(frame).ok());
  EXPECT_FALSE(b->process_frame({frame.data(), b->bins() - 1}).ok());
  EXPECT_EQ(frame, before);
  const auto in = b->storage().input();
  EXPECT_TRUE(std::all_of(in.begin(), in.end(), [](float v) { return v == 0.0f; }));
}

runner::SpeakerEmbedding embedding(std::vector<float>& values, std::initializer_list<uint64_t> shape, uint64_t tag) {
  return runner::SpeakerEmbedding{murel::Tensor::borrowed(values.data(), shape), tag};
}

constexpr uint64_t kTag = 0xDEADBEEF12;

TEST(TseEnhancementRunner, ConditionsOnStoredEmbedding) {
  auto b = runner_test::build("tse-film");
  ASSERT_TRUE(b.runner);
  ASSERT_EQ(b.kind, runner::RunnerKind::TseEnhancement);
  EXPECT_FALSE(b->embedding().has_value());
  DirectNetwork plain(b.model->section()), conditioned(b.model->section());
  const uint64_t bins = b->bins();
  const auto frames = runner_test::random_frames(6, bins, 31);

  // Without an embedding it runs like the plain network.
  for (uint64_t h = 0; h < 3; ++h) {
    std::vector<Complex> f(frames.begin() + h * bins, frames.begin() + (h + 1) * bins);
    ASSERT_TRUE(b->process_frame(f).ok());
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
  EXPECT_EQ((*stored)[1], std::sin(0.7f) * 0.8f);
  std::vector<float> copy(stored->begin(), stored->end());
  const murel::Tensor speaker = murel::Tensor::borrowed(copy.data(), {1, 16});

  b->reset();
  EXPECT_TRUE(b->embedding().has_value());
  for (uint64_t h = 0; h < 6; ++h) {
    std::vector<Complex> f(frames.begin() + h * bins, frames.begin() + (h + 1) * bins);
    auto p = b->process_frame(f);
    ASSERT_TRUE(p.ok()) << p.error().message();
    const auto want = conditioned.step(frames.data() + h * bins, &speaker);
    ASSERT_TRUE(runner_test::same_values(f.data(), want.frame.data(), bins)) << "hop " << h;
    ASSERT_TRUE(p->has_value());
    EXPECT_EQ(**p, *want.probability);
    EXPECT_TRUE(runner_test::arena_idle(b->storage().arena()));
  }
}

TEST(TseEnhancementRunner, EmbeddingChecks) {
  auto b = runner_test::build("tse-film");
  ASSERT_TRUE(b.runner);
  using Kind = runner::EmbeddingError::Kind;
  std::vector<float> v(2 * 17, 0.5f);
  struct Row {
    const char* name;
    runner::SpeakerEmbedding e;
    Kind kind;
  };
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
  for (uint64_t d : {16u, 32u}) {
    auto s = b->set_embedding(runner::SpeakerEmbedding{murel::Tensor::borrowed(v.data(), {1, d}), kTag});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, runner::EmbeddingError::Kind::Rejected);
  }
  auto f = runner_test::random_frames(1, b->bins(), 5);
  EXPECT_TRUE(b->process_frame(f).ok());
}

}  // namespace
