// What a network's carried states take from an Arena's bump region, as the network declares it:
// each block that keeps a state adds its [rows, cols] floats in the order its prepare() takes them,
// each placed as BumpArena::alloc_zeroed places it (on the next kBlockAlign boundary of a region
// that starts on one). A runner sizes the region from this once, without building a second network
// to measure it.
#pragma once

#include <cstdint>

#include "common/aligned_block.h"

namespace murel {

struct StateUse {
  uint64_t bytes = 0;

  void add(uint64_t rows, uint64_t cols) {
    bytes = (bytes + veq::kBlockAlign - 1) / veq::kBlockAlign * veq::kBlockAlign + rows * cols * sizeof(float);
  }
};

}  // namespace murel
