/*
 * Holds the downloader's process-wide settings: the defaults from the header, which the testing
 * functions can replace at run time. Getters read the value in force at each call, so a change
 * affects later reads only. The base URL is a string and needs the mutex, while the flag and the
 * numeric limits are independent atomics.
 */
#include "downloader/settings.h"

#include <atomic>
#include <mutex>

#include "downloader/testing_hooks.h"

#ifndef VEQ_SDK_VERSION
#error "VEQ_SDK_VERSION must be defined by the build"
#endif

namespace downloader {

namespace {

#if defined(_WIN32)
constexpr const char* kOsName = "Windows";
#elif defined(__APPLE__)
constexpr const char* kOsName = "macOS";
#elif defined(__linux__)
constexpr const char* kOsName = "Linux";
#else
constexpr const char* kOsName = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArchName = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArchName = "aarch64";
#else
constexpr const char* kArchName = "unknown";
#endif

std::mutex g_settings_mutex;
// Guarded by g_settings_mutex; empty means that the default is in force.
std::string g_base_url_override;
std::atomic<bool> g_plain_http_to_loopback{false};
std::atomic<long> g_low_speed_bytes{kLowSpeedBytes};
std::atomic<long> g_low_speed_seconds{kLowSpeedWindow.count()};

}  // namespace

const std::string& user_agent() {
  // Built once, on the first call, and never changed afterwards, so handing out a reference needs
  // no lock.
  static const std::string ua = std::string("veq-sdk/") + VEQ_SDK_VERSION + " (" + kOsName + "; " + kArchName + ")";
  return ua;
}

// Returns a copy made under the lock, since a reference could be read while a setter replaces the
// string.
std::string base_url() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_base_url_override.empty() ? std::string(kDefaultBaseUrl) : g_base_url_override;
}

// Relaxed order is enough: the number stands alone and announces no other data.
long low_speed_bytes() { return g_low_speed_bytes.load(std::memory_order_relaxed); }

std::chrono::seconds low_speed_window() {
  return std::chrono::seconds(g_low_speed_seconds.load(std::memory_order_relaxed));
}

bool plain_http_to_loopback_allowed() { return g_plain_http_to_loopback.load(std::memory_order_relaxed); }

namespace testing {

void set_base_url_for_testing(std::string url) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_base_url_override = std::move(url);
}

void allow_plain_http_to_loopback_for_testing(bool allow) {
  g_plain_http_to_loopback.store(allow, std::memory_order_relaxed);
}

void set_low_speed_limit_for_testing(long bytes_per_second, long seconds) {
  g_low_speed_bytes.store(bytes_per_second > 0 ? bytes_per_second : kLowSpeedBytes, std::memory_order_relaxed);
  g_low_speed_seconds.store(seconds > 0 ? seconds : kLowSpeedWindow.count(), std::memory_order_relaxed);
}

}  // namespace testing

}  // namespace downloader
