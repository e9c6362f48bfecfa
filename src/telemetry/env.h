// Environment and text helpers shared by the configuration and the exporter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace telemetry {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Every ill-formed sequence (its longest valid prefix) becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The variable's value when it is set and valid UTF-8; nothing otherwise.
std::optional<std::string> env_text(const char* name);

}  // namespace telemetry
