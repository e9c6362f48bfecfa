/*
 * Checks an attention pooling head, which normalises each step, scores it, averages the steps by a
 * softmax over the scores and sends the result through dense layers. Head makes random weights
 * from a HeadCase and lends them to AttentionPool as borrowed tensors, while its reference method
 * computes the same output in double for a comparison within a tolerance. Further tests cover two
 * heads reading one sequence, records and inputs that must be refused, and the memory a call takes
 * and gives back. A Head has to outlive each record that borrows from it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>

#include "../../common/alloc_counter.h"
#include "../layers/layer_test_util.h"
#include "murel/custom_layers/common/attention_pool.h"

namespace murel {
namespace {

using namespace murel::testing;

// GELU is the exact form with erf, not the tanh approximation, so a pool using the approximation
// would miss the tolerance. The return after the switch is reached just for a value that matches
// no enumerator.
double ref_activation(Activation a, double x) {
  switch (a) {
    case Activation::ReLU: return x > 0 ? x : 0;
    case Activation::LeakyReLU: return x > 0 ? x : 0.01 * x;
    case Activation::GELU: return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0)));
    case Activation::Sigmoid: return 1 / (1 + std::exp(-x));
    case Activation::SiLU: return x / (1 + std::exp(-x));
    case Activation::Tanh: return std::tanh(x);
    case Activation::Linear: return x;
  }
  return x;
}

// A dense layer's weight [in, out] and bias, kept alive for the borrowed record.
struct Dense {
  uint64_t in, out;
  std::vector<float> w, b;
  bool has_bias;
  // Weights draw from seed and the bias from seed + 1, so layers need seeds at least two apart to
  // avoid sharing values, which Head's step of 2 between hidden layers gives.
  Dense(uint64_t i, uint64_t o, uint32_t seed, bool bias = true)
      : in(i), out(o), w(random_vector(i * o, seed, -0.7f, 0.7f)), b(random_vector(o, seed + 1)), has_bias(bias) {}
  // The tensors view w and b without owning them, so this object must outlive the record and
  // neither vector may be resized while the record is in use.
  LinearParams record() {
    LinearParams p{Tensor::borrowed(w.data(), {in, out}), std::nullopt};
    if (has_bias) p.bias = Tensor::borrowed(b.data(), {out});
    return p;
  }
  // Treats x as rows of `in` values and multiplies each by the weight, stored with the input index
  // first. With 2 inputs and 3 outputs, the weight from input 1 to output 2 is w[1 * 3 + 2], or
  // w[5].
  std::vector<double> apply(const std::vector<double>& x, uint64_t rows) const {
    std::vector<double> y(rows * out);
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t o = 0; o < out; ++o) {
        double acc = has_bias ? b[o] : 0.0;
        for (uint64_t i = 0; i < in; ++i) acc += x[r * in + i] * double(w[i * out + o]);
        y[r * out + o] = acc;
      }
    return y;
  }
};

// `hidden` lists the hidden layer widths in order; when it is empty the output layer reads the
// pooled vector directly.
struct HeadCase {
  const char* name;
  uint64_t B, T, d, out;
  std::vector<uint64_t> hidden;
  Activation hidden_act, output_act;
  float temperature;
  bool norm_params;
};

struct Head {
  // emplace_back on a deque leaves the elements already there in place, so records taken from
  // earlier layers stay valid while later ones are added.
  std::deque<Dense> hidden;
  Dense attention, output;
  std::vector<float> norm_w, norm_b;
  AttentionPoolConfig config;
  AttentionPoolParams params;

  // Chains the layer widths so that each layer reads what the one before it writes. For d 8,
  // hidden {6, 5} and out 3 the weights are [8, 6], [6, 5] and [5, 3], and the attention layer is
  // [8, 1].
  explicit Head(const HeadCase& c)
      : attention(c.d, 1, 50), output(c.hidden.empty() ? c.d : c.hidden.back(), c.out, 60),
        norm_w(random_vector(c.d, 70, 0.5f, 1.5f)), norm_b(random_vector(c.d, 71)) {
    uint64_t width = c.d;
    for (size_t i = 0; i < c.hidden.size(); ++i) {
      hidden.emplace_back(width, c.hidden[i], 80 + 2 * uint32_t(i));
      config.hidden_sizes[i] = c.hidden[i];
      params.hidden[i] = hidden.back().record();
      width = c.hidden[i];
    }
    params.hidden_count = c.hidden.size();
    config.hidden_activation = c.hidden_act;
    config.output_activation = c.output_act;
    config.temperature = c.temperature;
    params.attention = attention.record();
    params.output = output.record();
    if (c.norm_params) {
      params.norm_weight = Tensor::borrowed(norm_w.data(), {c.d});
      params.norm_bias = Tensor::borrowed(norm_b.data(), {c.d});
    }
  }

  // The head computed in double from its definition.
  std::vector<double> reference(const HeadCase& c, const std::vector<float>& x) const {
    const uint64_t B = c.B, T = c.T, d = c.d;
    std::vector<double> normed(B * T * d);
    for (uint64_t r = 0; r < B * T; ++r) {
      double mean = 0, var = 0;
      for (uint64_t j = 0; j < d; ++j) mean += x[r * d + j];
      mean /= double(d);
      for (uint64_t j = 0; j < d; ++j) var += (x[r * d + j] - mean) * (x[r * d + j] - mean);
      // The variance divides by d, not d - 1, as layer normalisation does.
      var /= double(d);
      for (uint64_t j = 0; j < d; ++j) {
        // The epsilon sits inside the square root and keeps the value that 1e-5 has as a float, so
        // a step whose features are all equal divides by a small number instead of zero.
        double y = (x[r * d + j] - mean) / std::sqrt(var + double(1e-5f));
        if (c.norm_params) y = y * norm_w[j] + norm_b[j];
        normed[r * d + j] = y;
      }
    }
    // The attention layer has one output, so this holds one score per step, indexed b * T + t.
    auto scores = attention.apply(normed, B * T);
    std::vector<double> pooled(B * d, 0.0);
    for (uint64_t b = 0; b < B; ++b) {
      // Subtracting the largest scaled score makes the top exponent 0, so exp cannot overflow and
      // the sum s is at least 1. With T equal to 0 the loops do not run, s is never divided by,
      // and the pooled row stays zero.
      double m = -INFINITY, s = 0;
      for (uint64_t t = 0; t < T; ++t) m = std::fmax(m, scores[b * T + t] / c.temperature);
      for (uint64_t t = 0; t < T; ++t) s += std::exp(scores[b * T + t] / c.temperature - m);
      for (uint64_t t = 0; t < T; ++t) {
        const double wt = std::exp(scores[b * T + t] / c.temperature - m) / s;
        // The weights average the normalised steps, not the raw input.
        for (uint64_t j = 0; j < d; ++j) pooled[b * d + j] += normed[(b * T + t) * d + j] * wt;
      }
    }
    std::vector<double> h = pooled;
    for (const auto& layer : hidden) {
      h = layer.apply(h, B);
      for (auto& v : h) v = ref_activation(c.hidden_act, v);
    }
    h = output.apply(h, B);
    for (auto& v : h) v = ref_activation(c.output_act, v);
    return h;
  }
};

TEST(AttentionPool, ForwardAgainstReference) {
  const HeadCase cases[] = {
      {"no hidden layers", 2, 6, 8, 3, {}, Activation::ReLU, Activation::Linear, 1.0f, true},
      {"one hidden, sigmoid scores, temperature 2", 1, 10, 12, 7, {16}, Activation::ReLU, Activation::Sigmoid, 2.0f,
       true},
      {"three hidden, single step", 3, 1, 8, 3, {6, 5, 4}, Activation::GELU, Activation::Tanh, 1.0f, true},
      {"two hidden, no norm parameters", 2, 9, 5, 2, {7, 3}, Activation::SiLU, Activation::LeakyReLU, 0.5f, false},
      {"no steps pool to zeros", 2, 0, 8, 3, {4}, Activation::ReLU, Activation::Linear, 1.0f, true},
  };
  for (const auto& c : cases) {
    // Each case runs once per input layout, and the reference reads the plain vector x, so the
    // layout must not change the result.
    for (Layout layout : kAllLayouts) {
      const std::string what = std::string(c.name) + " / " + layout_name(layout);
      Head head(c);
      auto pool = AttentionPool::create(head.config, c.d, c.out, head.params);
      ASSERT_TRUE(pool.ok()) << what << ": " << pool.error().message();
      EXPECT_EQ(pool->hidden_count(), c.hidden.size());
      auto arena = small_arena();
      poison_arena(*arena);
      const auto x = random_vector(c.B * c.T * c.d, 90, -2.0f, 2.0f);
      auto in = make_input(*arena, std::vector<uint64_t>{c.B, c.T, c.d}, x, layout);
      // A placeholder error that the lambda overwrites; declaring it outside lets the counted
      // region hold nothing but the forward call and the assignment.
      Result<Tensor> out = Error();
      EXPECT_EQ(count_blocking_calls([&] { out = pool->forward(*arena, std::move(in.tensor)); }), 0) << what;
      ASSERT_TRUE(out.ok()) << what << ": " << out.error().message();
      // Scratch taken from the stack during forward must be given back by the time it returns, in
      // bytes and in slots.
      EXPECT_EQ(arena->stack.used_bytes(), 0u) << what;
      EXPECT_EQ(arena->stack.slot_count(), 0u) << what;
      ASSERT_EQ(out->ndim(), 2u);
      EXPECT_EQ(out->dim(0), c.B);
      EXPECT_EQ(out->dim(1), c.out);
      EXPECT_EQ(out->kind(), AllocationKind::Heap);
      expect_close(to_vector(out.value()), head.reference(c, x), 2e-5, what.c_str());
      // The output itself lives on the arena heap, so it has to be released before the heap can be
      // expected to be empty.
      out->release();
      EXPECT_EQ(arena->heap.used_bytes(), 0u) << what;  // normed, scores and the input are gone
    }
  }
}

// Guards the zero counts expected elsewhere: a counter that saw nothing would satisfy those too,
// so here one known allocation must be counted.
TEST(AttentionPool, AllocationCounterSeesProcessHeapAllocations) {
  if (!kCountingAllocations) GTEST_SKIP() << "allocation counting is off in sanitizer builds";
  EXPECT_EQ(count_blocking_calls([] {
              // The volatile pointer forces the address to be stored, which keeps the compiler
              // from dropping the unused allocation.
              void* volatile p = ::operator new(16);
              ::operator delete(p);
            }),
            1);
}

TEST(AttentionPool, TwoHeadsReadTheSameBorrowedSequence) {
  const HeadCase a{"a", 2, 5, 8, 3, {}, Activation::ReLU, Activation::Linear, 1.0f, true};
  const HeadCase b{"b", 2, 5, 8, 7, {4}, Activation::ReLU, Activation::Sigmoid, 1.0f, true};
  Head ha(a), hb(b);
  auto pa = AttentionPool::create(ha.config, 8, 3, ha.params);
  auto pb = AttentionPool::create(hb.config, 8, 7, hb.params);
  ASSERT_TRUE(pa.ok() && pb.ok());
  auto arena = small_arena();
  auto seq = arena->heap.alloc_tensor({2, 5, 8});
  ASSERT_TRUE(seq.ok());
  const auto x = random_vector(80, 5);
  std::copy(x.begin(), x.end(), seq->data());
  // borrow lends the sequence without giving up ownership, so seq still holds it for the second
  // head. Head b is checked against the original x, so it would fail if the first pass had written
  // normalised values into the shared memory.
  auto oa = pa->forward(*arena, seq->borrow());
  auto ob = pb->forward(*arena, seq->borrow());
  ASSERT_TRUE(oa.ok() && ob.ok());
  expect_close(to_vector(oa.value()), ha.reference(a, x), 2e-5, "head a");
  expect_close(to_vector(ob.value()), hb.reference(b, x), 2e-5, "head b");
}

// Every row starts from a new Head built from the same base case and changes it in one respect, so
// the message that comes back belongs to that change.
TEST(AttentionPool, ConstructionFailures) {
  const HeadCase base{"base", 1, 4, 8, 3, {6, 5}, Activation::ReLU, Activation::Linear, 1.0f, true};
  // Backs the replacement tensors, of which only the shape matters to these rows. The largest is
  // [6, 4], which views 24 of the 64 floats.
  std::vector<float> spare(64, 0.1f);
  struct Case {
    const char* name;
    // A plain function pointer accepts only lambdas without captures, which is why the spare
    // buffer is passed in as an argument.
    void (*mutate)(Head&, std::vector<float>&);
    const char* message;
  };
  const Case cases[] = {
      {"sizes not a prefix",
       [](Head& h, std::vector<float>&) {
         // Leaves the sizes as 6, empty, 4. Sizes must fill the slots from the front, so a gap is
         // refused.
         h.config.hidden_sizes[1].reset();
         h.config.hidden_sizes[2] = 4;
       },
       "Expected layer config"},
      {"first hidden record missing", [](Head& h, std::vector<float>&) { h.params.hidden[0].reset(); },
       "Expected params"},
      {"second hidden record missing", [](Head& h, std::vector<float>&) { h.params.hidden[1].reset(); },
       "Expected params"},
      {"more sizes than records", [](Head& h, std::vector<float>&) { h.config.hidden_sizes[2] = 4; },
       "Expected params"},
      {"zero temperature", [](Head& h, std::vector<float>&) { h.config.temperature = 0.0f; },
       "attention pool temperature 0 must be a non-zero number"},
      {"hidden weight of the wrong width",
       [](Head& h, std::vector<float>& s) { h.params.hidden[1]->weight = Tensor::borrowed(s.data(), {6, 4}); },
       "linear weight of shape [6, 4] does not fit 6 inputs and 5 outputs"},
      {"attention with two outputs",
       [](Head& h, std::vector<float>& s) { h.params.attention.weight = Tensor::borrowed(s.data(), {8, 2}); },
       "linear weight of shape [8, 2] does not fit 8 inputs and 1 outputs"},
      {"output layer input width",
       [](Head& h, std::vector<float>& s) { h.params.output.weight = Tensor::borrowed(s.data(), {6, 3}); },
       "linear weight of shape [6, 3] does not fit 5 inputs and 3 outputs"},
      {"output bias", [](Head& h, std::vector<float>& s) { h.params.output.bias = Tensor::borrowed(s.data(), {4}); },
       "linear bias of 4 elements for 3 outputs"},
      {"norm weight length",
       [](Head& h, std::vector<float>& s) { h.params.norm_weight = Tensor::borrowed(s.data(), {7}); },
       "LayerNorm weight holds 7 values (innermost extent 7), expected 8"},
  };
  for (const auto& c : cases) {
    Head h(base);
    c.mutate(h, spare);
    auto r = AttentionPool::create(h.config, base.d, base.out, h.params);
    ASSERT_FALSE(r.ok()) << c.name;
    // Compares the whole message, so the shapes and counts printed in it are checked along with
    // the wording.
    EXPECT_STREQ(r.error().message(), c.message) << c.name;
  }
}

TEST(AttentionPool, ForwardRefusesMisshapenInput) {
  const HeadCase c{"c", 1, 4, 8, 3, {}, Activation::ReLU, Activation::Linear, 1.0f, true};
  Head h(c);
  auto pool = AttentionPool::create(h.config, 8, 3, h.params);
  ASSERT_TRUE(pool.ok());
  auto arena = small_arena();
  auto x = random_vector(64, 1);
  // The three inputs fail in turn by rank 2, by a feature width of 7 where the head expects 8, and
  // by rank 4.
  EXPECT_FALSE(pool->forward(*arena, Tensor::borrowed(x.data(), {4, 8})).ok());
  EXPECT_FALSE(pool->forward(*arena, Tensor::borrowed(x.data(), {1, 8, 7})).ok());
  EXPECT_FALSE(pool->forward(*arena, Tensor::borrowed(x.data(), {1, 1, 4, 8})).ok());
  // A refused call must leave nothing behind in either region of the arena.
  EXPECT_EQ(arena->heap.used_bytes(), 0u);
  EXPECT_EQ(arena->stack.used_bytes(), 0u);
}

}  // namespace
}  // namespace murel
