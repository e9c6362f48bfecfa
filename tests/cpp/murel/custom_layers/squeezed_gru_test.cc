/*
 * Checks SqueezedGru against a plain double-precision model of the same block that uses the same
 * random weights. make_weights fills one Weights object with the reference arrays and the tensor
 * records that borrow them, create takes the records, and both sides then receive the same frames
 * in chunks of varying length, so hidden state has to carry over between calls. The streaming test
 * also watches the arena: stack and heap must be empty again after a call, while the state keeps
 * one address in the bump region. A separate test covers configurations and records that create
 * must refuse.
 */
#include "murel/custom_layers/dfn/squeezed_gru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "../gru_reference.h"
#include "../test_util.h"

namespace murel {
namespace {

using namespace murel::testing;

// Group k reads inputs k * i to k * i + i - 1 and writes outputs k * o to k * o + o - 1, with no
// mixing between groups. The widths i and o are per group: a layer from 16 to 8 with two groups
// has i = 8 and o = 4.
struct RefGrouped {
  std::vector<std::vector<float>> w, b;  // per group [i, o] and [o]
  uint64_t groups = 0, i = 0, o = 0;

  std::vector<double> apply(const std::vector<double>& x, uint64_t rows, bool relu) const {
    std::vector<double> y(rows * groups * o);
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t k = 0; k < groups; ++k)
        for (uint64_t j = 0; j < o; ++j) {
          // The sum starts at the bias and runs in double, so the rounding error of the reference
          // stays far below the 1e-4 tolerance used later.
          double s = b[k][j];
          for (uint64_t c = 0; c < i; ++c) s += x[r * groups * i + k * i + c] * w[k][c * o + j];
          // Weights are stored input first, matching the [i, o] tensors given to the block: with o
          // = 4, the weight from input 2 to output 1 is w[k][2 * 4 + 1] = w[k][9]. The relu comes
          // after the bias, so a sum of -0.2 becomes 0.
          y[r * groups * o + k * o + j] = relu ? std::max(s, 0.0) : s;
        }
    return y;
  }
};

// All weights of a SqueezedGru, the record that borrows them and their reference forms.
struct Weights {
  RefGrouped input, output;
  std::vector<RefGruLayer> gru;
  SqueezedGruParams params;
};

// Fills g and returns a record whose tensors point into g's vectors, so g must outlive the record
// and its vectors must not be resized. The group count must be non-zero and divide both widths,
// since the divisions below would otherwise fail or drop the remainder.
GroupedLinearParams grouped_params(RefGrouped& g, uint64_t in, uint64_t out, uint64_t groups, uint32_t seed) {
  g.groups = groups;
  g.i = in / groups;
  g.o = out / groups;
  g.w.resize(groups);
  g.b.resize(groups);
  GroupedLinearParams p;
  p.group_count = groups;
  for (uint64_t k = 0; k < groups; ++k) {
    // Group k takes seeds seed + 2k for weights and seed + 2k + 1 for biases, so two groups
    // starting at 500 use 500 to 503 and no two arrays are equal by accident.
    g.w[k] = random_vector(g.i * g.o, seed + 2 * k, -0.6f, 0.6f);
    g.b[k] = random_vector(g.o, seed + 2 * k + 1, -0.3f, 0.3f);
    p.groups[k] = LinearParams{Tensor::borrowed(g.w[k].data(), {g.i, g.o}), Tensor::borrowed(g.b[k].data(), {g.o})};
  }
  return p;
}

// The object is filled in place behind a pointer because the records borrow from its own vectors.
// A copy of Weights would still point into the original.
std::unique_ptr<Weights> make_weights(const SqueezedGruConfig& c, uint32_t seed) {
  auto w = std::make_unique<Weights>();
  const uint64_t H = c.hidden_size;
  w->params.input = grouped_params(w->input, c.input_size, H, c.groups, seed);
  w->gru.resize(c.num_layers);
  w->params.gru.layer_count = c.num_layers;
  for (uint64_t l = 0; l < c.num_layers; ++l) {
    RefGruLayer& L = w->gru[l];
    // The grouped input layer has already brought the width to H, so every GRU layer, the first
    // included, takes H inputs.
    L.in = H;
    // The 3 * H columns serve the two gates and the candidate state of a GRU. Layer 0 uses seed
    // offsets 100 to 103 and layer 1 uses 104 to 107, clear of the at most 16 seeds of an
    // eight-group input layer and of the output layer's, which start at 200.
    L.wih = random_vector(H * 3 * H, seed + 100 + 4 * l, -0.5f, 0.5f);
    L.whh = random_vector(H * 3 * H, seed + 101 + 4 * l, -0.5f, 0.5f);
    L.bih = random_vector(3 * H, seed + 102 + 4 * l, -0.5f, 0.5f);
    L.bhh = random_vector(3 * H, seed + 103 + 4 * l, -0.5f, 0.5f);
    w->params.gru.layers[l] =
        GruLayerParams{Tensor::borrowed(L.wih.data(), {H, 3 * H}), Tensor::borrowed(L.whh.data(), {H, 3 * H}),
                       Tensor::borrowed(L.bih.data(), {3 * H}), Tensor::borrowed(L.bhh.data(), {3 * H})};
  }
  if (c.output_size) w->params.output = grouped_params(w->output, H, *c.output_size, c.groups, seed + 200);
  return w;
}

// The block in double precision: grouped input layer, GRU, optional grouped output layer.
class RefSqueezedGru {
 public:
  RefSqueezedGru(const SqueezedGruConfig& c, const Weights& w, uint64_t batch)
      : c_(c), w_(w), batch_(batch), gru_(c.hidden_size, w.gru, true, batch) {}
  void reset() { gru_.reset(); }
  // x: batch rows of one time step.
  std::vector<double> step(const std::vector<double>& x) {
    // One relu flag governs both grouped layers. Without an output layer the GRU result is
    // returned as it is, with no relu applied.
    auto y = w_.input.apply(x, batch_, c_.relu);
    auto z = gru_.step(y);
    return c_.output_size ? w_.output.apply(z, batch_, c_.relu) : z;
  }

 private:
  SqueezedGruConfig c_;
  // Held by reference, so the Weights object must live longer than this reference block.
  const Weights& w_;
  uint64_t batch_;
  RefGru gru_;
};

// Fills the arena's stack and heap with NaN, which carries through sums and products, so a kernel
// that reads working memory before writing it spoils its output visibly. The capacities are in
// bytes, hence the division by 4. Run it before anything is allocated, as it overwrites both
// regions from their base.
void poison(Arena& arena) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::fill_n(reinterpret_cast<float*>(arena.stack.base()), arena.stack.capacity() / 4, nan);
  std::fill_n(reinterpret_cast<float*>(arena.heap.base()), arena.heap.capacity() / 4, nan);
}

struct BlockCase {
  const char* name;
  SqueezedGruConfig config;
  uint64_t batch;  // 0: two-dimensional [T, F] input
};

// Found by the test framework through argument-dependent lookup, it makes failures show the case
// name instead of the raw bytes of the struct.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class SqueezedGruStream : public ::testing::TestWithParam<BlockCase> {};

TEST_P(SqueezedGruStream, MatchesReferenceAcrossCallsAndResets) {
  const BlockCase& c = GetParam();
  const SqueezedGruConfig& cfg = c.config;
  const uint64_t F = cfg.input_size, H = cfg.hidden_size, L = cfg.num_layers;
  const uint64_t O = cfg.output_size.value_or(H);
  // Two-dimensional input is treated as a batch of one in time-major order: with B = 1 the index
  // (t * B + b) * width + f reduces to t * width + f, which is the [T, F] layout.
  const uint64_t B = c.batch == 0 ? 1 : c.batch;
  const bool bf = cfg.batch_first && c.batch != 0;
  auto w = make_weights(cfg, 500);
  auto block = SqueezedGru::create(cfg, w->params);
  ASSERT_TRUE(block.ok()) << block.error().message();
  EXPECT_EQ(block->has_output_layer(), cfg.output_size.has_value());
  block->reset();  // before the first call: nothing to clear
  EXPECT_FALSE(block->hidden().has_value());

  // This second block stays unused until after the reset below, where it shows what a block
  // without history returns.
  auto fresh = SqueezedGru::create(cfg, w->params);
  ASSERT_TRUE(fresh.ok());
  RefSqueezedGru ref(cfg, *w, B);
  auto arena = make_arena();
  auto fresh_arena = make_arena();
  poison(*arena);
  poison(*fresh_arena);

  auto shape_of = [&](uint64_t T, uint64_t width) {
    if (c.batch == 0) return std::vector<uint64_t>{T, width};
    return bf ? std::vector<uint64_t>{B, T, width} : std::vector<uint64_t>{T, B, width};
  };
  // With B = 2, T = 3 and width 16, the values of t = 1, b = 1 start at (1 * 3 + 1) * 16 = 64 when
  // batch comes first and at (1 * 2 + 1) * 16 = 48 in time-major order.
  auto index = [&](uint64_t t, uint64_t b, uint64_t f, uint64_t T, uint64_t width) {
    return bf ? (b * T + t) * width + f : (t * B + b) * width + f;
  };
  // x[(t * B + b) * F + f]; returns the block's output in its own layout.
  auto run = [&](SqueezedGru& s, Arena& a, const std::vector<float>& x, uint64_t T) -> std::vector<float> {
    auto shape = shape_of(T, F);
    auto in = a.heap.alloc_tensor(std::span<const uint64_t>(shape));
    EXPECT_TRUE(in.ok());
    for (uint64_t t = 0; t < T; ++t)
      for (uint64_t b = 0; b < B; ++b)
        for (uint64_t f = 0; f < F; ++f) in->data()[index(t, b, f, T, F)] = x[(t * B + b) * F + f];
    // The input is moved into the call, so the empty heap checked below also proves that the block
    // gave the input's memory back.
    auto y = s.forward(a, std::move(in).value());
    EXPECT_TRUE(y.ok()) << c.name << ": " << y.error().message();
    // ASSERT macros need a function returning void, so this lambda records the failure, returns an
    // empty vector and leaves it to the caller's HasFailure check to stop the test.
    if (!y.ok()) return {};
    EXPECT_TRUE(std::ranges::equal(y->shape(), shape_of(T, O))) << c.name;
    EXPECT_EQ(a.stack.used_bytes(), 0u) << c.name;
    // The values are copied out before release, since the memory behind y returns to the arena
    // there.
    auto out = to_vector(y.value());
    y->release();
    EXPECT_EQ(a.heap.used_bytes(), 0u) << c.name;
    return out;
  };
  auto want_of = [&](const std::vector<float>& x, uint64_t T) {
    std::vector<double> want(T * B * O);
    for (uint64_t t = 0; t < T; ++t) {
      const std::vector<double> xt(x.begin() + t * B * F, x.begin() + (t + 1) * B * F);
      // Each step advances the reference's hidden state, so want_of must be called exactly once
      // per chunk and in the order in which the block received them.
      const auto y = ref.step(xt);
      for (uint64_t b = 0; b < B; ++b)
        for (uint64_t j = 0; j < O; ++j) want[index(t, b, j, T, O)] = y[b * O + j];
    }
    return want;
  };

  // Twelve calls cover 19 time steps. The reference takes them one by one, so a block that
  // mishandles state inside a longer chunk or between two calls drifts away from it.
  const std::vector<uint64_t> chunks = {1, 1, 2, 1, 3, 1, 1, 1, 4, 1, 1, 2};
  uint32_t seed = 900;
  uint64_t bump = 0;
  const float* state_data = nullptr;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const uint64_t T = chunks[i];
    const auto x = random_vector(T * B * F, seed++, -2.0f, 2.0f);
    const auto out = run(*block, *arena, x, T);
    ASSERT_FALSE(HasFailure());
    expect_close(out, want_of(x, T), 1e-4, (std::string(c.name) + " chunk " + std::to_string(i)).c_str());
    ASSERT_TRUE(block->hidden().has_value());
    const Tensor& h = *block->hidden();
    EXPECT_EQ(h.kind(), AllocationKind::Borrowed);
    EXPECT_TRUE(std::ranges::equal(h.shape(), c.batch == 0 ? std::vector<uint64_t>{L, H}
                                                           : std::vector<uint64_t>{L, B, H}));
    // The baseline is read after the first call because the state is allocated there, when the
    // batch size becomes known. Any later growth or change of address is a failure.
    if (i == 0) {
      bump = arena->bump.used();
      state_data = h.data();
    }
    EXPECT_EQ(arena->bump.used(), bump) << "the state is taken from the bump region once";
    EXPECT_EQ(h.data(), state_data);
  }

  // Two-dimensional input has no batch dimension that could disagree with the state, so that case
  // skips this part.
  if (c.batch != 0) {
    // A batch that does not match the kept state is refused and the state is kept.
    const auto x = random_vector((B + 1) * F, 7);
    auto shape = bf ? std::vector<uint64_t>{B + 1, 1, F} : std::vector<uint64_t>{1, B + 1, F};
    auto in = arena->heap.alloc_tensor(std::span<const uint64_t>(shape));
    ASSERT_TRUE(in.ok());
    // With a single time step both layouts store the B + 1 rows in the same order, so a straight
    // copy fits either shape.
    std::copy(x.begin(), x.end(), in->data());
    auto y = block->forward(*arena, std::move(in).value());
    ASSERT_FALSE(y.ok());
    // For two layers, batch 1 and hidden width 8 this reads "GRU state has shape [2, 1, 8],
    // expected a contiguous [2, 2, 8]".
    const std::string want = "GRU state has shape [" + std::to_string(L) + ", " + std::to_string(B) + ", " +
                             std::to_string(H) + "], expected a contiguous [" + std::to_string(L) + ", " +
                             std::to_string(B + 1) + ", " + std::to_string(H) + "]";
    EXPECT_EQ(y.error().message(), want);
    ASSERT_TRUE(block->hidden().has_value());
    EXPECT_EQ(block->hidden()->data(), state_data);
    EXPECT_EQ(arena->heap.used_bytes(), 0u);
    EXPECT_EQ(arena->stack.used_bytes(), 0u);
  }

  // After a reset the block continues exactly as a fresh one does, in its kept state memory.
  block->reset();
  // Block and reference must be reset together, or the comparisons below would start from
  // different states.
  ref.reset();
  for (size_t i = 0; i < 4; ++i) {
    const uint64_t T = i % 2 + 1;
    const auto x = random_vector(T * B * F, seed++, -2.0f, 2.0f);
    const auto out = run(*block, *arena, x, T);
    const auto first = run(*fresh, *fresh_arena, x, T);
    ASSERT_FALSE(HasFailure());
    // Both blocks run the same arithmetic on the same input, so equality is demanded byte for
    // byte. State left over from before the reset would show here even if it were small enough to
    // pass the tolerance.
    EXPECT_EQ(std::memcmp(out.data(), first.data(), out.size() * sizeof(float)), 0) << c.name << " step " << i;
    expect_close(out, want_of(x, T), 1e-4, (std::string(c.name) + " after reset " + std::to_string(i)).c_str());
    EXPECT_EQ(arena->bump.used(), bump);
    EXPECT_EQ(block->hidden()->data(), state_data);
  }
}

SqueezedGruConfig cfg(std::optional<uint64_t> output, uint64_t layers, uint64_t groups, bool batch_first, bool relu,
                      uint64_t input, uint64_t hidden) {
  return SqueezedGruConfig{output, layers, groups, batch_first, relu, input, hidden};
}

// The widths divide evenly by the groups in every row; eight groups over 16 to 8 leave just 2
// inputs and 1 output per group. The case name becomes part of the test name, so it must be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SqueezedGruStream,
    ::testing::Values(BlockCase{"one_layer_one_group", cfg(std::nullopt, 1, 1, true, true, 16, 8), 1},
                      BlockCase{"two_layers_two_groups_output", cfg(12, 2, 2, true, true, 16, 8), 1},
                      BlockCase{"eight_groups_output_no_relu_batch2", cfg(16, 1, 8, true, false, 16, 8), 2},
                      BlockCase{"two_layers_2d_input", cfg(std::nullopt, 2, 2, true, true, 12, 10), 0},
                      BlockCase{"time_major_batch2_output", cfg(8, 2, 2, false, true, 16, 8), 2}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

TEST(SqueezedGru, ConstructionFailures) {
  struct Case {
    const char* name;
    SqueezedGruConfig config;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*mutate)(SqueezedGruParams&);
    const char* message;
  };
  const Case cases[] = {
      {"output layer without weights", cfg(12, 1, 2, true, true, 16, 8),
       [](SqueezedGruParams& p) { p.output.reset(); },
       "SqueezedGru is configured with an output layer but no weights were provided"},
      {"GRU layer without hidden-hidden bias", cfg(std::nullopt, 2, 2, true, true, 16, 8),
       [](SqueezedGruParams& p) { p.gru.layers[1]->bias_hh.reset(); },
       "GRU layer was configured with bias but no hidden-hidden bias was provided"},
      {"GRU layer missing", cfg(std::nullopt, 2, 2, true, true, 16, 8),
       [](SqueezedGruParams& p) { p.gru.layers[1].reset(); }, "GruParams missing layer parameters"},
      {"input group slot missing", cfg(std::nullopt, 1, 2, true, true, 16, 8),
       [](SqueezedGruParams& p) { p.input.groups[1].reset(); }, "Params should exist"},
      {"output group slot missing", cfg(12, 1, 2, true, true, 16, 8),
       [](SqueezedGruParams& p) { p.output->groups[1].reset(); }, "Params should exist"},
  };
  for (const auto& c : cases) {
    auto w = make_weights(c.config, 3);
    // Weights are made for a valid configuration and damaged afterwards, so the one removed part
    // is the reason for the refusal.
    c.mutate(w->params);
    auto s = SqueezedGru::create(c.config, w->params);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_STREQ(s.error().message(), c.message) << c.name;
  }
  // Here the configuration is at fault, so it cannot be passed to make_weights: zero groups would
  // divide by zero. The weights use one group unless the row asks for two. In the last row 12
  // splits into 3 groups of 4, but 8 leaves a remainder of 2.
  for (const auto& [name, config, message] :
       {std::tuple{"no groups", cfg(std::nullopt, 1, 0, true, true, 16, 8), "GroupedLinear needs 1 to 8 groups, got 0"},
        std::tuple{"no GRU layers", cfg(std::nullopt, 0, 2, true, true, 16, 8), "GRU needs at least one layer"},
        std::tuple{"hidden width not divisible", cfg(std::nullopt, 1, 3, true, true, 12, 8),
                   "GroupedLinear widths 12 -> 8 do not split into 3 non-empty equal groups"}}) {
    // Weights that would fit the same block with one layer and a valid group count.
    auto w = make_weights(cfg(std::nullopt, 1, config.groups == 2 ? 2 : 1, true, true, 16, 8), 3);
    auto s = SqueezedGru::create(config, w->params);
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_STREQ(s.error().message(), message) << name;
  }

  // Without an output size the record's output layer is ignored.
  auto w = make_weights(cfg(12, 1, 2, true, true, 16, 8), 3);
  // The same kind of gap is refused above when an output size is set, so success here shows that
  // create does not look into the unused output record.
  w->params.output->groups[0].reset();
  auto s = SqueezedGru::create(cfg(std::nullopt, 1, 2, true, true, 16, 8), w->params);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(s->has_output_layer());
}

}  // namespace
}  // namespace murel
