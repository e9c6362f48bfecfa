#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "runner/enhancement_runner.h"
#include "runner/model_storage.h"
#include "runner/runner.h"
#include "runner_test_support.h"
#include "veqmodel/model_network.h"
#include "../common/small_stack.h"

namespace {

using runner::RunnerKind;
using runner_test::Complex;

constexpr const char* kKinds[] = {"enhancement", "tse_enhancement", "vad", "analysis", "fixed_rate_enhancement",
                                  "enrollment"};
constexpr const char* kVariants[] = {"audio_insight_crnn", "passthrough", "dfn", "dfn_vad", "fast_enhancer",
                                     "observability_unet", "titanet", "dfn3"};

// Every model kind with every network variant; combinations not listed are refused.
TEST(BuildRunner, KindAndVariantTable) {
  const std::map<std::string, RunnerKind> accepted = {
      {"enhancement-dfn", RunnerKind::Enhancement},
      {"enhancement-fast_enhancer", RunnerKind::Enhancement},
      {"enhancement-passthrough", RunnerKind::Enhancement},
      {"fixed_rate_enhancement-dfn", RunnerKind::Enhancement},
      {"fixed_rate_enhancement-fast_enhancer", RunnerKind::Enhancement},
      {"fixed_rate_enhancement-passthrough", RunnerKind::Enhancement},
      {"tse_enhancement-dfn", RunnerKind::TseEnhancement},
      {"vad-dfn_vad", RunnerKind::Vad},
      {"analysis-audio_insight_crnn", RunnerKind::Analyzer},
      {"analysis-observability_unet", RunnerKind::Analyzer},
      {"enrollment-titanet", RunnerKind::Enrollment},
      {"enhancement-dfn3", RunnerKind::Enhancement},
      {"fixed_rate_enhancement-dfn3", RunnerKind::Enhancement},
      {"vad-dfn3", RunnerKind::Vad},
  };
  for (const char* kind : kKinds) {
    for (const char* variant : kVariants) {
      const std::string name = std::string(kind) + "-" + variant;
      SCOPED_TRACE(name);
      auto model = runner_test::load(name);
      ASSERT_TRUE(model);
      auto r = runner::build_runner(model->section());
      const auto want = accepted.find(name);
      if (want == accepted.end()) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), murel::ErrorKind::Unsupported) << r.error().message();
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->kind, want->second);
      EXPECT_EQ(r->runner->kind(), want->second);
      EXPECT_EQ(r->runner->model_id(), model->section().id);
      EXPECT_EQ(&r->runner->metadata(), &model->section().metadata);
      if (std::string(kind) == "fixed_rate_enhancement") {
        EXPECT_EQ(r->runner->bins(), 481u);
      }
      r->runner.reset();
    }
  }
}

// Every network is built on the heap, not in the builder's frames: any of them builds on a thread
// with a 128 KiB stack.
TEST(BuildRunner, EveryNetworkBuildsOnA128KiBStack) {
  const size_t bytes = std::max<size_t>(128 * 1024, veq_testing::kSmallStackBytes);
  for (const char* name : {"enhancement-dfn", "enhancement-fast_enhancer", "tse_enhancement-dfn", "vad-dfn_vad",
                           "analysis-audio_insight_crnn", "analysis-observability_unet", "enrollment-titanet"}) {
    SCOPED_TRACE(name);
    auto model = runner_test::load(name);
    ASSERT_TRUE(model);
    bool built = false;
    const veq_testing::StackRun run =
        veq_testing::run_on_small_stack([&] { built = runner::build_runner(model->section()).ok(); }, bytes);
    ASSERT_TRUE(run.ran);
    EXPECT_TRUE(built);
    std::printf("%s: deepest stack use %zu bytes of %zu\n", name, run.peak_bytes, bytes);
  }
}

TEST(BuildRunner, BinsAndBuffers) {
  struct Row {
    const char* model;
    uint64_t bins;
    uint64_t input_len;
    const char* network;  // the network variant, or null for none
  };
  const Row rows[] = {
      {"enhancement-dfn", 161, 2 * 161 * 3, "Dfn"},
      {"enhancement-fast_enhancer", 129, 2 * 129 * 3, "FastEnhancer"},
      {"enhancement-passthrough", 161, 1, nullptr},
      {"fixed_rate_enhancement-dfn", 481, 2 * 481 * 3, "Dfn"},
      {"fixed_rate_enhancement-passthrough", 481, 1, nullptr},
      {"tse_enhancement-dfn", 161, 2 * 161 * 3, "Dfn"},
      {"vad-dfn_vad", 161, 2 * 161 * 3, "DfnVad"},
      {"analysis-observability_unet", 65, 65 * 64, "ObservabilityUnet"},
      {"analysis-audio_insight_crnn", 65, 65 * 64, "AudioInsightCrnn"},
      {"enrollment-titanet", 257, 2 * 257 * 30, "TitaNet"},
      {"enhancement-dfn3", 161, 2 * 161 * 5, "Dfn3"},
      {"vad-dfn3", 161, 2 * 161 * 5, "Dfn3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    auto b = runner_test::build(row.model);
    ASSERT_TRUE(b.runner);
    EXPECT_EQ(b->bins(), row.bins);
    EXPECT_EQ(b->storage().input().size(), row.input_len);
    if (row.network == nullptr) {
      EXPECT_FALSE(b->storage().has_network());
    } else {
      ASSERT_TRUE(b->storage().has_network());
      EXPECT_STREQ(veqmodel::model_network_name(b->storage().network_index()), row.network);
    }
    const auto& s = b.model->section();
    // Never more than the file asks (what is reserved is measured: see ArenasFollowTheNetwork).
    const murel::Arena& a = b->storage().arena();
    EXPECT_LE(a.bump.capacity(), s.bump_arena_size);
    EXPECT_LE(a.stack.capacity(), s.stack_arena_size);
    EXPECT_LE(a.heap.capacity(), s.heap_arena_size);
    const auto in = b->storage().input();
    EXPECT_TRUE(std::all_of(in.begin(), in.end(), [](float v) { return v == 0.0f; }));
  }
}

// A VAD model whose Dfn3 has no VAD head has nothing to run.
TEST(BuildRunner, RefusesDfn3VadModelWithoutItsHead) {
  auto model = runner_test::load("vad-dfn3-no-head");
  ASSERT_TRUE(model);
  auto r = runner::build_runner(model->section());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), murel::ErrorKind::Unsupported);
  EXPECT_STREQ(r.error().message(), "model type unsupported: VAD model with a Dfn3 network without a VAD head");
}

// Networks built for another spectrum than the model's STFT delivers would be fed windows and
// give frames of the wrong size, and a record one output too wide on a path that adds a residual
// would have the block sum part of two mis-sized maps: the factory refuses them as model faults.
TEST(BuildRunner, RefusesNetworksWhoseSizesDoNotFit) {
  for (const char* name : {"fixed-rate-dfn-320", "vad-dfn-vad-at-256", "wide-dfn-df-output",
                           "wide-fast-enhancer-channel-linear", "wide-titanet-residual"}) {
    SCOPED_TRACE(name);
    auto model = runner_test::load(name);
    ASSERT_TRUE(model);
    auto r = runner::build_runner(model->section());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), murel::ErrorKind::Invalid) << r.error().message();
  }
}

// A file's arena sizes bound what a runner reserves, so the loader refuses any above 1 GiB, naming
// it, before a runner is built; sizes whose sum would wrap never reach the arena arithmetic.
TEST(LoadModel, RefusesArenasAboveTheLimit) {
  struct Case {
    const char* name;
    const char* arena;  // named in the error; null: loads
  } cases[] = {
      {"arena-bump-max", "bump"},          {"arena-stack-rounding", "stack"},
      {"arena-sum-wraps", "bump"},         {"arena-heap-past-limit", "heap"},
      {"arena-stack-just-past", "stack"},  {"arena-heap-just-past", "heap"},
      {"arena-at-limit", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runner::load_model_file(runner_test::models_dir() + "/" + c.name + ".veqmodel");
    if (c.arena == nullptr) {
      ASSERT_TRUE(r.model) << "at the limit";
      EXPECT_EQ(r.model->section().heap_arena_size, runner::kMaxArenaBytes);
      continue;
    }
    ASSERT_FALSE(r.model);
    ASSERT_TRUE(r.error);
    const auto* e = std::get_if<veqmodel::ModelContainerError>(r.error.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->to_string(), std::string("model container decode error: ") + c.arena +
                                  " arena size exceeds the 1 GiB limit");
  }
}

// What a runner reserves follows what its network uses, measured when it is built: a file asking
// 1 GiB for each arena gets what the network needs (with room to spare), and the runner then runs
// many steps in it.
TEST(BuildRunner, ArenasFollowTheNetwork) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  for (const char* name : {"dfn-arenas-1g", "dfn-vad-arenas-1g", "pass-arenas-1g"}) {
    SCOPED_TRACE(name);
    auto b = runner_test::build(name);
    ASSERT_TRUE(b.runner);
    const murel::Arena& a = b->storage().arena();
    EXPECT_LT(a.bump.capacity() + a.stack.capacity() + a.heap.capacity(), 16 * kMiB);
    for (int i = 0; i < 50; ++i) {
      auto frame = runner_test::random_frames(1, b->bins(), 100 + i);
      if (b.kind == runner::RunnerKind::Vad) {
        const float p = b.process_vad(frame);
        ASSERT_TRUE(p >= 0.0f && p <= 1.0f) << p;
      } else {
        (void)b.process_frame(frame);
        ASSERT_TRUE(std::all_of(frame.begin(), frame.end(), [](Complex c) { return std::isfinite(std::abs(c)); }));
      }
    }
    b->reset();
    auto frame = runner_test::random_frames(1, b->bins(), 7);
    if (b.kind == runner::RunnerKind::Vad) {
      const float p = b.process_vad(frame);
      EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
    } else {
      (void)b.process_frame(frame);
    }
  }
}

// A file asking arenas too small for its network is refused when the runner is built, as a model
// fault naming the arenas and what ran out, never at the first hop.
TEST(BuildRunner, RefusesArenasTooSmallForTheNetwork) {
  const char* names[] = {"dfn-arenas-0",     "dfn-arenas-1", "dfn-arenas-64",
                         "dfn-vad-arenas-0", "dfn-vad-arenas-1", "dfn-vad-arenas-64"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto model = runner_test::load(name);
    ASSERT_TRUE(model);
    auto r = runner::build_runner(model->section());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), murel::ErrorKind::Invalid);
    const std::string message = r.error().message();
    EXPECT_NE(message.find("carried states do not fit the model's arenas"), std::string::npos) << message;
    EXPECT_NE(message.find("Failed to allocate"), std::string::npos) << message;
  }
  // A network without a planned pass is measured by a trial step, which fails there.
  auto model = runner_test::load("titanet-arenas-4096");
  ASSERT_TRUE(model);
  auto r = runner::build_runner(model->section());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), murel::ErrorKind::Invalid);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("trial step fails in the model's arenas (bump 4096"));
}

// An analysis network is planned for the model's whole window when its runner is built, and its
// heads must give the scores: a model that fails either is refused then, naming why, rather than
// failing every analysis.
TEST(BuildRunner, RefusesAnalysisNetworksItCannotRun) {
  struct Case {
    const char* name;
    const char* why;
  } cases[] = {
      {"analysis-crnn-short-head", "heads give 2 and 7 values"},
      {"analysis-observability_unet-window-3", "cannot run the model's window of 3 frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = runner_test::load(c.name);
    ASSERT_TRUE(model);
    auto r = runner::build_runner(model->section());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), murel::ErrorKind::Invalid);
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.why));
  }
  // The same short window suits the CRNN, which reads it in one segment.
  auto crnn = runner_test::build("analysis-audio_insight_crnn-window-3");
  ASSERT_TRUE(crnn.runner);
  runner::AnalyzerScores out{};
  EXPECT_TRUE(crnn.analysis().process_analysis(runner_test::random_frames(3, crnn->bins(), 6), out).ok());
}

// A planned hop keeps its buffers in the network and takes only its carried states from the
// arenas, once, at build: arenas of 4 KiB hold them, a 4 KiB stack is no limit, and every hop runs.
TEST(BuildRunner, PlannedHopsNeedOnlyTheirStatesFromTheArenas) {
  for (const char* name : {"dfn-arenas-4096", "dfn-vad-arenas-4096", "dfn-stack-4k"}) {
    SCOPED_TRACE(name);
    auto b = runner_test::build(name);
    ASSERT_TRUE(b.runner);
    // The plan sizes the arenas: the states' bump region, no stack, no heap.
    const murel::Arena& a = b->storage().arena();
    const uint64_t bump = a.bump.used();
    EXPECT_GT(bump, 0u);
    EXPECT_EQ(a.bump.capacity(), bump);
    EXPECT_EQ(a.stack.capacity() + a.heap.capacity(), 0u);
    auto frame = runner_test::random_frames(1, b->bins(), 5);
    for (int i = 0; i < 3; ++i) {
      if (b.kind == runner::RunnerKind::Vad) {
        const float p = b.process_vad(frame);
        EXPECT_GE(p, 0.0f);
        EXPECT_LE(p, 1.0f);
      } else {
        (void)b.process_frame(frame);
      }
    }
    EXPECT_EQ(b->storage().arena().bump.used(), bump);
  }
}

TEST(BuildRunner, PassthroughRunsWithEmptyArena) {
  auto b = runner_test::build("pass-zero-arena");
  ASSERT_TRUE(b.runner);
  EXPECT_EQ(b->storage().arena().block().size(), 1u);
  auto frame = runner_test::random_frames(1, b->bins(), 3);
  const auto before = frame;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(b.process_frame(frame).has_value());
  }
  EXPECT_EQ(frame, before);
  b->reset();
  EXPECT_EQ(b->storage().input()[0], 0.0f);
}

// A runner offers exactly the step of its kind, and only the target-speaker runner takes embeddings.
TEST(BuildRunner, OffersOnlyTheStepOfItsKind) {
  struct Row {
    const char* model;
    bool enhancement, vad, analysis, enrollment;
  } rows[] = {
      {"enhancement-dfn", true, false, false, false},      {"tse-film", true, false, false, false},
      {"enhancement-passthrough", true, false, false, false}, {"vad-dfn_vad", false, true, false, false},
      {"vad-dfn3", false, true, false, false},             {"analysis-observability_unet", false, false, true, false},
      {"analysis-audio_insight_crnn", false, false, true, false}, {"enrollment-titanet", false, false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    auto model = runner_test::load(row.model);
    ASSERT_TRUE(model);
    auto b = runner::build_runner(model->section());
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->enhancement_step() != nullptr, row.enhancement);
    EXPECT_EQ(b->vad_step() != nullptr, row.vad);
    EXPECT_EQ(b->analysis_step() != nullptr, row.analysis);
    EXPECT_EQ(b->enrollment_step() != nullptr, row.enrollment);
    b->runner.reset();
  }
  auto enh = runner_test::build("enhancement-dfn");
  ASSERT_TRUE(enh.runner);
  runner::SpeakerEmbedding e{murel::Tensor(), 0};
  EXPECT_FALSE(enh->set_embedding(e).ok());
  EXPECT_FALSE(enh->embedding().has_value());
  const auto in = enh->storage().input();
  EXPECT_TRUE(std::all_of(in.begin(), in.end(), [](float v) { return v == 0.0f; }));
}

struct StorageRow {
  runner::ArenaSizes sizes;
  uint64_t input_len;
  uint64_t block_size, stack_offset, heap_offset, buffer_len;
};

TEST(ModelStorage, Layout) {
  const StorageRow rows[] = {
      {{0, 0, 0}, 0, 1, 0, 0, 1},
      {{1, 0, 0}, 5, 64, 64, 64, 5},
      {{100, 200, 300}, 37, 128 + 256 + 300, 128, 384, 37},
      {{64, 64, 1}, 1, 129, 64, 128, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.sizes.bump << "/" << r.sizes.stack << "/" << r.sizes.heap);
    auto s = runner::ModelStorage::create(r.sizes, r.input_len, nullptr);
    ASSERT_TRUE(s.ok()) << s.error().message();
    const murel::Arena& a = s->arena();
    const uint8_t* base = a.block().data();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s->input().data()) % 64, 0u);
    EXPECT_EQ(a.block().size(), r.block_size);
    EXPECT_EQ(a.bump.base(), base);
    EXPECT_EQ(a.stack.base() - base, static_cast<ptrdiff_t>(r.stack_offset));
    EXPECT_EQ(a.heap.base() - base, static_cast<ptrdiff_t>(r.heap_offset));
    EXPECT_EQ(a.bump.capacity(), r.sizes.bump);
    EXPECT_EQ(a.stack.capacity(), r.sizes.stack);
    EXPECT_EQ(a.heap.capacity(), r.sizes.heap);
    EXPECT_EQ(s->input().size(), r.buffer_len);
    EXPECT_FALSE(s->has_network());
    EXPECT_TRUE(std::all_of(base, base + a.block().size(), [](uint8_t v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(s->input().begin(), s->input().end(), [](float v) { return v == 0.0f; }));
  }
}

TEST(ModelStorage, RefusesSizesThatOverflow) {
  constexpr uint64_t kTop = UINT64_MAX;
  const std::pair<runner::ArenaSizes, uint64_t> rows[] = {
      {{kTop, 0, 0}, 1},
      {{0, kTop - 30, 0}, 1},
      {{uint64_t{1} << 63, uint64_t{1} << 63, 64}, 1},
      {{0, 0, (uint64_t{1} << 63) - 63}, 1},
      {{0, 0, 0}, uint64_t{1} << 62},       // 2^64 bytes of floats
      {{0, 0, 0}, (uint64_t{1} << 61) + 1},  // just above 2^63 bytes
  };
  for (const auto& [sizes, len] : rows) {
    SCOPED_TRACE(::testing::Message() << sizes.bump << "/" << sizes.stack << "/" << sizes.heap << " len " << len);
    auto s = runner::ModelStorage::create(sizes, len, nullptr);
    EXPECT_FALSE(s.ok());
  }
}

}  // namespace
