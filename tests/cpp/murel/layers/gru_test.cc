/*
 * Checks a streaming GRU layer against a separate step-by-step reference. The helpers build random
 * weights once and hand them out twice: as plain vectors to RefGru, and as tensors borrowing the
 * same memory to Gru::create. The tests run reference::gru_forward on an arena, copy the output
 * out and compare it with RefGru within 1e-4, or compare two float runs bit for bit. The recurrent
 * state is passed from call to call, so chunks have to be fed in order and the reference has to be
 * stepped in lockstep. Further tests cover a case with a closed-form answer, the bias rules, and
 * the exact messages for refused parameters, inputs and states.
 */
#include "murel/layers/gru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "../gru_reference.h"
#include "../level_builds.h"
#include "../reference/gru_sequence.h"
#include "../test_util.h"
#include "murel/ops.h"

namespace murel {
namespace {

using namespace murel::testing;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Weights of a GRU and the record that borrows them; held at a fixed address.
struct GruWeights {
  // Owns the row-major weights and biases. The tensors in params point into these buffers, so the
  // vectors must not be resized once params is filled.
  std::vector<RefGruLayer> ref;
  std::vector<std::vector<float>> transposed;  // [3H, in] copies behind strided weight views
  GruParams params;
};

Tensor matrix(std::vector<float>& data, uint64_t rows, uint64_t cols) {
  return Tensor::borrowed(data.data(), {rows, cols});
}

// A [rows, cols] view of a row-major [cols, rows] buffer: strides (1, rows).
Tensor transposed_view(std::vector<float>& t, uint64_t rows, uint64_t cols) {
  // Shapes and strides are given as four entries with the real dimensions last, and the rank of 2
  // is passed separately. Element (r, c) sits at c * rows + r: with rows 2 and cols 3, element (1,
  // 2) is at 1 + 2 * 2 = 5, the last of the 6 floats.
  const uint64_t shape[4] = {1, 1, rows, cols};
  const uint64_t strides[4] = {rows * cols, rows * cols, 1, rows};
  return Tensor::borrowed(t.data(), rows * cols, 2, shape, strides);
}

std::vector<float> transpose_of(const std::vector<float>& m, uint64_t rows, uint64_t cols) {
  std::vector<float> t(rows * cols);
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t c = 0; c < cols; ++c) t[c * rows + r] = m[r * cols + c];
  return t;
}

// Fills ref first and takes tensor views in a second pass, when the buffers have their final size.
// Layer 0 reads F features and later layers read the H outputs of the one below. Weight rows are
// inputs and the 3H columns are three blocks of H. layers must not exceed the entries in
// params.layers.
std::unique_ptr<GruWeights> make_weights(uint64_t F, uint64_t H, uint64_t layers, bool biases, bool strided,
                                         uint32_t seed) {
  auto w = std::make_unique<GruWeights>();
  w->ref.resize(layers);
  w->transposed.reserve(2 * layers);
  for (uint64_t l = 0; l < layers; ++l) {
    RefGruLayer& L = w->ref[l];
    L.in = l == 0 ? F : H;
    // Seeds are spaced by 10 per layer with offsets 0 to 3 inside it, so no two arrays share a
    // seed: layer 1 with seed 100 uses 110 to 113.
    L.wih = random_vector(L.in * 3 * H, seed + 10 * l, -0.4f, 0.4f);
    L.whh = random_vector(H * 3 * H, seed + 10 * l + 1, -0.4f, 0.4f);
    if (biases) {
      L.bih = random_vector(3 * H, seed + 10 * l + 2, -0.5f, 0.5f);
      L.bhh = random_vector(3 * H, seed + 10 * l + 3, -0.5f, 0.5f);
    }
  }
  w->params.layer_count = layers;
  for (uint64_t l = 0; l < layers; ++l) {
    RefGruLayer& L = w->ref[l];
    GruLayerParams p;
    // Both branches present the same values to Gru. The strided one stores a transposed copy and
    // views it back as [in, 3H], so ref stays valid as the expected weights either way.
    if (strided) {
      w->transposed.push_back(transpose_of(L.wih, L.in, 3 * H));
      p.weight_ih = transposed_view(w->transposed.back(), L.in, 3 * H);
      w->transposed.push_back(transpose_of(L.whh, H, 3 * H));
      p.weight_hh = transposed_view(w->transposed.back(), H, 3 * H);
    } else {
      p.weight_ih = matrix(L.wih, L.in, 3 * H);
      p.weight_hh = matrix(L.whh, H, 3 * H);
    }
    // Without biases the optional tensors in p stay unset and the vectors in ref stay empty.
    if (biases) {
      p.bias_ih = Tensor::borrowed(L.bih.data(), {3 * H});
      p.bias_hh = Tensor::borrowed(L.bhh.data(), {3 * H});
    }
    w->params.layers[l] = std::move(p);
  }
  return w;
}

// Fills the whole stack and heap regions with NaN, so a result computed from memory that was not
// written first is likely to show up as a mismatch. It overwrites whatever is there, so call it
// before the first allocation. The bump region is left as it is.
void poison(Arena& arena) {
  std::fill_n(reinterpret_cast<float*>(arena.stack.base()), arena.stack.capacity() / 4, kNaN);
  std::fill_n(reinterpret_cast<float*>(arena.heap.base()), arena.heap.capacity() / 4, kNaN);
}

// Layout of one input or output chunk: 0 = [T, F], 1 = [T, B, F], 2 = [B, T, F].
enum Layout { k2d, kTimeMajor, kBatchFirst };

// B is ignored for k2d, where callers pass 1. The same function gives output shapes when H is
// passed as F.
std::vector<uint64_t> layout_shape(Layout lay, uint64_t T, uint64_t B, uint64_t F) {
  if (lay == k2d) return {T, F};
  if (lay == kTimeMajor) return {T, B, F};
  return {B, T, F};
}

// k2d shares the time-major formula because b is 0 and B is 1 there. With T 3, B 2, F 6, the
// element t 1, b 1, f 2 is at (1 * 2 + 1) * 6 + 2 = 20 in time-major order and at (1 * 3 + 1) * 6
// + 2 = 26 in batch-first order.
uint64_t layout_index(Layout lay, uint64_t t, uint64_t b, uint64_t f, uint64_t T, uint64_t B, uint64_t F) {
  if (lay == kBatchFirst) return (b * T + t) * F + f;
  return (t * B + b) * F + f;
}

// x[(t * B + b) * F + f] placed into a heap tensor of the layout.
Tensor heap_input(Arena& arena, Layout lay, const std::vector<float>& x, uint64_t T, uint64_t B, uint64_t F) {
  auto shape = layout_shape(lay, T, B, F);
  auto t = arena.heap.alloc_tensor(std::span<const uint64_t>(shape));
  EXPECT_TRUE(t.ok());
  for (uint64_t i = 0; i < T; ++i)
    for (uint64_t b = 0; b < B; ++b)
      for (uint64_t f = 0; f < F; ++f) t->data()[layout_index(lay, i, b, f, T, B, F)] = x[(i * B + b) * F + f];
  return std::move(t).value();
}

// One row of the streaming table. Batch 0 and batch 1 both run a single sequence but differ in
// tensor rank, for the state as well as the input.
struct GruCase {
  const char* name;
  uint64_t layers;
  uint64_t batch;  // 0: two-dimensional input
  bool bias;
  bool batch_first;
  bool strided;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const GruCase& c, std::ostream* os) { *os << c.name; }

class GruStream : public ::testing::TestWithParam<GruCase> {};

// Feeds 24 time steps in 11 chunks of uneven length, carrying the state across calls, while the
// reference keeps its own state. A mistake at a chunk boundary therefore shows in that chunk or a
// later one. Afterwards it clears the state and compares with a run that starts in a new arena.
TEST_P(GruStream, MatchesReferenceOverStreamedCallsAndResetEqualsFresh) {
  const GruCase& c = GetParam();
  // H 19 leaves a remainder of 3 for vector widths 4, 8 and 16, so code working in such blocks
  // must also handle a tail.
  const uint64_t F = 6, H = 19;
  const uint64_t B = c.batch == 0 ? 1 : c.batch;
  const Layout lay = c.batch == 0 ? k2d : (c.batch_first ? kBatchFirst : kTimeMajor);
  auto w = make_weights(F, H, c.layers, c.bias, c.strided, 100);
  auto gru = Gru::create({F, H, c.layers, c.batch_first, c.bias}, w->params);
  ASSERT_TRUE(gru.ok()) << gru.error().message();

  auto arena = make_arena();
  poison(*arena);
  RefGru ref(H, w->ref, c.bias, B);
  const std::vector<uint64_t> chunks = {1, 3, 1, 2, 5, 1, 1, 4, 2, 1, 3};
  const std::vector<uint64_t> after_reset = {2, 1, 3, 1};
  const std::vector<uint64_t> state_shape =
      c.batch == 0 ? std::vector<uint64_t>{c.layers, H} : std::vector<uint64_t>{c.layers, B, H};

  // Empty for the first call, which makes the layer create a state itself. Later calls pass back
  // the one that was returned.
  std::optional<Tensor> state;
  uint64_t bump_level = 0;
  float* state_data = nullptr;
  uint32_t seed = 1000;
  std::vector<std::vector<float>> inputs_after_reset;

  // Runs one chunk, moves the state in and stores the returned state back in st. It returns a
  // value, so it can't use the ASSERT macros; on failure it returns an empty vector and the caller
  // has to check HasFailure before using it.
  auto run_chunk = [&](Arena& a, const Gru& g, std::optional<Tensor>& st, uint64_t T,
                       const std::vector<float>& x) -> std::vector<float> {
    auto r = reference::gru_forward(g, a, heap_input(a, lay, x, T, B, F), std::move(st));
    EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    if (!r.ok()) return {};
    auto want_shape = layout_shape(lay, T, B, H);
    EXPECT_TRUE(std::ranges::equal(r->output.shape(), want_shape)) << c.name;
    EXPECT_EQ(r->output.kind(), AllocationKind::Heap);
    EXPECT_TRUE(std::ranges::equal(r->state.shape(), state_shape)) << c.name;
    // Borrowed means this tensor does not own its memory, so dropping the handle frees nothing.
    EXPECT_EQ(r->state.kind(), AllocationKind::Borrowed);
    // Only the output is left behind; the stack is back to empty.
    EXPECT_EQ(a.stack.used_bytes(), 0u) << c.name;
    EXPECT_EQ(a.stack.slot_count(), 0u) << c.name;
    std::vector<float> out = to_vector(r->output);
    // The values are copied out before the release. The input was also on the heap and was moved
    // into the call, so a count of zero below shows that both are gone.
    r->output.release();
    EXPECT_EQ(a.heap.used_bytes(), 0u) << c.name;
    st = std::move(r->state);
    return out;
  };

  // Steps the reference T times as a side effect, so call it exactly once per chunk and in stream
  // order. x is time-major whatever the layout; the expected values are placed by layout_index to
  // line up with the output.
  auto check_against_ref = [&](const std::vector<float>& out, uint64_t T, const std::vector<float>& x,
                               const std::string& what) {
    std::vector<double> want(T * B * H);
    for (uint64_t t = 0; t < T; ++t) {
      std::vector<double> xt(B * F);
      for (uint64_t i = 0; i < B * F; ++i) xt[i] = x[t * B * F + i];
      const auto y = ref.step(xt);
      for (uint64_t b = 0; b < B; ++b)
        for (uint64_t u = 0; u < H; ++u) want[layout_index(lay, t, b, u, T, B, H)] = y[b * H + u];
    }
    expect_close(out, want, 1e-4, what.c_str());
  };

  for (size_t i = 0; i < chunks.size(); ++i) {
    const uint64_t T = chunks[i];
    const auto x = random_vector(T * B * F, seed++, -1.5f, 1.5f);
    const auto out = run_chunk(*arena, gru.value(), state, T, x);
    ASSERT_FALSE(HasFailure());
    check_against_ref(out, T, x, std::string(c.name) + " chunk " + std::to_string(i));
    ASSERT_TRUE(state.has_value());
    // The first call has to take the state from the bump region: two layers with batch 2 need at
    // least 2 * 2 * 19 * 4 = 304 bytes. Its level and address are then the baseline for the later
    // chunks.
    if (i == 0) {
      bump_level = arena->bump.used();
      EXPECT_GE(bump_level, c.layers * B * H * sizeof(float));
      state_data = state->data();
    } else {
      EXPECT_EQ(arena->bump.used(), bump_level) << "a kept state takes no more bump memory";
      EXPECT_EQ(state->data(), state_data) << "the returned state is the one passed in";
    }
    const auto st = to_vector(*state);
    // The state is ordered by layer, then batch, then unit: layer 1 with batch 2 covers floats 38
    // to 75. This comparison must follow check_against_ref, which brings the reference to the same
    // time step.
    for (uint64_t l = 0; l < c.layers; ++l) {
      const std::vector<float> row(st.begin() + l * B * H, st.begin() + (l + 1) * B * H);
      expect_close(row, ref.state(l), 1e-4, "state");
    }
  }

  // Zero-filling the kept state restarts the recurrence exactly like a fresh layer.
  std::fill(state->data(), state->data() + state->len(), 0.0f);
  // The reference has to restart together with the cleared state, or the next comparison would
  // start from different histories.
  ref.reset();
  auto fresh_arena = make_arena();
  poison(*fresh_arena);
  std::optional<Tensor> fresh_state;
  for (size_t i = 0; i < after_reset.size(); ++i) {
    const uint64_t T = after_reset[i];
    const auto x = random_vector(T * B * F, seed++, -1.5f, 1.5f);
    const auto out = run_chunk(*arena, gru.value(), state, T, x);
    const auto fresh = run_chunk(*fresh_arena, gru.value(), fresh_state, T, x);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(out.size(), fresh.size());
    // Compares bits rather than values, so even 0.0 against -0.0 counts as a difference. Only the
    // first output goes to the reference, since a second check would step it twice.
    EXPECT_EQ(std::memcmp(out.data(), fresh.data(), out.size() * sizeof(float)), 0) << c.name << " chunk " << i;
    check_against_ref(out, T, x, std::string(c.name) + " after reset " + std::to_string(i));
    EXPECT_EQ(arena->bump.used(), bump_level);
  }
}

// The name generator uses the case name as the test suffix, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, GruStream,
    ::testing::Values(GruCase{"one_layer_2d_bias", 1, 0, true, false, false},
                      GruCase{"one_layer_2d_no_bias", 1, 0, false, false, false},
                      GruCase{"two_layers_2d_bias", 2, 0, true, false, false},
                      GruCase{"two_layers_2d_no_bias_strided", 2, 0, false, false, true},
                      GruCase{"one_layer_batch1_time_major", 1, 1, true, false, false},
                      GruCase{"two_layers_batch2_time_major", 2, 2, true, false, false},
                      GruCase{"two_layers_batch2_batch_first", 2, 2, true, true, false},
                      GruCase{"one_layer_batch1_batch_first_no_bias", 1, 1, false, true, false},
                      GruCase{"two_layers_batch2_batch_first_strided", 2, 2, true, true, true}),
    [](const ::testing::TestParamInfo<GruCase>& info) { return std::string(info.param.name); });

TEST(Gru, FramesOfRectifiedInputsEqualTheSequenceBitForBit) {
  // run_frame leaves out the weight rows of zero inputs; the sequence form reads them all. Inputs
  // zero in about 40% of their values (both signs), at every level: the same bits. A non-finite
  // weight in a row whose input is always zero must still reach the gates (0 x inf is NaN, which
  // the cell's clamps then bound), as the sequence form gives it.
  const uint64_t F = 40, H = 24, T = 6;
  for (const testing::LevelBuild& lb : testing::runnable_builds()) {
    for (bool poisoned : {false, true}) {
      SCOPED_TRACE(std::string(lb.name) + (poisoned ? ", an infinite weight" : ""));
      auto w = make_weights(F, H, 2, true, false, 31);
      std::vector<float> x = random_vector(T * F, 32);
      for (uint64_t i = 0; i < x.size(); ++i) {
        // F is a multiple of 5, so i % 5 < 2 clears the same columns in every frame. Column 7 is
        // not among them (7 % 5 is 2) and needs its own condition to be zero throughout. Multiples
        // of 3 get -0.0: column 7 holds +0.0 at i 7 and 47, and -0.0 at i 87.
        if (i % F == 7 || i % 5 < 2) x[i] = (i % 3) ? 0.0f : -0.0f;
      }
      // Row 7 belongs to the input column that is zero in every frame, and entry 7 * 72 + 4 = 508
      // is its fifth weight. The tensors borrow this buffer, so the write must come before
      // Gru::create reads it.
      if (poisoned) w->ref[0].wih[7 * 3 * H + 4] = std::numeric_limits<float>::infinity();
      auto gru = Gru::create({F, H, 2, false, true}, w->params);
      ASSERT_TRUE(gru.ok()) << gru.error().message();
      // The level to run at is carried by the arena's hardware description; the layer itself is
      // created without one.
      auto arena = make_arena(1 << 20, 8 << 20, 8 << 20, *Hardware::host().at_level(lb.level));
      auto seq = reference::gru_forward(*gru, *arena, Tensor::borrowed(x.data(), {T, F}), std::nullopt);
      ASSERT_TRUE(seq.ok()) << seq.error().message();
      const std::vector<float> want = to_vector(seq->output);
      // Holds both layers' states one after the other. Zeros match the sequence call above, which
      // is given no state.
      std::vector<float> state(2 * H, 0.0f), scratch(6 * H);
      for (uint64_t t = 0; t < T; ++t) {
        gru->run_frame(*arena, x.data() + t * F, state.data(), scratch.data());
        // The top layer's state is its output for the frame, so the second H floats are compared
        // with row t of the sequence output.
        EXPECT_EQ(std::memcmp(state.data() + H, want.data() + t * H, H * sizeof(float)), 0) << "frame " << t;
      }
    }
  }
}

// With zero weights and biases the gates are sigmoid(0) = 0.5 and the candidate is tanh(0) = 0, so
// a step gives 0.5 * h + 0.5 * 0. After t + 1 steps the state is s * 2^-(t+1), which is s / 16
// after four. Halving is exact in binary floating point here, so the test can ask for equality.
TEST(Gru, ZeroWeightsHalveTheStateAndEmptySequenceKeepsIt) {
  const uint64_t F = 3, H = 5, T = 4;
  std::vector<float> wih(F * 3 * H, 0.0f), whh(H * 3 * H, 0.0f), b(3 * H, 0.0f);
  GruParams p;
  p.layers[0] = GruLayerParams{matrix(wih, F, 3 * H), matrix(whh, H, 3 * H), Tensor::borrowed(b.data(), {3 * H}),
                               Tensor::borrowed(b.data(), {3 * H})};
  auto gru = Gru::create({F, H, 1, false, true}, p);
  ASSERT_TRUE(gru.ok());
  auto arena = make_arena();
  poison(*arena);
  auto x = random_vector(T * F, 5);

  auto r0 = reference::gru_forward(*gru, *arena, Tensor::borrowed(x.data(), {T, F}), std::nullopt);
  ASSERT_TRUE(r0.ok());
  for (float v : to_vector(r0->output)) EXPECT_EQ(v, 0.0f);
  for (float v : to_vector(r0->state)) EXPECT_EQ(v, 0.0f);

  auto s = random_vector(H, 6);
  // The call updates the state in place, so it gets a copy and s keeps the starting values for the
  // expected results.
  std::vector<float> sbuf = s;
  auto r = reference::gru_forward(*gru, *arena, Tensor::borrowed(x.data(), {T, F}), Tensor::borrowed(sbuf.data(), {1, H}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->state.data(), sbuf.data());
  const auto out = to_vector(r->output);
  for (uint64_t t = 0; t < T; ++t)
    for (uint64_t u = 0; u < H; ++u) EXPECT_EQ(out[t * H + u], s[u] * std::ldexp(1.0f, -int(t + 1)));
  for (uint64_t u = 0; u < H; ++u) EXPECT_EQ(sbuf[u], s[u] * std::ldexp(1.0f, -int(T)));

  // No time steps: no output rows, the state comes back untouched.
  const std::vector<float> kept = sbuf;
  auto e = reference::gru_forward(*gru, *arena, Tensor::borrowed(x.data(), {0, F}), Tensor::borrowed(sbuf.data(), {1, H}));
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->output.dim(0), 0u);
  EXPECT_EQ(sbuf, kept);
}

// With the bias flag off, creation still accepts biases. Two present biases are applied, while a
// lone bias_ih is ignored, so the second run must match a reference without any bias.
TEST(Gru, BiasFlagUnsetUsesBiasesOnlyWhenBothArePresent) {
  const uint64_t F = 4, H = 9, T = 6;
  auto x = random_vector(T * F, 77);
  auto w = make_weights(F, H, 1, true, false, 300);
  auto run = [&](const GruParams& p, bool ref_bias) {
    auto gru = Gru::create({F, H, 1, false, false}, p);
    ASSERT_TRUE(gru.ok()) << gru.error().message();
    auto arena = make_arena();
    auto r = reference::gru_forward(*gru, *arena, Tensor::borrowed(x.data(), {T, F}), std::nullopt);
    ASSERT_TRUE(r.ok());
    // The reference reads the same weights in both runs; ref_bias alone decides whether its biases
    // count.
    RefGru ref(H, w->ref, ref_bias, 1);
    std::vector<double> want;
    for (uint64_t t = 0; t < T; ++t) {
      const auto y = ref.step(std::vector<double>(x.begin() + t * F, x.begin() + (t + 1) * F));
      want.insert(want.end(), y.begin(), y.end());
    }
    expect_close(to_vector(r->output), want, 1e-4, ref_bias ? "both biases" : "only bias_ih");
  };
  run(w->params, true);
  GruParams only_ih;
  const auto& l0 = *w->params.layers[0];
  // These tensors borrow from w, which must stay alive through the run. Leaving out bias_hh is the
  // one change to the layer.
  only_ih.layers[0] = GruLayerParams{l0.weight_ih.borrow(), l0.weight_hh.borrow(), l0.bias_ih->borrow(), std::nullopt};
  run(only_ih, false);
}

// mutate breaks one thing in a valid setup; its last argument is spare memory for replacement
// tensors. A null message means that only the refusal is checked, not its text.
struct CreateFailure {
  const char* name;
  std::function<void(GruConfig&, GruParams&, std::vector<float>&)> mutate;
  const char* message;
};

TEST(Gru, ConstructionRefusesWhatDoesNotFit) {
  const uint64_t F = 6, H = 4;
  // The starting point is two configured layers with F 6 and H 4, so valid weights are [6, 12] and
  // [4, 12] for weight_ih in layers 0 and 1, and [4, 12] for weight_hh.
  const CreateFailure cases[] = {
      {"no layers", [](GruConfig& c, GruParams&, auto&) { c.num_layers = 0; }, "GRU needs at least one layer"},
      {"five layers", [](GruConfig& c, GruParams&, auto&) { c.num_layers = 5; },
       "index out of range: GRU of 5 layers, parameters hold 4"},
      {"missing layer 1", [](GruConfig&, GruParams& p, auto&) { p.layers[1].reset(); },
       "GruParams missing layer parameters"},
      {"layer 0 without bias_ih", [](GruConfig&, GruParams& p, auto&) { p.layers[0]->bias_ih.reset(); },
       "GRU layer was configured with bias but no input-hidden bias was provided"},
      {"layer 1 without bias_hh", [](GruConfig&, GruParams& p, auto&) { p.layers[1]->bias_hh.reset(); },
       "GRU layer was configured with bias but no hidden-hidden bias was provided"},
      {"hidden size 0", [](GruConfig& c, GruParams&, auto&) { c.hidden_size = 0; }, "chunk size must be non-zero"},
      {"layer 0 weight_ih rows", [](GruConfig& c, GruParams&, auto&) { c.input_size = 5; },
       "GRU layer 0 weight_ih has shape [6, 12], expected [5, 12]"},
      {"layer 1 weight_ih sized for the input",
       [](GruConfig&, GruParams& p, std::vector<float>& spare) {
         // This shape would fit layer 0, but layer 1 takes the 4 outputs of layer 0 as its input.
         p.layers[1]->weight_ih = Tensor::borrowed(spare.data(), {6, 12});
       },
       "GRU layer 1 weight_ih has shape [6, 12], expected [4, 12]"},
      {"weight_hh not 3H wide",
       [](GruConfig&, GruParams& p, std::vector<float>& spare) {
         p.layers[0]->weight_hh = Tensor::borrowed(spare.data(), {4, 8});
       },
       "GRU layer 0 weight_hh has shape [4, 8], expected [4, 12]"},
      {"weight_ih one-dimensional",
       [](GruConfig&, GruParams& p, std::vector<float>& spare) {
         // 72 is the right number of values for [6, 12], so the refusal rests on the rank alone.
         p.layers[0]->weight_ih = Tensor::borrowed(spare.data(), {72});
       },
       "GRU layer 0 weight_ih has shape [72], expected [6, 12]"},
      {"short bias_hh",
       [](GruConfig&, GruParams& p, std::vector<float>& spare) {
         p.layers[1]->bias_hh = Tensor::borrowed(spare.data(), {11});
       },
       "GRU layer 1 bias_hh has shape [11], expected 12 contiguous values"},
      {"strided bias_ih",
       [](GruConfig&, GruParams& p, std::vector<float>& spare) {
         // Twelve values at stride 2 end at offset 11 * 2 = 22, so the view fits its 23 floats and
         // is refused only because bias values must be contiguous.
         const uint64_t shape[4] = {1, 1, 1, 12}, strides[4] = {24, 24, 24, 2};
         p.layers[0]->bias_ih = Tensor::borrowed(spare.data(), 23, 1, shape, strides);
       },
       "GRU layer 0 bias_ih has shape [12], expected 12 contiguous values"},
      {"weight span past its buffer",
       [](GruConfig&, GruParams& p, std::vector<float>& spare) {
         // The last element is at 3 * 12 + 11 = 47, so the view needs 48 floats while the buffer
         // is declared with 40. The shape itself is correct.
         const uint64_t shape[4] = {1, 1, 4, 12}, strides[4] = {48, 48, 12, 1};
         p.layers[0]->weight_hh = Tensor::borrowed(spare.data(), 40, 2, shape, strides);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    // Weights are rebuilt for each case so that one mutation can't carry over into the next.
    auto w = make_weights(F, H, 4, true, false, 7);
    std::vector<float> spare(128, 0.0f);
    GruConfig cfg{F, H, 2, false, true};
    c.mutate(cfg, w->params, spare);
    auto g = Gru::create(cfg, w->params);
    ASSERT_FALSE(g.ok()) << c.name;
    if (c.message) {
      EXPECT_STREQ(g.error().message(), c.message) << c.name;
    }
  }

  // Only the configured layers are read: entries 2 and 3 may hold anything.
  auto w = make_weights(F, H, 4, true, false, 7);
  std::vector<float> spare(8, 0.0f);
  w->params.layers[2]->weight_ih = Tensor::borrowed(spare.data(), {8});
  w->params.layers[3].reset();
  // A layer_count larger than the configured number of layers does not stop creation either.
  w->params.layer_count = 9;
  EXPECT_TRUE(Gru::create({F, H, 2, false, true}, w->params).ok());
  // The entries changed above can't serve four layers, so new weights are made. Four is the
  // largest count the parameters hold.
  w = make_weights(F, H, 4, true, false, 7);
  EXPECT_TRUE(Gru::create({F, H, 4, true, true}, w->params).ok());
}

// A refused call must still consume its input and leave every arena region as it was. The state
// cases have to match in rank as well as size: [2, 1, 4] holds the same 8 values as [2, 4] but is
// refused for a 2-D input.
TEST(Gru, SequenceFormRefusesBadInputsAndStatesWithoutLeaking) {
  const uint64_t F = 6, H = 4, L = 2;
  auto w = make_weights(F, H, L, true, false, 9);
  auto gru = Gru::create({F, H, L, false, true}, w->params);
  ASSERT_TRUE(gru.ok());
  auto arena = make_arena();
  // Large enough for the biggest state in the table, [2, 3, 4] with 24 floats.
  std::vector<float> sbuf(64, 0.0f);
  struct Case {
    const char* name;
    std::vector<uint64_t> input;
    std::vector<uint64_t> state;  // empty: none
    const char* message;
  };
  const Case cases[] = {
      {"1-D input", {F}, {}, "Input must have 2 or 3 dimensions"},
      {"4-D input", {1, 2, 3, F}, {}, "Input must have 2 or 3 dimensions"},
      {"input width", {3, F - 1}, {}, "GRU input has 5 features, layer expects 6"},
      {"2-D state for a batched input", {3, 2, F}, {L, H}, "GRU state has shape [2, 4], expected a contiguous [2, 2, 4]"},
      {"state batch", {3, 2, F}, {L, 3, H}, "GRU state has shape [2, 3, 4], expected a contiguous [2, 2, 4]"},
      {"state layers", {3, F}, {L + 1, H}, "GRU state has shape [3, 4], expected a contiguous [2, 4]"},
      {"batched state for a 2-D input", {3, F}, {L, 1, H}, "GRU state has shape [2, 1, 4], expected a contiguous [2, 4]"},
  };
  for (const auto& c : cases) {
    auto in = arena->heap.alloc_tensor(std::span<const uint64_t>(c.input));
    ASSERT_TRUE(in.ok());
    std::optional<Tensor> st;
    if (!c.state.empty()) st = Tensor::borrowed(sbuf.data(), std::span<const uint64_t>(c.state));
    // Read just before the call, so the check below shows that a refusal takes no bump memory, not
    // even for a new state.
    const uint64_t bump = arena->bump.used();
    auto r = reference::gru_forward(*gru, *arena, std::move(in).value(), std::move(st));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_STREQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(arena->heap.used_bytes(), 0u) << c.name << ": the input is released";
    EXPECT_EQ(arena->stack.used_bytes(), 0u) << c.name;
    EXPECT_EQ(arena->bump.used(), bump) << c.name;
  }
}

}  // namespace
}  // namespace murel
