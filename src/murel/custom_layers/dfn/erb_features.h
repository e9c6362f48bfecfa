// Log-compressed band energies on the ERB scale from a window of complex spectrum frames.
#pragma once

#include "murel/arena.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

// spectrum [1, 2, F, T] (real parts at channel 0, frames oldest first; consumed), filterbank
// [F, E] (borrowed) -> [1, 1, T, E] in the heap arena. With apply_log every band energy x becomes
// (log10(x + 1e-10) * 10) / 40.
Result<Tensor> erb_features(const Tensor& filterbank, bool apply_log, Arena& arena, Tensor spectrum);

}  // namespace murel
