/*
 * Loads recorded models from disk, builds an ObservabilityUnet from their config and parameter
 * records, and checks its heads, its allocations and its refusals. Errors are expected as returned
 * values that carry a message, so a test looks at ok() before it touches the network, the heads or
 * the error. The records belong to the loaded model, which therefore stays in scope while they are
 * used. Refusals are table-driven, with one row for a bad shape or a damaged record and a fragment
 * of the message it must give.
 */
#include "murel/custom_layers/observability_unet/observability_unet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "analysis_test_support.h"
#include "veqmodel/network_records.h"
#include "../../common/alloc_counter.h"
#include "../level_builds.h"

namespace murel {
namespace {

using analysis_test::LoadedModel;
using UnetRecords = veqmodel::ModelNetwork::ObservabilityUnet;

const std::string kNetwork = "observability_unet";

// The caller owns the model and checks it for null before reading records, because those are
// handed out as references into it.
std::unique_ptr<LoadedModel> load(const std::string& name) {
  return analysis_test::load_model(analysis_test::case_dir(kNetwork) + "/" + name + ".veqmodel");
}

TEST(ObservabilityUnet, HeadsMatchReferenceAndRepeatExactly) {
  analysis_test::heads_match_reference_and_repeat<ObservabilityUnet, UnetRecords>(kNetwork, 2);
}

TEST(ObservabilityUnet, ForwardTakesNothingFromTheProcessHeap) {
  if (!testing::kCountingAllocations) GTEST_SKIP() << "allocation counting is off in this build";
  auto model = load("unet_default_odd_frames");
  ASSERT_NE(model, nullptr);
  const UnetRecords& rec = analysis_test::network<UnetRecords>(*model);
  auto net = ObservabilityUnet::create(rec.config, rec.params);
  ASSERT_TRUE(net.ok());
  auto arena = analysis_test::arena_for(*model->section);
  // The 37 * 65 = 2405 input values are allocated before counting starts, so the vector does not
  // show up in the count.
  std::vector<float> mags(37 * 65, 0.5f);
  bool ok = false;
  const long n = testing::count_blocking_calls([&] {
    auto heads = net->forward(*arena, Tensor::borrowed(mags.data(), {1, 1, 37, 65}));
    // The lambda just notes the outcome and the assertions follow after counting, which keeps
    // allocations made by the test framework out of the count.
    ok = heads.ok();
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(n, 0);
}

TEST(ObservabilityUnet, ForwardRefusesInputsThatDoNotFit) {
  auto model = load("unet_default_odd_frames");  // two stages, 65 bins
  ASSERT_NE(model, nullptr);
  const UnetRecords& rec = analysis_test::network<UnetRecords>(*model);
  auto net = ObservabilityUnet::create(rec.config, rec.params);
  ASSERT_TRUE(net.ok());
  auto arena = analysis_test::arena_for(*model->section);
  // One buffer serves the whole table, so it has the size of the largest shape: 8 * 66 = 528
  // values, against 2 * 4 * 65 = 520 for the two-channel row.
  std::vector<float> buf(8 * 66, 1.0f);
  struct Row {
    const char* name;
    std::vector<uint64_t> shape;
    const char* message;
  } rows[] = {
      {"wrong bins", {1, 1, 8, 66}, "expected [1, 1, T, 65]"},
      {"two channels", {1, 2, 4, 65}, "expected [1, 1, T, 65]"},
      {"three dimensions", {1, 8, 65}, "expected [1, 1, T, 65]"},
      {"fewer frames than the poolings halve", {1, 1, 3, 65}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto heads = net->forward(*arena, Tensor::borrowed(buf.data(), std::span<const uint64_t>(r.shape)));
    ASSERT_FALSE(heads.ok());
    EXPECT_THAT(heads.error().message(), ::testing::HasSubstr(r.message));
    // The arena is shared by the rows, so memory kept by a refused call is caught in its own row
    // before the next one runs.
    EXPECT_TRUE(analysis_test::arena_idle(*arena));
  }
}

TEST(ObservabilityUnet, ConstructionRefusesRecordsThatDoNotFit) {
  using Mutation = std::function<void(ObservabilityUnetConfig&, ObservabilityUnetParams&)>;
  struct Row {
    const char* name;
    // Edits the records in place before create reads them. Swapping the biases of two stages, for
    // example, leaves both present but gives each the length meant for the other.
    Mutation mutate;
    const char* message;
  } rows[] = {
      {"four stages", [](auto& c, auto&) { c.stage_count = 4; }, "stage_count 4 exceeds the 3 encoder stages"},
      {"even kernel height", [](auto& c, auto&) { c.kernel = {2, 3}; }, "kernel (2, 3) must have odd"},
      {"even kernel width", [](auto& c, auto&) { c.kernel = {3, 4}; }, "kernel (3, 4) must have odd"},
      {"zero kernel", [](auto& c, auto&) { c.kernel = {0, 3}; }, "must have odd, non-zero"},
      {"stage 2 missing", [](auto&, auto& p) { p.stages[1].reset(); }, "Expected encoder stage params"},
      {"weights for other channels", [](auto& c, auto&) { c.base_channels = 8; }, "does not fit"},
      {"projection for other bins", [](auto& c, auto&) { c.fft_size = 256; }, ""},
      {"too few bins for the stages", [](auto& c, auto&) { c.fft_size = 4; }, "leaves no frequency bins"},
      {"head sizes not a prefix",
       [](auto& c, auto&) { c.head2.hidden_sizes = {std::nullopt, 8, std::nullopt}; }, "Expected layer config"},
      {"head output size", [](auto& c, auto&) { c.head1_size = 4; }, ""},
      {"bias of the wrong length",
       [](auto&, auto& p) { std::swap(p.stages[0]->conv1.bias, p.stages[1]->conv1.bias); }, "bias holds"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The model is loaded again for every row because the mutation is not undone, and a later row
    // would otherwise fail on an earlier row's damage.
    auto model = load("unet_default_odd_frames");
    ASSERT_NE(model, nullptr);
    UnetRecords& rec = analysis_test::network<UnetRecords>(*model);
    r.mutate(rec.config, rec.params);
    auto net = ObservabilityUnet::create(rec.config, rec.params);
    ASSERT_FALSE(net.ok());
    EXPECT_THAT(net.error().message(), ::testing::HasSubstr(r.message));
  }
}

TEST(ObservabilityUnet, StageCountSetsTheBottleneckWidth) {
  struct Row {
    const char* name;
    // The expected width doubles with each stage from 4: 4 * 2^0 = 4, 4 * 2^1 = 8 and 4 * 2^3 =
    // 32. The 257 bins are the 512 / 2 + 1 of a real 512-point transform.
    uint64_t stages, bins, bottleneck;
  } rows[] = {
      {"unet_no_stage", 0, 65, 4},
      {"unet_one_stage_512", 1, 257, 8},
      {"unet_three_stages", 3, 257, 32},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto model = load(r.name);
    ASSERT_NE(model, nullptr);
    const UnetRecords& rec = analysis_test::network<UnetRecords>(*model);
    auto net = ObservabilityUnet::create(rec.config, rec.params);
    ASSERT_TRUE(net.ok()) << net.error().message();
    EXPECT_EQ(net->stage_count(), r.stages);
    EXPECT_EQ(net->bins(), r.bins);
    EXPECT_EQ(net->bottleneck_channels(), r.bottleneck);
  }
}

}  // namespace
}  // namespace murel
