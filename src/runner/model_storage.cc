#include "runner/model_storage.h"

#include <algorithm>

namespace runner {

murel::Result<ModelStorage> ModelStorage::create(ArenaSizes sizes, uint64_t input_len,
                                                 std::unique_ptr<RunnerNetwork> network,
                                                 const murel::Hardware& hardware) {
  ModelStorage s;
  // Arena::create rounds the bump and stack regions to 64 bytes with checked arithmetic and
  // refuses a block that cannot be allocated.
  MUREL_ASSIGN(s.arena_, murel::Arena::create(sizes.bump, sizes.stack, sizes.heap, hardware));
  s.input_len_ = std::max<uint64_t>(input_len, 1);
  MUREL_ASSIGN(s.input_, murel::AlignedBlock::allocate(s.input_len_, sizeof(float)));
  s.network_ = std::move(network);
  return s;
}

}  // namespace runner
