// Two-dimensional convolution (cross-correlation, kernel not flipped) over [C, H, W] samples:
// dense and grouped layers through a column matrix and a matrix product, depthwise layers
// through the direct SIMD kernels or a per-channel column-matrix path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "murel/arena.h"
#include "murel/block.h"
#include "murel/layers/conv2d/geometry.h"
#include "murel/records.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

enum class Conv2dKind : uint8_t {
  Dense = 0,      // one group
  Grouped = 1,    // several groups
  Depthwise = 2,  // one group per input channel, out_channels a multiple of it
};

struct Conv2dConfig {
  uint64_t in_channels = 0;
  uint64_t out_channels = 0;
  uint64_t groups = 1;
  Hw padding{0, 0};   // zeros on both sides: top/bottom rows, left/right columns
  Hw dilation{1, 1};  // distance between taps, 1 = adjacent
  Hw stride{1, 1};
  Hw kernel{1, 1};
  Conv2dKind kind = Conv2dKind::Dense;
};

// A dense convolution with a narrow weight runs one of two ways. With 8-bit blocks on a build with
// integer dot products (AVX-VNNI or AVX-512 VNNI: narrow_conv_direct), narrow_conv_product multiplies the weight's blocks directly;
// every other build runs the float32 product with the weight's values dequantized when the layer is
// made (Conv2d::dequantized), on the column matrix as the 8-bit products see it (quantized_columns:
// each position's column quantized per block of 32 and back), so both ways sum the same products.
bool narrow_conv_direct(const Arena& arena, const Tensor& w);
class Conv2d;
// Floats of scratch either way takes for k inputs, m outputs and n positions (from any float).
uint64_t narrow_conv_scratch(uint64_t k, uint64_t m, uint64_t n);
// c [m, n] = W^T b for the layer's 8-bit weight, the matrix [k, m] (reduction first), and a
// row-major b [k, n], through the build's kernels::conv_q8; per row i of c then + bias[i] (when
// not null), * norm[2i] + norm[2i + 1] (when not null), a clamp at zero (relu). Only where
// narrow_conv_direct holds; the caller checked w with check_weight.
void narrow_conv_product(const Arena& arena, const Conv2d& layer, uint64_t m, uint64_t k, uint64_t n, const float* b,
                         float* c, float* scratch, const float* bias = nullptr, const float* norm = nullptr,
                         bool relu = false) noexcept;
// b [k, n] as the 8-bit products take it, into out [k, n]: each column's values quantized per block
// of 32 rows (kernels::quantize_q8_input's integers and scales) and multiplied back; the arena's build.
void quantized_columns(const Arena& arena, const float* b, uint64_t k, uint64_t n, float* out) noexcept;
// c [m, n] = W b over a narrow weight's dequantized values (Conv2d::dequantized), b taken through
// quantized_columns first (into scratch, k * n floats) when the weight is 8-bit: the product every
// build without narrow_conv_direct runs.
void dequantized_product(const Arena& arena, const Tensor& w, const float* dequantized, uint64_t m, uint64_t k,
                         uint64_t n, const float* b, float* c, float* scratch) noexcept;

class Conv2d {
 public:
  MUREL_BLOCK_SPECIAL_MEMBERS(Conv2d);
  // Borrows the record's weight [out_channels, (in_channels / groups) * kh * kw] and optional bias;
  // refuses a configuration or weight that does not fit. The record must outlive the layer. A dense
  // layer's weight may be narrower than float32 (murel/element_type.h): then it is the matrix
  // [in_channels * kh * kw, out_channels], reduction first as every narrow product takes it.
  static Result<Conv2d> create(const Conv2dConfig& config, const Conv2dParams& params);

  // Checks all that run_dense_unchecked relies on for a contiguous [in_channels, h, w] map of a
  // dense layer, and gives the output extents.
  Result<Hw> plan_dense(uint64_t h, uint64_t w) const;
  // Floats of scratch run_dense_unchecked takes for that map: the column matrix (none when it
  // multiplies the map itself), and with a narrow weight narrow_conv_scratch more.
  uint64_t dense_cols_floats(uint64_t h, uint64_t w, Hw out_hw) const;
  // The dense convolution of one contiguous [in_channels, h, w] map into a contiguous
  // [out_channels, out_hw.h * out_hw.w] block, bias added, with no checks, for planned
  // passes whose plan_dense succeeded. cols holds dense_cols_floats floats.
  void run_dense_unchecked(const Arena& arena, const float* in, uint64_t h, uint64_t w, Hw out_hw, float* cols,
                           float* out) const noexcept;

  // Output extent along one axis for an input extent; fails when the padded input is smaller than
  // the dilated kernel.
  Result<uint64_t> output_extent(uint64_t extent, bool height) const;

  const Conv2dConfig& config() const { return config_; }
  Conv2dKind kind() const { return config_.kind; }
  uint64_t in_channels() const { return config_.in_channels; }
  uint64_t out_channels() const { return config_.out_channels; }
  const Tensor& weight() const { return weight_; }
  const std::optional<Tensor>& bias() const { return bias_; }
  // A narrow weight's values as float32 [out_channels, cols] (null for a float32 weight).
  const float* dequantized() const { return dequantized_.get(); }
  // An 8-bit weight's block sums as the direct product takes them (kernels::conv_q8_weight_sums;
  // null for any other weight).
  const int32_t* q8_weight_sums() const { return q8_sums_.get(); }
  // Adds the bias, if any, to a contiguous [out_channels, plane] output; with relu, clamps every
  // sum at zero in the same sweep (as a ReLU after the addition would).
  void add_bias(float* out, uint64_t plane, bool relu = false) const;

 private:
  Tensor weight_;
  std::optional<Tensor> bias_;
  std::unique_ptr<float[]> dequantized_;
  std::unique_ptr<int32_t[]> q8_sums_;
  Conv2dConfig config_;
};

}  // namespace murel
