// A GRU between a grouped input projection (input width -> GRU width) and an optional grouped
// output projection, owning the hidden state that carries the recurrence from call to call.
#pragma once

#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/custom_layers/dfn/grouped_linear.h"
#include "murel/layers/gru.h"
#include "murel/records.h"
#include "murel/state_use.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

struct SqueezedGruConfig {
  std::optional<uint64_t> output_size;  // absent: no output layer
  uint64_t num_layers = 0;
  uint64_t groups = 0;
  bool batch_first = false;
  bool relu = false;  // ReLU after each grouped layer
  uint64_t input_size = 0;
  uint64_t hidden_size = 0;
};

class SqueezedGru {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(SqueezedGru);
  static Result<SqueezedGru> create(const SqueezedGruConfig& config, const SqueezedGruParams& params);
  // Packed grouped layers: each layer's group count comes from its weight, config.groups is unused.
  static Result<SqueezedGru> create(const SqueezedGruConfig& config, const PackedSqueezedGruParams& params);

  // [B, T, input_size] -> [B, T, hidden_size or output_size] (or [T, ...] for a 2-D input) from
  // the heap arena; consumes the input and continues from the state the previous call left. The
  // checks, then run() for each step of each sequence.
  Result<Tensor> forward(Arena& arena, Tensor input);

  // Zero-fills a kept state in place (no new bump memory); nothing before the first call.
  void reset();

  // The planned form, one frame at a time: prepare() takes the state from the bump region at the
  // first call, as forward() does, and nothing afterwards; run() then maps input_size values of x
  // to output_width() values of y with scratch_floats() of scratch, carrying the state.
  Status prepare(Arena& arena);
  // What prepare() takes from a fresh bump region.
  void state_use(StateUse& use) const { use.add(gru_.num_layers(), gru_.hidden_size()); }
  uint64_t output_width() const;
  uint64_t scratch_floats() const { return 8 * gru_.hidden_size(); }
  void run(const Arena& arena, const float* x, float* y, float* scratch) noexcept;

  const std::optional<Tensor>& hidden() const { return hidden_; }
  bool has_output_layer() const { return has_output_layer_; }

 private:
  // run() from and into the state [num_layers, H] at `state`.
  void run_state(const Arena& arena, const float* x, float* y, float* scratch, float* state) const noexcept;
  SqueezedGru(GroupedLinear input_layer, Gru gru) : gru_(std::move(gru)), input_layer_(std::move(input_layer)) {}
  static Result<SqueezedGru> assemble(const SqueezedGruConfig& config, GroupedLinear input_layer,
                                      const GruParams& gru, std::optional<GroupedLinear> output_layer);

  bool has_output_layer_ = false;
  std::optional<GroupedLinear> output_layer_;
  std::optional<Tensor> hidden_;
  Gru gru_;
  GroupedLinear input_layer_;
  bool relu_ = false;
};

}  // namespace murel
