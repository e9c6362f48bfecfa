/*
 * Folds the four vectors of a batch normalisation into one scale and one shift per channel, so
 * that normalising an element later costs a multiply and an add. create validates the vectors and
 * epsilon, then each channel in turn, and one bad channel fails the whole call. The layers call
 * check_batch_norm_channels before they index the table, because the lookup itself does not test
 * its index.
 */
#include "murel/layers/batch_norm_common.h"

#include <cmath>

#include "murel/layers/vector_param.h"

namespace murel {

MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(BatchNormChannels);

Result<BatchNormChannels> BatchNormChannels::create(const BatchNorm2dParams& params, uint64_t num_features,
                                                    float eps) {
  MUREL_TRY(check_vector_param(params.weight, num_features, "batch norm weight"));
  MUREL_TRY(check_vector_param(params.bias, num_features, "batch norm bias"));
  MUREL_TRY(check_vector_param(params.running_mean, num_features, "batch norm running mean"));
  MUREL_TRY(check_vector_param(params.running_var, num_features, "batch norm running variance"));
  // Refused once here rather than giving NaN on every pass: an epsilon or variance that leaves no
  // positive sum to take the root of, and a scale or shift that overflows.
  if (!(eps >= 0.0f && std::isfinite(eps))) {
    return Error::make(ErrorKind::Invalid, "batch norm epsilon %g is not a non-negative number",
                       static_cast<double>(eps));
  }
  BatchNormChannels p;
  p.num_features_ = num_features;
  p.eps_ = eps;
  auto table = std::make_shared<ScaleShift[]>(num_features);
  for (uint64_t c = 0; c < num_features; ++c) {
    const float gamma = params.weight.data()[c * vector_stride(params.weight)];
    const float beta = params.bias.data()[c * vector_stride(params.bias)];
    const float mean = params.running_mean.data()[c * vector_stride(params.running_mean)];
    const float var = params.running_var.data()[c * vector_stride(params.running_var)];
    // Negated so that a NaN sum, which fails the comparison, is refused as well. A variance of 0
    // passes as long as eps is above 0.
    if (!(var + eps > 0.0f)) {
      return Error::make(ErrorKind::Invalid, "batch norm channel %llu: running variance %g plus epsilon %g is not "
                         "positive", static_cast<unsigned long long>(c), static_cast<double>(var),
                         static_cast<double>(eps));
    }
    const float scale = (1.0f / std::sqrt(var + eps)) * gamma;
    // Comes from (x − mean) * scale + beta with the constant part collected. For weight 2, bias 1,
    // mean 3, variance 4 and eps 0, scale is 0.5 * 2 = 1 and shift is 1 − 3 * 1 = −2, so x = 5
    // gives 3.
    const float shift = beta - mean * scale;
    if (!std::isfinite(scale) || !std::isfinite(shift)) {
      return Error::make(ErrorKind::Invalid, "batch norm channel %llu overflows: weight %g, bias %g, running mean %g "
                         "and variance %g give scale %g and shift %g", static_cast<unsigned long long>(c),
                         static_cast<double>(gamma), static_cast<double>(beta), static_cast<double>(mean),
                         static_cast<double>(var), static_cast<double>(scale), static_cast<double>(shift));
    }
    table[c] = {scale, shift};
  }
  p.scale_shift_ = std::move(table);
  return p;
}

Status check_batch_norm_channels(const BatchNormChannels& p, uint64_t channels, const char* layer) {
  // Fewer channels than the table holds are accepted and use its leading entries; more would read
  // past its end.
  if (channels > p.num_features()) {
    return Error::make(ErrorKind::Shape, "%s input has %llu channels, the layer holds %llu", layer,
                       static_cast<unsigned long long>(channels), static_cast<unsigned long long>(p.num_features()));
  }
  return Status::Ok();
}

}  // namespace murel
