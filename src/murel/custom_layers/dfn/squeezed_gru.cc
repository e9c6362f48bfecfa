#include "murel/custom_layers/dfn/squeezed_gru.h"

#include <algorithm>

#include "murel/activation.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(SqueezedGru);

Result<SqueezedGru> SqueezedGru::assemble(const SqueezedGruConfig& config, GroupedLinear input_layer,
                                          const GruParams& gru_params, std::optional<GroupedLinear> output_layer) {
  const GruConfig gru_config{config.hidden_size, config.hidden_size, config.num_layers, config.batch_first, true};
  MUREL_ASSIGN(Gru gru, Gru::create(gru_config, gru_params));
  SqueezedGru s(std::move(input_layer), std::move(gru));
  s.has_output_layer_ = output_layer.has_value();
  s.output_layer_ = std::move(output_layer);
  s.relu_ = config.relu;
  return s;
}

Result<SqueezedGru> SqueezedGru::create(const SqueezedGruConfig& config, const SqueezedGruParams& params) {
  MUREL_ASSIGN(GroupedLinear input_layer,
               GroupedLinear::create({config.input_size, config.hidden_size, config.groups}, params.input));
  std::optional<GroupedLinear> output_layer;
  if (config.output_size) {
    if (!params.output) {
      return Error::make(ErrorKind::Invalid,
                         "SqueezedGru is configured with an output layer but no weights were provided");
    }
    MUREL_ASSIGN(output_layer, GroupedLinear::create({config.hidden_size, *config.output_size, config.groups},
                                                     *params.output));
  }
  return assemble(config, std::move(input_layer), params.gru, std::move(output_layer));
}

Result<SqueezedGru> SqueezedGru::create(const SqueezedGruConfig& config, const PackedSqueezedGruParams& params) {
  MUREL_ASSIGN(GroupedLinear input_layer, GroupedLinear::create(config.input_size, config.hidden_size, params.input));
  std::optional<GroupedLinear> output_layer;
  if (config.output_size.has_value() != params.output.has_value()) {
    return Error::make(ErrorKind::Invalid, "SqueezedGru output layer: configured %s, weights %s",
                       config.output_size ? "yes" : "no", params.output ? "present" : "absent");
  }
  if (config.output_size) {
    MUREL_ASSIGN(output_layer, GroupedLinear::create(config.hidden_size, *config.output_size, *params.output));
  }
  return assemble(config, std::move(input_layer), params.gru, std::move(output_layer));
}

Result<Tensor> SqueezedGru::forward(Arena& arena, Tensor input) {
  MUREL_ASSIGN(Tensor y, input_layer_.forward(arena, std::move(input)));
  if (relu_) relu_inplace(y);
  // The GRU updates the kept state in place and hands the same memory back; a refused call
  // leaves the kept state as it was.
  std::optional<Tensor> state;
  if (hidden_) state = hidden_->borrow();
  MUREL_ASSIGN(GruOutput out, gru_.forward(arena, std::move(y), std::move(state)));
  hidden_ = std::move(out.state);
  Tensor z = std::move(out.output);
  if (has_output_layer_) {
    MUREL_ASSIGN(z, output_layer_->forward(arena, std::move(z)));
    if (relu_) relu_inplace(z);
  }
  return z;
}

Status SqueezedGru::prepare(Arena& arena) {
  if (hidden_) return Status::Ok();
  // The layout a batch-first [1, T, F] call gives: [num_layers, 1, H].
  MUREL_ASSIGN(Tensor zero, arena.bump.alloc_zeroed(gru_.num_layers(), gru_.hidden_size()));
  const uint64_t shape[4] = {1, gru_.num_layers(), 1, gru_.hidden_size()};
  uint64_t strides[4];
  row_major_strides(shape, strides);
  zero.set_layout(3, shape, strides, zero.len());
  hidden_ = std::move(zero);
  return Status::Ok();
}

uint64_t SqueezedGru::output_width() const {
  return output_layer_ ? output_layer_->groups() * output_layer_->group_out_features() : gru_.hidden_size();
}

void SqueezedGru::run(const Arena& arena, const float* x, float* y, float* scratch) noexcept {
  const uint64_t H = gru_.hidden_size();
  float* t = scratch;
  input_layer_.run(arena, x, t, 1);
  if (relu_) relu_n(t, H);
  float* state = hidden_->data();
  gru_.run_frame(arena, t, state, scratch + H);
  const float* h = state + (gru_.num_layers() - 1) * H;
  if (!output_layer_) {
    std::copy(h, h + H, y);
    return;
  }
  output_layer_->run(arena, h, y, 1);
  if (relu_) relu_n(y, output_width());
}

void SqueezedGru::reset() {
  if (!hidden_) return;
  std::fill(hidden_->data(), hidden_->data() + hidden_->len(), 0.0f);
}

}  // namespace murel
