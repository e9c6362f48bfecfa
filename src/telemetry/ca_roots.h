// Root certificates embedded at build time (PEM), generated from the system bundle.
#pragma once

#include <cstddef>

namespace telemetry {

extern const unsigned char kCaRootsPem[];
extern const size_t kCaRootsPemSize;
extern const size_t kCaRootCount;

}  // namespace telemetry
