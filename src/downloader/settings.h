// Where models come from and how the downloader introduces itself.
#pragma once

#include <chrono>
#include <string>

namespace downloader {

// HTTPS origin under which "manifest.json" and the model files it lists are published. No model
// server exists yet: the reserved ".invalid" name never resolves, so nothing is fetched from a host
// we do not control until the real origin is set here.
inline constexpr const char* kDefaultBaseUrl = "https://models.veq-sdk.invalid/";

// "veq-sdk/<version> (<OS>; <architecture>)".
const std::string& user_agent();

// The base URL in force (the default unless a test replaced it).
std::string base_url();

// A transfer slower than kLowSpeedBytes per second throughout kLowSpeedWindow is abandoned. There is
// no overall time limit for a model file, whose size and the link's speed are unknown; a stalled
// server is caught by this instead.
inline constexpr long kLowSpeedBytes = 1024;
inline constexpr std::chrono::seconds kLowSpeedWindow{30};
// The limit in force (the defaults above unless a test replaced them).
long low_speed_bytes();
std::chrono::seconds low_speed_window();

// Whether plain http may be used for loopback hosts; false unless a test turned it on.
bool plain_http_to_loopback_allowed();

}  // namespace downloader
