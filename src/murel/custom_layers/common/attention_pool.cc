/*
 * Pools a sequence of vectors into one output vector per batch item. Each step is layer-normalised
 * and scored by a one-output linear layer, the softmax of the scores weights a sum over the steps,
 * and that sum passes through the hidden layers and the output layer. create checks and builds the
 * layers, forward validates the input and obtains memory, and run does the arithmetic in scratch
 * that its caller supplies.
 */
#include "murel/custom_layers/common/attention_pool.h"

#include <cmath>

#include "murel/checked.h"
#include "murel/layers/softmax.h"
#include "murel/ops.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(AttentionPool);

namespace {
using ull = unsigned long long;
}

Result<AttentionPool> AttentionPool::create(const AttentionPoolConfig& config, uint64_t input_size,
                                            uint64_t output_size, const AttentionPoolParams& params) {
  uint64_t n = 0;
  // Counts the filled slots, then requires the first n to be filled, so a gap is refused: an empty
  // slot 0 before a filled slot 1 gives n = 1 and fails at index 0.
  for (const auto& s : config.hidden_sizes) n += s.has_value() ? 1 : 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (!config.hidden_sizes[i]) return Error::make(ErrorKind::Invalid, "Expected layer config");
    if (!params.hidden[i]) return Error::make(ErrorKind::Invalid, "Expected params");
  }
  // A zero temperature turns every weight into NaN.
  if (config.temperature == 0.0f || std::isnan(config.temperature)) {
    return Error::make(ErrorKind::Invalid, "attention pool temperature %g must be a non-zero number", config.temperature);
  }
  AttentionPool head;
  // Each layer's input width is the previous one's output: input 128 with hidden sizes 64 and 32
  // chains 128 to 64 to 32 to output_size.
  uint64_t width = input_size;
  for (uint64_t i = 0; i < n; ++i) {
    MUREL_BUILD(head.hidden_[i], Linear::create(*params.hidden[i], width, *config.hidden_sizes[i]));
    width = *config.hidden_sizes[i];
  }
  head.hidden_count_ = n;
  MUREL_BUILD(head.output_, Linear::create(params.output, width, output_size));
  MUREL_BUILD(head.attention_, Linear::create(params.attention, input_size, 1));
  const uint64_t shape[1] = {input_size};
  MUREL_BUILD(head.norm_, LayerNorm::create(shape, params.norm_weight, params.norm_bias));
  head.hidden_activation_ = config.hidden_activation;
  head.temperature_ = config.temperature;
  head.output_activation_ = config.output_activation;
  head.input_size_ = input_size;
  return head;
}

Result<Tensor> AttentionPool::forward(Arena& arena, Tensor input) const {
  if (input.ndim() != 3 || input.dim(-1) != input_size_) {
    return Error::make(ErrorKind::Shape, "attention pool input of %llu dimensions (innermost %llu), expected [B, T, %llu]",
                       ull(input.ndim()), ull(input.dim(-1)), ull(input_size_));
  }
  const uint64_t B = input.dim(0), T = input.dim(1), d = input_size_, o = output_size();
  uint64_t scratch_len = 0;
  // Must match the layout run carves out: T * d normalised values, T scores, d pooled values and
  // two hidden buffers. With T = 10, d = 4 and widest hidden 8 that is 50 + 20 = 70 floats.
  if (!checked_mul(T, d + 1, &scratch_len) || !checked_add(scratch_len, d + 2 * widest_hidden(), &scratch_len)) {
    return Error::make(ErrorKind::CapacityOverflow, "attention pool scratch for %llu steps overflows", ull(T));
  }
  Tensor copy;
  const float* x = input.data();
  // run walks rows of exactly d floats, so a strided input is first packed into a copy.
  if (input.is_contiguous()) {
    MUREL_TRY(check_span(input, "attention pool input"));
  } else {
    MUREL_ASSIGN(copy, arena.stack.alloc(input.shape()));
    MUREL_TRY(copy_from(copy, input));
    x = copy.data();
  }
  MUREL_ASSIGN(Tensor out, arena.heap.alloc_tensor({B, o}));
  MUREL_ASSIGN(Tensor scratch, arena.stack.alloc({scratch_len}));
  // One scratch serves the whole batch because run overwrites what it reads from it.
  for (uint64_t b = 0; b < B; ++b) run(arena, x + b * T * d, T, out.data() + b * o, scratch.data());
  scratch.release();
  copy.release();
  input.release();
  return out;
}

uint64_t AttentionPool::widest_hidden() const {
  uint64_t w = 0;
  for (uint64_t i = 0; i < hidden_count_; ++i) w = hidden_[i]->out_features() > w ? hidden_[i]->out_features() : w;
  return w;
}

void AttentionPool::run(const Arena& arena, const float* x, uint64_t steps, float* out, float* scratch) const noexcept {
  const uint64_t d = input_size_;
  float* normed = scratch;
  float* sc = normed + steps * d;
  float* pooled = sc + steps;
  // Hidden layers alternate between these two buffers, so none writes over its own input.
  float* hidden[2] = {pooled + d, pooled + d + widest_hidden()};
  norm_.run(x, normed, steps);
  attention_.run(arena, normed, static_cast<int64_t>(d), steps, sc, 1);
  // A temperature above 1 evens out the weights, while one between 0 and 1 sharpens them.
  for (uint64_t k = 0; k < steps; ++k) sc[k] = sc[k] / temperature_;
  softmax_row(sc, steps, 1);
  for (uint64_t j = 0; j < d; ++j) {
    float acc = 0.0f;
    // The sum takes the normalised steps, not the raw input.
    for (uint64_t t = 0; t < steps; ++t) acc += normed[t * d + j] * sc[t];
    pooled[j] = acc;
  }
  // Without hidden layers the output layer reads the pooled vector directly.
  const float* cur = pooled;
  uint64_t width = d;
  for (uint64_t i = 0; i < hidden_count_; ++i) {
    const uint64_t w = hidden_[i]->out_features();
    float* next = hidden[i % 2];
    hidden_[i]->run(arena, cur, static_cast<int64_t>(width), 1, next, static_cast<int64_t>(w));
    apply_activation_n(next, w, hidden_activation_, arena.hardware());
    cur = next;
    width = w;
  }
  const uint64_t o = output_.out_features();
  output_.run(arena, cur, static_cast<int64_t>(width), 1, out, static_cast<int64_t>(o));
  apply_activation_n(out, o, output_activation_, arena.hardware());
}

}  // namespace murel
