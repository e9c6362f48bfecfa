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
std::string g_base_url_override;
std::atomic<bool> g_plain_http_to_loopback{false};

}  // namespace

const std::string& user_agent() {
  static const std::string ua = std::string("veq-sdk/") + VEQ_SDK_VERSION + " (" + kOsName + "; " + kArchName + ")";
  return ua;
}

std::string base_url() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_base_url_override.empty() ? std::string(kDefaultBaseUrl) : g_base_url_override;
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

}  // namespace testing

}  // namespace downloader
