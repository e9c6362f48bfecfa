/*
 * Tests GroupedLinear, which splits the feature dimension into equal groups and gives each its own
 * weight matrix, against a plain double-precision loop. Weights come either as separate records
 * per group, made by make_groups, or packed into one three-dimensional tensor; both are compared
 * with ref_grouped. The forward tests fill the arena with NaN before allocating the input, and
 * check afterwards that the arena heap is empty again. Further tests cover what create and forward
 * refuse. Parameters borrow their data from vectors in the test, so those vectors have to stay
 * alive and in place while a layer uses them.
 */
#include "murel/custom_layers/dfn/grouped_linear.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "../test_util.h"

namespace murel {
namespace {

using namespace murel::testing;

// Per-group weights [i, o] and biases [o], and the record that borrows them.
struct GroupWeights {
  // w[k] is row-major, with one row per input of the group. The tensors in params point into these
  // vectors, so they must not be resized once params is filled.
  std::vector<std::vector<float>> w, b;
  GroupedLinearParams params;
};

// Fills the first `slots` entries with random weights sized for `groups` groups, so there may be
// more filled slots than the layer uses. groups must not be zero, as both widths are divided by
// it. The biases are generated even when bias is false, but are then not attached.
std::unique_ptr<GroupWeights> make_groups(uint64_t in, uint64_t out, uint64_t slots, uint64_t groups, bool bias,
                                          uint32_t seed) {
  auto g = std::make_unique<GroupWeights>();
  const uint64_t i = in / groups, o = out / groups;
  // Both outer vectors get their final size before any tensor borrows from them.
  g->w.resize(slots);
  g->b.resize(slots);
  g->params.group_count = slots;
  for (uint64_t k = 0; k < slots; ++k) {
    // Weights take even offsets from the seed and biases odd ones, so no two vectors share a seed:
    // with seed 40, slot 0 uses 40 and 41, slot 1 uses 42 and 43.
    g->w[k] = random_vector(i * o, seed + 2 * k);
    g->b[k] = random_vector(o, seed + 2 * k + 1);
    LinearParams p{Tensor::borrowed(g->w[k].data(), {i, o}), std::nullopt};
    if (bias) p.bias = Tensor::borrowed(g->b[k].data(), {o});
    g->params.groups[k] = std::move(p);
  }
  return g;
}

// y[r, k*o + j] = sum_c x[r, k*i + c] * W_k[c, j] (+ b_k[j]); x rows have width `stride`.
std::vector<double> ref_grouped(const std::vector<float>& x, uint64_t rows, uint64_t stride, const GroupWeights& g,
                                uint64_t groups, uint64_t i, uint64_t o, bool bias) {
  // For 12 inputs, 8 outputs and 2 groups, i is 6 and o is 4. Output column 5 is then k = 1, j =
  // 1, and sums x columns 6 to 11 weighted by column 1 of the second matrix. The result is packed
  // without gaps even when the input rows are strided.
  std::vector<double> y(rows * groups * o, 0.0);
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t k = 0; k < groups; ++k)
      for (uint64_t j = 0; j < o; ++j) {
        double s = bias ? g.b[k][j] : 0.0;
        for (uint64_t c = 0; c < i; ++c) s += double(x[r * stride + k * i + c]) * g.w[k][c * o + j];
        y[r * groups * o + k * o + j] = s;
      }
  return y;
}

// Fills the stack and heap regions with NaN, so arithmetic on memory that was never written shows
// up as NaN in the output. It must run before any tensor is allocated, or it would overwrite that
// tensor's data. The capacities are in bytes, hence the division by 4 for floats.
void poison(Arena& arena) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::fill_n(reinterpret_cast<float*>(arena.stack.base()), arena.stack.capacity() / 4, nan);
  std::fill_n(reinterpret_cast<float*>(arena.heap.base()), arena.heap.capacity() / 4, nan);
}

// The output is expected to keep the lead extents and replace the last one by out.
struct ForwardCase {
  const char* name;
  uint64_t in, out, groups;
  std::vector<uint64_t> lead;  // extents before the feature dimension
  bool bias;
  bool strided_rows;  // 2-D input viewed out of a wider buffer
};

TEST(GroupedLinear, ForwardAgainstReference) {
  const ForwardCase cases[] = {
      {"one group equals a plain linear", 12, 8, 1, {3}, true, false},
      {"two groups", 12, 8, 2, {4}, true, false},
      {"two groups no bias", 12, 8, 2, {4}, false, false},
      {"eight groups", 16, 24, 8, {5}, true, false},
      {"3-D input, four groups", 12, 8, 4, {2, 5}, true, false},
      {"3-D input, eight groups no bias", 32, 16, 8, {1, 3}, false, false},
      {"strided 2-D rows", 12, 6, 3, {4}, true, true},
  };
  for (const auto& c : cases) {
    const uint64_t i = c.in / c.groups, o = c.out / c.groups;
    auto g = make_groups(c.in, c.out, kGroupedLinearSlots, c.groups, c.bias, 40);
    auto layer = GroupedLinear::create({c.in, c.out, c.groups}, g->params);
    ASSERT_TRUE(layer.ok()) << c.name << ": " << layer.error().message();
    uint64_t rows = 1;
    for (uint64_t e : c.lead) rows *= e;
    // Five extra columns make the rows non-adjacent: with 12 inputs, row 1 starts at float 17. The
    // extra columns hold random values, so reading them as input would spoil the comparison.
    const uint64_t stride = c.strided_rows ? c.in + 5 : c.in;
    const auto x = random_vector(rows * stride, 41);
    const auto want = ref_grouped(x, rows, stride, *g, c.groups, i, o, c.bias);

    auto arena = make_arena();
    poison(*arena);
    std::vector<uint64_t> shape = c.lead;
    shape.push_back(stride);
    auto in = arena->heap.alloc_tensor(std::span<const uint64_t>(shape));
    ASSERT_TRUE(in.ok());
    std::copy(x.begin(), x.end(), in->data());
    Tensor input = std::move(in).value();
    // Holds the full-width tensor while forward consumes the view cut from it.
    std::optional<Tensor> parent;
    if (c.strided_rows) {
      auto v = input.view({kAll, {0, int64_t(c.in)}});
      ASSERT_TRUE(v.ok());
      parent = std::move(input);
      input = std::move(v).value();
    }
    auto y = layer->forward(*arena, std::move(input));
    ASSERT_TRUE(y.ok()) << c.name << ": " << y.error().message();
    // The wide buffer has to be let go before the heap count at the end can reach zero.
    parent.reset();
    EXPECT_EQ(y->ndim(), c.lead.size() + 1) << c.name;
    for (size_t d = 0; d < c.lead.size(); ++d) EXPECT_EQ(y->shape()[d], c.lead[d]) << c.name;
    EXPECT_EQ(y->dim(-1), c.out) << c.name;
    EXPECT_TRUE(y->is_contiguous());
    expect_close(to_vector(y.value()), want, 1e-5, c.name);
    // Only the output may still occupy the arena at this point; scratch memory on the stack must
    // already be returned.
    EXPECT_EQ(arena->stack.used_bytes(), 0u) << c.name;
    y->release();
    EXPECT_EQ(arena->heap.used_bytes(), 0u) << c.name << ": the input is released";
  }
}

// The packed form holds any group count in one [G, in/G, out/G] weight; it must compute what the
// same groups do as separate layers.
TEST(GroupedLinear, PackedWeightsAgainstReference) {
  struct Case {
    const char* name;
    uint64_t in, out, groups, rows;
  };
  const Case cases[] = {
      {"one group", 12, 8, 1, 3}, {"sixteen groups", 64, 32, 16, 1}, {"thirty-two groups", 96, 64, 32, 2}};
  for (const auto& c : cases) {
    const uint64_t i = c.in / c.groups, o = c.out / c.groups;
    // in * o equals groups * i * o: for 64 -> 32 in 16 groups, i is 4 and o is 2, giving 128
    // values.
    std::vector<float> packed = random_vector(c.in * o, 50);
    GroupWeights g;  // the same values as separate group matrices, for the reference
    for (uint64_t k = 0; k < c.groups; ++k) {
      // Group k owns the floats from k * i * o up to (k + 1) * i * o; with i = 4 and o = 2, group
      // 1 is floats 8 to 15.
      g.w.emplace_back(packed.begin() + k * i * o, packed.begin() + (k + 1) * i * o);
      g.b.emplace_back(o, 0.0f);
    }
    PackedGroupedLinearParams params{Tensor::borrowed(packed.data(), {c.groups, i, o})};
    auto layer = GroupedLinear::create(c.in, c.out, params);
    ASSERT_TRUE(layer.ok()) << c.name << ": " << layer.error().message();
    EXPECT_EQ(layer->groups(), c.groups);
    const auto x = random_vector(c.rows * c.in, 51);
    auto arena = make_arena();
    poison(*arena);
    auto in = arena->heap.alloc_tensor({1, c.rows, c.in});
    ASSERT_TRUE(in.ok());
    std::copy(x.begin(), x.end(), in->data());
    auto y = layer->forward(*arena, std::move(in).value());
    ASSERT_TRUE(y.ok()) << c.name << ": " << y.error().message();
    expect_close(to_vector(y.value()), ref_grouped(x, c.rows, c.in, g, c.groups, i, o, false), 1e-5, c.name);
    y->release();
    EXPECT_EQ(arena->heap.used_bytes(), 0u) << c.name;
  }
  // 96 floats fill each of the shapes below. For 12 -> 24, {4, 4, 6} gives 16 inputs where 12 are
  // needed, and {4, 3, 8} gives 32 outputs where 24 are needed, so each side of the split is
  // tested separately.
  std::vector<float> w(96);
  const std::pair<std::vector<uint64_t>, const char*> refused[] = {
      {{96}, "of 1 dimensions"}, {{4, 4, 6}, "does not split 12 -> 24"}, {{4, 3, 8}, "does not split 12 -> 24"}};
  for (const auto& [shape, message] : refused) {
    PackedGroupedLinearParams params{Tensor::borrowed(w.data(), std::span<const uint64_t>(shape))};
    auto layer = GroupedLinear::create(12, 24, params);
    ASSERT_FALSE(layer.ok()) << message;
    EXPECT_NE(std::string(layer.error().message()).find(message), std::string::npos) << layer.error().message();
  }
}

TEST(GroupedLinear, ConstructionRefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    GroupedLinearConfig config;
    // The second argument is a spare buffer that replacement tensors can borrow from; it outlives
    // the create call.
    std::function<void(GroupedLinearParams&, std::vector<float>&)> mutate;
    const char* message;
  };
  const auto none = [](GroupedLinearParams&, std::vector<float>&) {};
  const Case cases[] = {
      {"no groups", {12, 8, 0}, none, "GroupedLinear needs 1 to 8 groups, got 0"},
      {"nine groups", {18, 9, 9}, none, "GroupedLinear needs 1 to 8 groups, got 9"},
      {"input width not divisible", {10, 6, 3}, none,
       "GroupedLinear widths 10 -> 6 do not split into 3 non-empty equal groups"},
      {"output width not divisible", {12, 7, 2}, none,
       "GroupedLinear widths 12 -> 7 do not split into 2 non-empty equal groups"},
      {"empty output", {12, 0, 2}, none, "GroupedLinear widths 12 -> 0 do not split into 2 non-empty equal groups"},
      {"slot 2 empty with three groups", {12, 6, 3},
       [](GroupedLinearParams& p, std::vector<float>&) { p.groups[2].reset(); }, "Params should exist"},
      {"slot 1 weight of the wrong shape", {12, 6, 3},
       [](GroupedLinearParams& p, std::vector<float>& spare) {
         p.groups[1]->weight = Tensor::borrowed(spare.data(), {2, 4});
       },
       "GroupedLinear group 1: linear weight of shape [2, 4] does not fit 4 inputs and 2 outputs"},
      {"slot 0 bias of the wrong length", {12, 6, 3},
       [](GroupedLinearParams& p, std::vector<float>& spare) { p.groups[0]->bias = Tensor::borrowed(spare.data(), {3}); },
       "GroupedLinear group 0: linear bias of 3 elements for 2 outputs"},
  };
  for (const auto& c : cases) {
    // make_groups divides by the group count and fills that record's slots, so the counts 0 and 9
    // fall back to 1. Those rows are about the configuration, and the weights only have to exist.
    const uint64_t g = c.config.groups == 0 || c.config.groups > 8 ? 1 : c.config.groups;
    auto w = make_groups(12, 6, kGroupedLinearSlots, g, true, 3);
    std::vector<float> spare(64, 0.0f);
    c.mutate(w->params, spare);
    auto layer = GroupedLinear::create(c.config, w->params);
    ASSERT_FALSE(layer.ok()) << c.name;
    // Compares the whole message, so the group index and the sizes in it are checked too.
    EXPECT_STREQ(layer.error().message(), c.message) << c.name;
  }

  // Slots from the group count on are not read.
  auto w = make_groups(12, 8, 2, 2, true, 5);
  EXPECT_TRUE(GroupedLinear::create({12, 8, 2}, w->params).ok());
  // A one-element weight would be refused if slot 5 were read.
  w->params.groups[5] = LinearParams{Tensor::borrowed(w->w[0].data(), {1}), std::nullopt};
  // Construction still succeeds with a recorded count of zero, so the number of groups follows the
  // configuration and not this field.
  w->params.group_count = 0;
  EXPECT_TRUE(GroupedLinear::create({12, 8, 2}, w->params).ok());
}

TEST(GroupedLinear, ForwardRefusesUnsupportedInputs) {
  auto w = make_groups(12, 8, 4, 4, true, 9);
  auto layer = GroupedLinear::create({12, 8, 4}, w->params);
  ASSERT_TRUE(layer.ok());
  auto arena = make_arena();
  std::vector<float> x(4 * 2 * 3 * 12, 0.5f);
  struct Case {
    const char* name;
    Tensor input;
    const char* message;  // null: any failure
  };
  // These are the ordinary row-major strides for 1 x 2 x 3 x 12, so the 4-D case is refused for
  // its rank and not for its layout.
  const uint64_t nshape[4] = {1, 2, 3, 12}, nstrides[4] = {72, 36, 12, 1};
  const uint64_t tshape[4] = {1, 3, 2, 12}, tstrides[4] = {72, 12, 36, 1};
  Case cases[] = {
      {"1-D", Tensor::borrowed(x.data(), {12}), "1-dimensional inputs are not supported"},
      {"4-D", Tensor::borrowed(x.data(), 72, 4, nshape, nstrides), "4-dimensional inputs are not supported"},
      {"non-contiguous 3-D", Tensor::borrowed(x.data(), 72, 3, tshape, tstrides),
       "GroupedLinear needs a contiguous 3-dimensional input"},
      {"narrower than the groups", Tensor::borrowed(x.data(), {3, 11}), nullptr},
  };
  for (auto& c : cases) {
    // The input is moved out of the row, which is why the table is not const.
    auto y = layer->forward(*arena, std::move(c.input));
    ASSERT_FALSE(y.ok()) << c.name;
    if (c.message) {
      EXPECT_STREQ(y.error().message(), c.message) << c.name;
    }
    // The inputs borrow from x and not from the arena, so any bytes in use here would have been
    // left behind by the refused call.
    EXPECT_EQ(arena->heap.used_bytes(), 0u) << c.name;
    EXPECT_EQ(arena->stack.used_bytes(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace murel
