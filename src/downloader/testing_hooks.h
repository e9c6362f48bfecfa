// Test-only switches: a loopback server stands in for the download server. Never called by the SDK.
#pragma once

#include <string>

namespace downloader::testing {

// Replaces the base URL (empty restores the default).
void set_base_url_for_testing(std::string url);

// Lets requests use plain http, but only to 127.0.0.1, localhost or [::1]; every other host still needs https.
void allow_plain_http_to_loopback_for_testing(bool allow);

// Replaces the low-speed limit of settings.h (0 for either restores both defaults).
void set_low_speed_limit_for_testing(long bytes_per_second, long seconds);

// Empties the process-wide manifest slot, as in a fresh process.
void reset_manifest_memory_for_testing();

}  // namespace downloader::testing
