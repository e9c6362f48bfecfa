// The model built into the plugin file at build time (models/enhancement-48k-q8.veqmodel unless
// VEQ_PLUGIN_EMBEDDED_MODEL names another), aligned as a mapped file would be.
#pragma once

#include <cstdint>
#include <span>

namespace plugin {

std::span<const uint8_t> embedded_model();

}  // namespace plugin
