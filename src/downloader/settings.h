// Where models come from and how the downloader introduces itself.
#pragma once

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

// Whether plain http may be used for loopback hosts; false unless a test turned it on.
bool plain_http_to_loopback_allowed();

}  // namespace downloader
