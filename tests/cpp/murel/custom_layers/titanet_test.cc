/*
 * Checks TitaNet embeddings against stored reference values, and the errors given for spectra and
 * records that do not fit. One model is loaded on first use and shared by the TitaNet tests as a
 * mutable object, so a test that alters its parameters has to put them back before it can return.
 * Spectra enter as separate real and imaginary tensors of bins by frames, and results live in an
 * arena that must be idle again once they are released. The last test runs the mel feature step
 * alone on a small filterbank.
 */
#include "murel/custom_layers/titanet/titanet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "../../common/alloc_counter.h"
#include "../test_util.h"
#include "analysis_test_support.h"
#include "murel/custom_layers/titanet/mel_features.h"
#include "veqmodel/network_records.h"
#include "../level_builds.h"

namespace murel {
namespace {

using analysis_test::Case;
using analysis_test::LoadedModel;
using TitaNetRecords = veqmodel::ModelNetwork::TitaNet;

const std::string kNetwork = "titanet";

// One model serves every case; it is large, so it is read once.
LoadedModel& model() {
  // A function-local static is initialised on the first call, so the file is read when a test
  // first needs it and the model then lives until the process ends.
  static std::unique_ptr<LoadedModel> m =
      analysis_test::load_model(analysis_test::case_dir(kNetwork) + "/titanet.veqmodel");
  EXPECT_NE(m, nullptr);
  return *m;
}

// Returns a reference into the shared model, not a copy, so changes made through it are seen by
// every later caller.
TitaNetParams& params() { return analysis_test::network<TitaNetRecords>(model()).params; }

std::string case_file(const Case& c, const char* ext) {
  return analysis_test::case_dir(kNetwork) + "/" + c.name + ext;
}

TEST(TitaNet, EmbeddingMatchesReferenceAndRepeatsExactly) {
  for (const murel::testing::LevelBuild& build : murel::testing::runnable_builds()) {
    SCOPED_TRACE(build.name);
    // The level is given to the arena and not to create, so the same records are used at each
    // level and the arena is what differs.
    const murel::Hardware hardware = *murel::Hardware::host().at_level(build.level);
    auto net = TitaNet::create(params());
    ASSERT_TRUE(net.ok()) << net.error().message();
    auto arena = analysis_test::arena_for(*model().section, hardware);
    for (const Case& c : analysis_test::cases(kNetwork)) {
      SCOPED_TRACE(c.name);
      std::vector<float> re = analysis_test::read_values<float>(case_file(c, ".re"));
      std::vector<float> im = analysis_test::read_values<float>(case_file(c, ".im"));
      ASSERT_EQ(re.size(), c.bins * c.frames);
      const auto want = analysis_test::read_values<double>(case_file(c, ".emb"));
      // Declared per case and per build, so exact equality is required between two calls at one
      // level, but not between levels, where rounding may differ.
      std::vector<float> first;
      for (int call = 0; call < 2; ++call) {
        auto e = net->forward(*arena, Tensor::borrowed(re.data(), {c.bins, c.frames}),
                              Tensor::borrowed(im.data(), {c.bins, c.frames}));
        ASSERT_TRUE(e.ok()) << e.error().message();
        ASSERT_EQ(e->ndim(), 2u);
        ASSERT_EQ(e->dim(1), kTitaNetEmbedding);
        // The values are copied before release, and the arena is checked after it, because the
        // embedding itself still occupies arena memory until then.
        const auto got = analysis_test::values(*e);
        e->release();
        EXPECT_TRUE(analysis_test::arena_idle(*arena));
        if (call == 0) {
          // The first call is compared with the reference within a tolerance. The second must
          // equal the first exactly, which fails if a call leaves something behind that changes
          // the next one.
          EXPECT_TRUE(analysis_test::close_to_scale(got, want));
          first = got;
        } else {
          EXPECT_EQ(got, first);
        }
      }
    }
  }
}

TEST(TitaNet, ForwardTakesNothingFromTheProcessHeap) {
  if (!testing::kCountingAllocations) GTEST_SKIP() << "allocation counting is off in this build";
  auto net = TitaNet::create(params());
  ASSERT_TRUE(net.ok());
  auto arena = analysis_test::arena_for(*model().section);
  std::vector<float> re = testing::random_vector(257 * 10, 1), im = testing::random_vector(257 * 10, 2);
  bool ok = false;
  const long n = testing::count_blocking_calls([&] {
    auto e = net->forward(*arena, Tensor::borrowed(re.data(), {257, 10}), Tensor::borrowed(im.data(), {257, 10}));
    // Just the flag leaves the counted section; assertions inside it could allocate and raise the
    // count.
    ok = e.ok();
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(n, 0);
}

TEST(TitaNet, ForwardRefusesSpectraThatDoNotFit) {
  auto net = TitaNet::create(params());
  ASSERT_TRUE(net.ok());
  auto arena = analysis_test::arena_for(*model().section);
  // Sized for the larger row, 258 * 4 = 1032 values; the zero-frame row has no elements at all.
  // Real and imaginary parts can share the buffer because the rows differ in shape, not in
  // content.
  std::vector<float> buf(258 * 4, 0.5f);
  struct Row {
    const char* name;
    uint64_t bins, frames;
    const char* message;
  } rows[] = {
      {"zero frames", 257, 0, "at least one frame"},
      {"other bin count", 258, 4, "spectrum of 258 bins, mel filterbank expects 257"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto e = net->forward(*arena, Tensor::borrowed(buf.data(), {r.bins, r.frames}),
                          Tensor::borrowed(buf.data(), {r.bins, r.frames}));
    ASSERT_FALSE(e.ok());
    EXPECT_THAT(e.error().message(), ::testing::HasSubstr(r.message));
    EXPECT_TRUE(analysis_test::arena_idle(*arena));
  }
}

TEST(TitaNet, ConstructionRefusesRecordsThatDoNotFit) {
  // Each mutation is its own inverse, so the shared model is restored after its row.
  std::optional<JasperBlockParams> no_block;
  std::optional<JasperConvBlockParams> no_repeat;
  std::optional<JasperResidualParams> no_residual;
  // Declared before the table so that its lambda can capture it by reference. It is filled further
  // down, before the first toggle runs.
  Tensor flat_bank;
  using Mutation = std::function<void(TitaNetParams&)>;
  struct Row {
    const char* name;
    Mutation toggle;
    const char* message;
  } rows[] = {
      {"block 3 missing", [&](auto& p) { std::swap(p.blocks[3], no_block); }, "Params should exist"},
      {"sub-block 2 of block 1 missing", [&](auto& p) { std::swap(p.blocks[1]->repeats[2], no_repeat); },
       "Params should exist"},
      {"residual of block 2 missing", [&](auto& p) { std::swap(p.blocks[2]->residual, no_residual); },
       "JasperBlock residual params should exist"},
      {"pointwise weights of another block", [&](auto& p) {
         std::swap(p.blocks[0]->repeats[0]->pointwise.weight, p.blocks[4]->repeats[0]->pointwise.weight);
       }, "Conv1D weight"},
      {"depthwise kernel of another block", [&](auto& p) {
         std::swap(p.blocks[1]->repeats[0]->depthwise.weight, p.blocks[2]->repeats[0]->depthwise.weight);
       }, "Conv1D weight"},
      {"squeeze-excite of another width", [&](auto& p) {
         std::swap(p.blocks[3]->se_linear1, p.blocks[4]->se_linear1);
       }, ""},
      {"pool norms exchanged", [&](auto& p) { std::swap(p.pool_norm, p.pool_conv_norm); }, ""},
      {"a missing block is found before any block is built", [&](auto& p) {
         // Two faults at once: the swapped weights alone would give a "Conv1D weight" error from
         // block 0. Expecting "Params should exist" proves that the presence of block 3 is checked
         // before block 0 is built. The two swaps touch different members, so repeating both
         // restores the records.
         std::swap(p.blocks[0]->repeats[0]->pointwise.weight, p.blocks[1]->repeats[0]->pointwise.weight);
         std::swap(p.blocks[3], no_block);
       }, "Params should exist"},
      {"two-dimensional filterbank", [&](auto& p) { std::swap(p.mel_filterbank, flat_bank); },
       "mel filterbank of"},
  };
  const auto& bank = params().mel_filterbank;
  // Views the bank's own values with the leading dimension dropped, so nothing but the number of
  // dimensions is wrong. The model still owns the data.
  flat_bank = Tensor::borrowed(bank.data(), {bank.dim(1), bank.dim(2)});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.toggle(params());
    auto net = TitaNet::create(params());
    // The second toggle must come before the assertions: a failed ASSERT returns from the test at
    // once and would leave the shared model damaged for the tests after it.
    r.toggle(params());
    ASSERT_FALSE(net.ok());
    EXPECT_THAT(net.error().message(), ::testing::HasSubstr(r.message));
  }
  // Succeeds only if the toggles really restored the records, since any swap left in place is one
  // that create has just refused.
  EXPECT_TRUE(TitaNet::create(params()).ok());
}

TEST(MelFeatures, ConstantBandsNormaliseToZero) {
  auto arena = testing::make_arena();
  std::vector<float> bank = testing::random_vector(4 * 6, 3, 0.0f, 1.0f);
  const Tensor fb = Tensor::borrowed(bank.data(), {1, 4, 6});
  struct Row {
    const char* name;
    uint64_t frames;
    bool silent;
  } rows[] = {{"silence over two frames", 2, true}, {"one frame", 1, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The single frame gets random values so that its zeros must come from normalisation and not
    // from silent input.
    std::vector<float> re = r.silent ? std::vector<float>(6 * r.frames, 0.0f) : testing::random_vector(6 * r.frames, 4);
    std::vector<float> im = r.silent ? std::vector<float>(6 * r.frames, 0.0f) : testing::random_vector(6 * r.frames, 5);
    auto x = MelFeatures::forward(*arena, fb, Tensor::borrowed(re.data(), {6, r.frames}),
                                  Tensor::borrowed(im.data(), {6, r.frames}));
    ASSERT_TRUE(x.ok()) << x.error().message();
    ASSERT_EQ(x->ndim(), 3u);
    EXPECT_EQ(x->dim(1), 4u);
    // A band that does not change over time equals its own mean, so subtracting the mean gives 0.
    // This holds for two equal silent frames and for any single frame. The comparison also fails
    // on NaN, which a division by a zero deviation would produce.
    for (float v : analysis_test::values(*x)) EXPECT_EQ(v, 0.0f);
  }
}

}  // namespace
}  // namespace murel
