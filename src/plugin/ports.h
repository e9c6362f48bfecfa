// The ports of the mono and stereo plugins, the same indices for LADSPA and LV2 (the LV2 bundle's
// .ttl lists them in this order).
#pragma once

#include <cstdint>

namespace plugin {

enum class Layout : uint8_t { Mono = 1, Stereo = 2 };

// Audio inputs first, then audio outputs, then the controls: 1 + 1 + 4 ports mono, 2 + 2 + 4 stereo.
struct PortMap {
  uint32_t channels;
  constexpr uint32_t input(uint32_t c) const { return c; }
  constexpr uint32_t output(uint32_t c) const { return channels + c; }
  constexpr uint32_t level() const { return 2 * channels; }
  constexpr uint32_t bypass() const { return 2 * channels + 1; }
  constexpr uint32_t latency() const { return 2 * channels + 2; }
  constexpr uint32_t speech() const { return 2 * channels + 3; }
  constexpr uint32_t count() const { return 2 * channels + 4; }
};

inline constexpr PortMap port_map(Layout layout) { return PortMap{static_cast<uint32_t>(layout)}; }

inline constexpr float kDefaultLevel = 1.0f;

}  // namespace plugin
