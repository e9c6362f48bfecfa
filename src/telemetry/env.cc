/*
 * Gives the telemetry code its UTF-8 helpers and an environment lookup that treats ill-formed text
 * as unset.
 */
#include "telemetry/env.h"

#include "common/utf8.h"

#include <cstdint>
#include <cstdlib>

namespace telemetry {

bool is_valid_utf8(std::string_view s) { return veq::is_valid_utf8(s); }

std::string utf8_lossy(std::string_view bytes) { return veq::utf8_lossy(bytes); }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  // Copied, because a later change to the environment may invalidate getenv's pointer.
  return std::string(v);
}

}  // namespace telemetry
