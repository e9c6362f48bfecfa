/*
 * Derives the re-blocking latency from the two block sizes and prepares the matching input ring
 * and work buffer, building both in locals so that a failure leaves the previous configuration in
 * place.
 */
#include "dsp/ring/block_adapter.h"

#include <numeric>

namespace dsp {

using veq::Error;
using veq::ErrorKind;

size_t BlockAdapter::latency_for(size_t user_block, size_t model_block, bool variable) {
  if (variable) return model_block - 1;
  // The largest (k * user) mod model over k = 1 .. model/g - 1 is model - g.
  return model_block - std::gcd(user_block, model_block);
}

veq::Status<> BlockAdapter::configure(size_t user_block, size_t model_block, bool variable) {
  if (user_block == 0) return Error::make(ErrorKind::Invalid, "block size must be > 0");
  if (model_block == 0) return Error::make(ErrorKind::Invalid, "model block must be > 0");
  const size_t latency = latency_for(user_block, model_block, variable);
  size_t capacity = 0;
  if (__builtin_add_overflow(user_block, latency, &capacity)) {
    return Error::make(ErrorKind::CapacityOverflow, "block size %zu with latency %zu overflows", user_block, latency);
  }
  VEQ_ASSIGN(Buffer<float> work, Buffer<float>::zeroed(model_block));
  // The ring starts empty, with room for one user block plus the latency: 480 + 480 = 960 in that
  // case.
  VEQ_ASSIGN(LocalRing ring, LocalRing::with_latency(capacity, 0));
  user_block_ = user_block;
  model_block_ = model_block;
  variable_ = variable;
  work_ = std::move(work);
  latency_ = latency;
  input_ring_ = std::move(ring);
  return veq::Status<>::Ok();
}

}  // namespace dsp
