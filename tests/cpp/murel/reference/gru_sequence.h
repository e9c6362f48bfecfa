// The GRU over a whole tensor, one time step of all rows at a time through the layer's matrix
// products and gate table. No network runs it (they step Gru::run_frame one frame at a time); it
// is the independent form the tests hold the planned pass against, so it lives with them.
#pragma once

#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/layers/gru.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel::reference {

struct GruOutput {
  Tensor output;
  Tensor state;
};

// One time step of one layer: h [rows, H] (contiguous) is overwritten with the next hidden rows
// computed from x [rows, F], the products' buffers taken from the stack region.
Status gru_step(uint64_t hidden_size, Arena& arena, Tensor& h, const Tensor& x, const GruLayer& layer);

// input [T, F] -> output [T, H], state [num_layers, H];
// input [T, B, F] (or [B, T, F] with batch_first) -> output of the same layout with H features,
// state [num_layers, B, H]. Consumes the input. A given state must have exactly that shape and
// is updated in place and handed back; without one, a zero state is taken from the bump region.
Result<GruOutput> gru_forward(const Gru& gru, Arena& arena, Tensor input, std::optional<Tensor> state);

}  // namespace murel::reference
