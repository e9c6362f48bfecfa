// The machine description and kernel levels live in common, where dsp reads them too; the kernels
// and layers of murel name them as their own.
#pragma once

#include "common/hardware.h"
#include "common/simd.h"

namespace murel {

using veq::Hardware;
using veq::SimdLevel;

}  // namespace murel
