// In a file of its own so that the audio plugin's sessions (session_local.cc) take it from the
// archive without pulling in the exporting ones.
#include "telemetry/session.h"

namespace telemetry {

uint64_t realtime_budget_ns(uint64_t frame_size, uint64_t sample_rate) {
  if (sample_rate == 0) return UINT64_MAX;
  const unsigned __int128 budget = static_cast<unsigned __int128>(frame_size) * 1000000000u / sample_rate;
  return budget > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(budget);
}

}  // namespace telemetry
