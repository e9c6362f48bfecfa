// Inputs for layer tests: the same values laid out contiguously, strided, or in the HeapArena.
#pragma once

#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <span>
#include <vector>

#include "../test_util.h"
#include "murel/arena.h"
#include "murel/tensor.h"

namespace murel::testing {

enum class Layout { Contiguous, Strided, Heap };

inline const char* layout_name(Layout l) {
  return l == Layout::Contiguous ? "contiguous" : l == Layout::Strided ? "strided" : "heap";
}

// Owns the memory behind a borrowed test input. The strided layout uses an innermost stride of 2 and
// one extra gap per outer dimension; the gaps hold NaN so that a read through the wrong offset shows.
struct LayerInput {
  std::vector<float> store;
  Tensor tensor;
};

inline LayerInput make_input(Arena& arena, std::span<const uint64_t> shape, const std::vector<float>& values,
                             Layout layout) {
  LayerInput in;
  if (layout == Layout::Heap) {
    auto t = arena.heap.alloc_tensor(shape);
    EXPECT_TRUE(t.ok());
    in.tensor = std::move(t).value();
    if (!values.empty()) std::memcpy(in.tensor.data(), values.data(), values.size() * sizeof(float));
    return in;
  }
  if (layout == Layout::Contiguous) {
    in.store = values;
    in.tensor = Tensor::borrowed(in.store.data(), shape);
    return in;
  }
  const size_t nd = shape.size();
  uint64_t s[4] = {1, 1, 1, 1}, st[4];
  for (size_t i = 0; i < nd; ++i) s[4 - nd + i] = shape[i];
  st[3] = 2;
  for (int i = 2; i >= 0; --i) st[i] = st[i + 1] * s[i + 1] + 1;
  uint64_t span = 1;
  for (int i = 0; i < 4; ++i) span += (s[i] == 0 ? 0 : (s[i] - 1) * st[i]);
  in.store = nan_vector(span);
  size_t k = 0;
  for (uint64_t a = 0; a < s[0]; ++a)
    for (uint64_t b = 0; b < s[1]; ++b)
      for (uint64_t c = 0; c < s[2]; ++c)
        for (uint64_t d = 0; d < s[3]; ++d) in.store[a * st[0] + b * st[1] + c * st[2] + d * st[3]] = values[k++];
  in.tensor = Tensor::borrowed(in.store.data(), span, nd, s, st);
  return in;
}

inline uint64_t product(std::span<const uint64_t> shape) {
  uint64_t p = 1;
  for (uint64_t v : shape) p *= v;
  return p;
}

// Fills the stack and heap regions with NaN, so that an element a layer fails to write (outputs
// and scratch alike) keeps a NaN. Call before allocating the input.
inline void poison_arena(Arena& arena) {
  for (auto [base, bytes] : {std::pair{arena.stack.base(), arena.stack.capacity()},
                             std::pair{arena.heap.base(), arena.heap.capacity()}}) {
    float* p = reinterpret_cast<float*>(base);
    for (uint64_t i = 0; i < bytes / sizeof(float); ++i) p[i] = std::numeric_limits<float>::quiet_NaN();
  }
}

inline std::unique_ptr<Arena> small_arena() { return make_arena(1 << 12, 1 << 20, 1 << 20); }

constexpr Layout kAllLayouts[] = {Layout::Contiguous, Layout::Strided, Layout::Heap};

}  // namespace murel::testing
