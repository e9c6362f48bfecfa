// A fully connected layer cut into independent groups: each equal slice of the input columns
// has a Linear of its own, which keeps the weights of wide embeddings small.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/layers/linear.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

struct GroupedLinearConfig {
  uint64_t in_features = 0;
  uint64_t out_features = 0;
  uint64_t groups = 0;  // 1 to 8, dividing both widths
};

class GroupedLinear {
 public:
  // Builds slot k < groups from the record's slot k, weight [in/groups, out/groups].
  static Result<GroupedLinear> create(const GroupedLinearConfig& config, const GroupedLinearParams& params);

  // [R, W] -> [R, out] or [B, T, W] -> [B, T, out] (contiguous) from the heap arena; consumes the
  // input. Group k reads columns [k*i, (k+1)*i) and writes columns [k*o, (k+1)*o).
  Result<Tensor> forward(Arena& arena, Tensor input) const;

  uint64_t groups() const { return groups_; }
  uint64_t group_in_features() const { return group_in_; }
  uint64_t group_out_features() const { return group_out_; }

 private:
  std::array<std::optional<Linear>, kGroupedLinearSlots> group_layers_;
  uint64_t groups_ = 0;
  uint64_t group_in_ = 0;
  uint64_t group_out_ = 0;
};

}  // namespace murel
