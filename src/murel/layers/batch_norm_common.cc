#include "murel/layers/batch_norm_common.h"

#include <cmath>

#include "murel/layers/vector_param.h"

namespace murel {

Result<BatchNormChannels> BatchNormChannels::create(const BatchNorm2dParams& params, uint64_t num_features,
                                                    float eps) {
  MUREL_TRY(check_vector_param(params.weight, num_features, "batch norm weight"));
  MUREL_TRY(check_vector_param(params.bias, num_features, "batch norm bias"));
  MUREL_TRY(check_vector_param(params.running_mean, num_features, "batch norm running mean"));
  MUREL_TRY(check_vector_param(params.running_var, num_features, "batch norm running variance"));
  BatchNormChannels p;
  p.weight_ = params.weight.borrow();
  p.bias_ = params.bias.borrow();
  p.running_mean_ = params.running_mean.borrow();
  p.running_var_ = params.running_var.borrow();
  p.num_features_ = num_features;
  p.eps_ = eps;
  auto table = std::make_shared<ScaleShift[]>(num_features);
  for (uint64_t c = 0; c < num_features; ++c) table[c] = p.compute(c);
  p.scale_shift_ = std::move(table);
  return p;
}

BatchNormChannels::ScaleShift BatchNormChannels::compute(uint64_t c) const {
  const float gamma = weight_.data()[c * vector_stride(weight_)];
  const float beta = bias_.data()[c * vector_stride(bias_)];
  const float mean = running_mean_.data()[c * vector_stride(running_mean_)];
  const float var = running_var_.data()[c * vector_stride(running_var_)];
  const float scale = (1.0f / std::sqrt(var + eps_)) * gamma;
  const float shift = beta - mean * scale;
  return {scale, shift};
}

Status check_batch_norm_channels(const BatchNormChannels& p, uint64_t channels, const char* layer) {
  if (channels > p.num_features()) {
    return Error::make(ErrorKind::Shape, "%s input has %llu channels, the layer holds %llu", layer,
                       static_cast<unsigned long long>(channels), static_cast<unsigned long long>(p.num_features()));
  }
  return Status::Ok();
}

}  // namespace murel
