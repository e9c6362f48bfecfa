// Spreads ERB band gains over the frequency bins and applies them to a complex spectrum.
#pragma once

#include "murel/arena.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

// Gains below 1e-4 are raised to it (NaN passes), so a band is attenuated, never silenced.
inline constexpr float kMinErbGain = 1e-4f;

// spectrum [1, 2, T, F] (read), gains [1, 1, T, E] (clamped in place, then released),
// erb_inverse [E, F] -> [1, 2, T, F] in the heap arena.
Result<Tensor> apply_erb_mask(Arena& arena, const Tensor& erb_inverse, const Tensor& spectrum, Tensor gains);

// Element-wise product with broadcasting of extents of 1; the result is a new heap tensor.
Result<Tensor> broadcast_mul(Arena& arena, const Tensor& a, const Tensor& b);

}  // namespace murel
