// A fully connected layer cut into independent groups: each equal slice of the input columns
// has a Linear of its own, which keeps the weights of wide embeddings small. The packed form
// holds any number of bias-free groups in one [G, in/G, out/G] weight.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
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
  MUREL_BLOCK_SPECIAL_MEMBERS(GroupedLinear);
  // Builds slot k < groups from the record's slot k, weight [in/groups, out/groups].
  static Result<GroupedLinear> create(const GroupedLinearConfig& config, const GroupedLinearParams& params);
  // The group count is the weight's leading extent; it must split both widths evenly.
  static Result<GroupedLinear> create(uint64_t in_features, uint64_t out_features,
                                      const PackedGroupedLinearParams& params);

  // [R, W] -> [R, out] or [B, T, W] -> [B, T, out] (contiguous) from the heap arena; consumes the
  // input. Group k reads columns [k*i, (k+1)*i) and writes columns [k*o, (k+1)*o).
  Result<Tensor> forward(Arena& arena, Tensor input) const;
  // rows contiguous rows of x [rows, in] into y [rows, out]; the widths are the caller's to know.
  void run(const Arena& arena, const float* x, float* y, uint64_t rows) const noexcept;

  uint64_t groups() const { return groups_; }
  uint64_t group_in_features() const { return group_in_; }
  uint64_t group_out_features() const { return group_out_; }

 private:
  // run() over rows rsx floats apart.
  void run_rows(const Arena& arena, const float* x, int64_t rsx, float* y, uint64_t rows) const noexcept;

  std::array<std::optional<Linear>, kGroupedLinearSlots> group_layers_;
  std::optional<Tensor> packed_;  // [1, G, in/G, out/G], borrowed
  uint64_t groups_ = 0;
  uint64_t group_in_ = 0;
  uint64_t group_out_ = 0;
};

}  // namespace murel
