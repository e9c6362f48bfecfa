// Stacked GRU (gate order reset, update, candidate) stepped one frame at a time. The hidden state
// belongs to the owning block, which carries the recurrence from frame to frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

struct GruConfig {
  uint64_t input_size = 0;
  uint64_t hidden_size = 0;
  uint64_t num_layers = 0;
  bool batch_first = false;
  bool bias = false;  // every used layer must provide both bias vectors
};

// Borrowed weight references of one layer.
struct GruLayer {
  Tensor weight_ih;  // [input width, 3H]
  Tensor weight_hh;  // [H, 3H]
  std::optional<Tensor> bias_ih;
  std::optional<Tensor> bias_hh;
};

class Gru {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(Gru);
  // Checks every used layer against the configuration; the record must outlive the layer.
  static Result<Gru> create(const GruConfig& config, const GruParams& params);

  // One time step of one row through every layer: state [num_layers, H] moves on in place, x has
  // input_size values, scratch 6 * H floats. The last layer's row is the state's last row.
  void run_frame(const Arena& arena, const float* x, float* state, float* scratch) const noexcept;

  // A kept state for inputs of ndim dimensions and `batch` sequences: [num_layers, batch, H] for
  // ndim 3, [num_layers, H] otherwise. check_state refuses another shape; zero_state takes one,
  // zero-filled, from the bump region.
  Status check_state(const Tensor& state, uint64_t ndim, uint64_t batch) const;
  Result<Tensor> zero_state(Arena& arena, uint64_t ndim, uint64_t batch) const;

  uint64_t num_layers() const { return num_layers_; }
  uint64_t input_size() const { return input_size_; }
  uint64_t hidden_size() const { return hidden_size_; }
  bool batch_first() const { return batch_first_; }
  const std::optional<GruLayer>& layer(size_t l) const { return layers_[l]; }

 private:

  uint64_t num_layers_ = 0;
  uint64_t input_size_ = 0;
  uint64_t hidden_size_ = 0;
  std::array<std::optional<GruLayer>, kGruSlots> layers_;
  // Per layer: its float32 weight_ih / weight_hh pass sgemm_skips_zero_inputs, so run_frame leaves
  // out the rows of zero inputs.
  std::array<bool, kGruSlots> skip_ih_{};
  std::array<bool, kGruSlots> skip_hh_{};
  bool batch_first_ = false;
};

}  // namespace murel
