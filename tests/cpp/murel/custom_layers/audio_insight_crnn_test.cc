/*
 * Checks a convolutional and recurrent network with two output heads, along with the segmenter
 * that cuts a spectrogram into overlapping pieces. Models come from disk through load, and each
 * network is built from a model's records, so a test keeps the model alive while the network runs.
 * forward takes a [1, 1, frames, bins] tensor, while plan fixes a largest window once and run then
 * takes a raw pointer and a frame count; the two paths must agree to the bit. The recurrent state
 * appears at the first forward call, is kept in the arena and is zeroed by reset.
 */
#include "murel/custom_layers/audio_insight_crnn/audio_insight_crnn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include "../../common/alloc_counter.h"
#include "../test_util.h"
#include "analysis_test_support.h"
#include "veqmodel/network_records.h"
#include "../level_builds.h"

namespace murel {
namespace {

using analysis_test::LoadedModel;
using CrnnRecords = veqmodel::ModelNetwork::AudioInsightCrnn;

const std::string kNetwork = "audio_insight_crnn";

std::unique_ptr<LoadedModel> load(const std::string& name) {
  return analysis_test::load_model(analysis_test::case_dir(kNetwork) + "/" + name + ".veqmodel");
}

// The network of a loaded test model; the model keeps the weights the network views.
auto build(LoadedModel& model) {
  const CrnnRecords& rec = analysis_test::network<CrnnRecords>(model);
  return AudioInsightCrnn::create(rec.config, rec.params);
}

TEST(AudioInsightCrnn, HeadsMatchReferenceAndRepeatExactly) {
  // The kept state is zeroed at the start of every call, and a reset changes nothing.
  analysis_test::heads_match_reference_and_repeat<AudioInsightCrnn, CrnnRecords>(
      kNetwork, 3, [](AudioInsightCrnn& net) { net.reset(); });
}

TEST(AudioInsightCrnn, StateIsTakenOnceAndResetZeroFillsIt) {
  auto model = load("crnn_default");
  ASSERT_NE(model, nullptr);
  const CrnnRecords& rec = analysis_test::network<CrnnRecords>(*model);
  auto net = AudioInsightCrnn::create(rec.config, rec.params);
  ASSERT_TRUE(net.ok());
  auto arena = analysis_test::arena_for(*model->section);
  // Before the first call there is no state tensor, so reset must do nothing and must not create
  // one.
  net->reset();  // nothing to reset before the first call
  EXPECT_FALSE(net->state().has_value());

  std::vector<float> mags(45 * 65, 0.25f);
  // The second call would show a state that is taken anew each time, because the bump region would
  // then hold two of them and exceed the bound below.
  for (int call = 0; call < 2; ++call) {
    auto heads = net->forward(*arena, Tensor::borrowed(mags.data(), {1, 1, 45, 65}));
    ASSERT_TRUE(heads.ok()) << heads.error().message();
  }
  ASSERT_TRUE(net->state().has_value());
  // A reference into the network, so the loop after reset reads what reset left in the network's
  // own state.
  const Tensor& state = *net->state();
  EXPECT_EQ(state.numel(), rec.config.gru_layers * rec.config.gru_hidden_size);
  // One hidden state from the bump region, however many calls ran.
  EXPECT_LE(arena->bump.used(), kArenaAlign + state.numel() * sizeof(float));
  const auto before = analysis_test::values(state);
  // Without a non-zero value beforehand, finding zeros after the reset would prove nothing.
  EXPECT_TRUE(std::any_of(before.begin(), before.end(), [](float v) { return v != 0.0f; }));
  net->reset();
  for (float v : analysis_test::values(state)) EXPECT_EQ(v, 0.0f);
}

TEST(AudioInsightCrnn, ForwardTakesNothingFromTheProcessHeap) {
  if (!testing::kCountingAllocations) GTEST_SKIP() << "allocation counting is off in this build";
  auto model = load("crnn_151_frames");
  ASSERT_NE(model, nullptr);
  auto net = build(*model);
  ASSERT_TRUE(net.ok());
  auto arena = analysis_test::arena_for(*model->section);
  std::vector<float> mags(151 * 65, 0.5f);
  // Results are gathered in a flag and checked after the counted region, which keeps the test's
  // own assertions out of the count. The && also skips the second call once the first has failed.
  bool ok = true;
  // Both calls are counted, the first included, so taking the recurrent state must not reach the
  // process heap either.
  const long n = testing::count_blocking_calls([&] {
    for (int call = 0; call < 2; ++call) ok = ok && net->forward(*arena, Tensor::borrowed(mags.data(), {1, 1, 151, 65})).ok();
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(n, 0);
}

// The pass planned for the runner's window, which the analysis runner takes, gives the heads of a
// pass planned for each call (forward on an unplanned network) bit for bit: for the reference
// cases' random networks and the shipped model, for inputs from none up to the planned window
// (partial last segments included, a long call before short ones), on every instruction-set level.
TEST(AudioInsightCrnn, PlannedPassGivesTheLayerByLayerHeadsExactly) {
  struct Net {
    std::string path;
    uint64_t bins, max_frames;
  };
  std::vector<Net> nets;
  for (const analysis_test::Case& c : analysis_test::cases(kNetwork)) {
    // The window is planned 40 frames longer than the reference case, so that case's own length
    // lies strictly inside it.
    nets.push_back({analysis_test::case_dir(kNetwork) + "/" + c.name + ".veqmodel", c.bins, c.frames + 40});
  }
  {
    const std::string shipped = std::string(VEQ_SOURCE_DIR) + "/models/analysis.veqmodel";
    auto model = analysis_test::load_model(shipped);
    ASSERT_NE(model, nullptr);
    const auto* meta = model->section->metadata.get<veqmodel::ModelMetadata::Analysis>();
    ASSERT_NE(meta, nullptr);
    ASSERT_NE(model->section->network.get<CrnnRecords>(), nullptr) << "the shipped analysis model is no longer a CRNN";
    // A real transform of fft_size samples has fft_size / 2 + 1 bins; a size of 128 gives 65.
    nets.push_back({shipped, meta->stft.fft_size / 2 + 1, meta->max_frames});
  }
  for (const testing::LevelBuild& build : testing::runnable_builds()) {
    SCOPED_TRACE(build.name);
    const Hardware hardware = *Hardware::host().at_level(build.level);
    for (const Net& n : nets) {
      SCOPED_TRACE(n.path);
      auto model = analysis_test::load_model(n.path);
      ASSERT_NE(model, nullptr);
      const CrnnRecords& rec = analysis_test::network<CrnnRecords>(*model);
      // Two networks from the same records share weights but not recurrent state, so neither pass
      // can disturb the other.
      auto layered = AudioInsightCrnn::create(rec.config, rec.params);
      auto planned = AudioInsightCrnn::create(rec.config, rec.params);
      ASSERT_TRUE(layered.ok() && planned.ok());
      const Status plan = planned->plan(n.max_frames, n.bins);
      ASSERT_TRUE(plan.ok()) << plan.error().message();
      auto arena = analysis_test::arena_for(*model->section, hardware);
      // The full window runs first, so values it leaves behind would show up in the shorter calls
      // after it. For a window of 100 the lengths are 100, 0, 1, 34 and 99.
      for (const uint64_t frames : {n.max_frames, uint64_t{0}, uint64_t{1}, n.max_frames / 3 + 1, n.max_frames - 1}) {
        SCOPED_TRACE(frames);
        // Seeding by the frame count gives a length the same input on every instruction-set level
        // and in every run.
        std::mt19937 rng(static_cast<uint32_t>(frames));
        std::normal_distribution<float> dist;
        // The extra element keeps the vector from being empty when frames is 0, so data() still
        // points at real storage.
        std::vector<float> mags(frames * n.bins + 1);
        for (float& v : mags) v = std::abs(dist(rng));
        auto want = layered->forward(*arena, Tensor::borrowed(mags.data(), {1, 1, frames, n.bins}));
        ASSERT_TRUE(want.ok()) << want.error().message();
        // The values are copied out first, because the tensors are released before the planned
        // pass runs in the same arena.
        const auto want1 = analysis_test::values(want->head1), want2 = analysis_test::values(want->head2);
        want->head2.release();
        want->head1.release();
        // An optional starts out empty, so the lambda can assign the result without a
        // default-built value being needed.
        std::optional<AudioInsightCrnn::PlannedHeads> heads;
        EXPECT_EQ(testing::count_blocking_calls([&] { heads = planned->run(*arena, mags.data(), frames); }), 0);
        const AudioInsightCrnn::PlannedHeads got = *heads;
        ASSERT_EQ(got.head1_size, want1.size());
        ASSERT_EQ(got.head2_size, want2.size());
        // memcmp compares the bits, so it tells -0.0 from 0.0, which a float comparison would
        // treat as equal.
        EXPECT_EQ(std::memcmp(got.head1, want1.data(), want1.size() * sizeof(float)), 0)
            << got.head1[0] << " against " << want1[0];
        EXPECT_EQ(std::memcmp(got.head2, want2.data(), want2.size() * sizeof(float)), 0)
            << got.head2[0] << " against " << want2[0];
      }
    }
  }
}

// A window the convolutions cannot take is refused when the pass is planned, not per call.
TEST(AudioInsightCrnn, PlanRefusesAWindowTheStackCannotTake) {
  auto model = load("crnn_default");
  ASSERT_NE(model, nullptr);
  auto net = build(*model);
  ASSERT_TRUE(net.ok());
  // Frames are in order here but there are no bins, so the width is what the convolutions cannot
  // take.
  const Status plan = net->plan(45, 0);
  ASSERT_FALSE(plan.ok());
  EXPECT_THAT(plan.error().message(), ::testing::HasSubstr("smaller than the dilated kernel"));
  // A failed plan must leave the network unplanned, not half set up.
  EXPECT_FALSE(net->planned());
}

TEST(SpectrogramSegmenter, SegmentCounts) {
  // The expected counts follow 1 + ceil((frames - frames_per_segment) / hop), and 1 when the input
  // is no longer than one segment, even at 0 frames. For 151 frames in segments of 100 every 50
  // that is 1 + ceil(51 / 50) = 3. In the last row the hop exceeds the segment, so the third
  // segment starts at frame 14, past all 13 frames, and is still counted.
  struct Row {
    uint64_t frames_per_segment, hop, frames, segments;
  } rows[] = {
      {100, 50, 151, 3}, {100, 50, 150, 2}, {100, 50, 101, 2}, {100, 50, 100, 1}, {100, 50, 0, 1},
      {16, 8, 45, 5},    {10, 3, 20, 5},    {10, 1, 11, 2},    {1, 1, 1, 1},     {5, 7, 13, 3},
  };
  for (const Row& r : rows) {
    auto s = SpectrogramSegmenter::create(r.frames_per_segment, r.hop, 1);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->segment_count(r.frames), r.segments)
        << r.frames << " frames in segments of " << r.frames_per_segment << " every " << r.hop;
  }
}

TEST(SpectrogramSegmenter, SegmentsAreTurnedAndZeroFilledPastTheInput) {
  auto arena = testing::make_arena();
  auto s = SpectrogramSegmenter::create(100, 50, 1);
  ASSERT_TRUE(s.ok());
  const uint64_t T = 151, F = 3;
  std::vector<float> mags(T * F);
  // The value encodes its own position: thousands give the bin and the rest the frame plus one.
  // Adding one keeps every input value non-zero, so a zero in the output can only be fill.
  for (uint64_t t = 0; t < T; ++t)
    for (uint64_t f = 0; f < F; ++f) mags[t * F + f] = static_cast<float>(1000 * f + t + 1);
  const Tensor input = Tensor::borrowed(mags.data(), {1, 1, T, F});
  // Segment 2 starts at frame 2 * 50 = 100, so only 51 of its 100 columns have input behind them.
  auto seg = s->segment(*arena, input, 2);
  ASSERT_TRUE(seg.ok());
  ASSERT_EQ(seg->dim(2), F);
  ASSERT_EQ(seg->dim(3), 100u);
  for (uint64_t f = 0; f < F; ++f)
    for (uint64_t t = 0; t < 100; ++t) {
      // The segment is stored bin by bin, the input frame by frame. Bin 2, column 0 sits at index
      // 200 and must hold 2000 + 100 + 0 + 1 = 2101.
      const float want = t < 51 ? static_cast<float>(1000 * f + 100 + t + 1) : 0.0f;
      ASSERT_EQ(seg->data()[f * 100 + t], want) << "f " << f << " t " << t;
    }
}

// Each row loads the model anew, since the mutation writes into the loaded records and would
// otherwise carry over into the next row.
TEST(AudioInsightCrnn, ConstructionRefusesRecordsThatDoNotFit) {
  using Mutation = std::function<void(AudioInsightCrnnConfig&, AudioInsightCrnnParams&)>;
  struct Row {
    const char* name;
    Mutation mutate;
    const char* message;
  } rows[] = {
      {"segment hop 0", [](auto& c, auto&) { c.segment_hop = 0; }, "CRNN segment_hop must be non-zero"},
      {"even kernel height", [](auto& c, auto&) { c.kernel = {4, 3}; }, "CRNN kernel (4, 3) must have odd"},
      {"even kernel width", [](auto& c, auto&) { c.kernel = {3, 2}; }, "CRNN kernel (3, 2) must have odd"},
      {"GRU layer missing", [](auto& c, auto&) { c.gru_layers = 3; }, "GruParams missing layer parameters"},
      {"five GRU layers", [](auto& c, auto& p) {
         c.gru_layers = 5;
         // Layers 2 and 3 borrow the weights of layer 1, so four layers are present and the
         // refusal comes from the index of the fifth, not from a missing record as in the row
         // before.
         p.gru.layers[2].emplace(p.gru.layers[1]->weight_ih.borrow(), p.gru.layers[1]->weight_hh.borrow(),
                                 p.gru.layers[1]->bias_ih->borrow(), p.gru.layers[1]->bias_hh->borrow());
         p.gru.layers[3].emplace(p.gru.layers[1]->weight_ih.borrow(), p.gru.layers[1]->weight_hh.borrow(),
                                 p.gru.layers[1]->bias_ih->borrow(), p.gru.layers[1]->bias_hh->borrow());
       }, "index out of range"},
      {"GRU bias missing", [](auto&, auto& p) { p.gru.layers[0]->bias_hh.reset(); }, "no hidden-hidden bias"},
      {"segment vector wider than the GRU input", [](auto& c, auto&) { c.pool3_size = {9, 4}; }, "weight_ih"},
      {"conv weights for other channels", [](auto& c, auto&) { c.channels2 = 6; }, "does not fit"},
      {"conv 6 width", [](auto& c, auto&) { c.pool3_size = {8, 5}; }, "does not fit"},
      {"head sizes not a prefix",
       [](auto& c, auto&) { c.head1.hidden_sizes = {std::nullopt, 8, std::nullopt}; }, "Expected layer config"},
      {"zero pool size", [](auto& c, auto&) { c.pool2_size = {0, 8}; }, ""},
      {"bias of the wrong length", [](auto&, auto& p) { std::swap(p.conv1.bias, p.conv2.bias); }, "bias holds"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto model = load("crnn_default");
    ASSERT_NE(model, nullptr);
    CrnnRecords& rec = analysis_test::network<CrnnRecords>(*model);
    r.mutate(rec.config, rec.params);
    auto net = AudioInsightCrnn::create(rec.config, rec.params);
    ASSERT_FALSE(net.ok());
    EXPECT_THAT(net.error().message(), ::testing::HasSubstr(r.message));
  }
}

TEST(AudioInsightCrnn, ForwardRefusesInputsThatDoNotFit) {
  auto model = load("crnn_default");
  ASSERT_NE(model, nullptr);
  const CrnnRecords& rec = analysis_test::network<CrnnRecords>(*model);
  auto net = AudioInsightCrnn::create(rec.config, rec.params);
  ASSERT_TRUE(net.ok());
  auto arena = analysis_test::arena_for(*model->section);
  // Sized for the largest shape below, 2 * 20 * 65 = 2600 floats; the other shapes view the same
  // buffer.
  std::vector<float> buf(2 * 20 * 65, 1.0f);
  // The shapes fail in turn by a batch of 2, by 2 channels and by a missing dimension.
  for (const auto& shape : {std::vector<uint64_t>{2, 1, 20, 65}, std::vector<uint64_t>{1, 2, 20, 65},
                            std::vector<uint64_t>{1, 20, 65}}) {
    auto heads = net->forward(*arena, Tensor::borrowed(buf.data(), std::span<const uint64_t>(shape)));
    ASSERT_FALSE(heads.ok());
    EXPECT_THAT(heads.error().message(), ::testing::HasSubstr("expected [1, 1, T, F]"));
  }
}

}  // namespace
}  // namespace murel
