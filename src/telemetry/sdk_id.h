// Which wrapper drives the library: recorded once per process, reported by every telemetry session.
#pragma once

#include <atomic>
#include <cstdint>

namespace telemetry {

class SdkId {
 public:
  // Ids above 9 are ignored; the first accepted id wins.
  static void set(uint32_t id) {
    if (id > 9) return;
    uint32_t empty = kEmpty;
    cell().compare_exchange_strong(empty, id, std::memory_order_acq_rel, std::memory_order_acquire);
  }
  // The stored id, 0 when none was stored.
  static uint32_t get() {
    const uint32_t v = cell().load(std::memory_order_acquire);
    return v == kEmpty ? 0 : v;
  }
  static const char* name(uint32_t id) {
    static constexpr const char* kNames[10] = {"c",    "rust", "python-sdk", "python", "node",
                                               "java", "dotnet", "swift",    "go",     "cpp"};
    return id <= 9 ? kNames[id] : kNames[0];
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static std::atomic<uint32_t>& cell() {
    static std::atomic<uint32_t> value{kEmpty};
    return value;
  }
};

}  // namespace telemetry
