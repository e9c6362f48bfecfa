// Owning wrappers for C handles, the writer-made model files and signal helpers of the C-interface
// processing tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capi/veq.h"
#include "../common/python_fixtures.h"

namespace capi_testing {

template <class T, void (*Destroy)(T*)>
struct Deleter {
  void operator()(T* p) const { Destroy(p); }
};
using ModelPtr = std::unique_ptr<VeqModel, Deleter<VeqModel, veq_model_destroy>>;
using ProcessorPtr = std::unique_ptr<VeqProcessor, Deleter<VeqProcessor, veq_processor_destroy>>;
using ProcessorContextPtr =
    std::unique_ptr<VeqProcessorContext, Deleter<VeqProcessorContext, veq_processor_context_destroy>>;
using EnergyContextPtr =
    std::unique_ptr<VeqEnergyVadContext, Deleter<VeqEnergyVadContext, veq_energy_vad_context_destroy>>;
using VadPtr = std::unique_ptr<VeqVad, Deleter<VeqVad, veq_vad_destroy>>;
using VadContextPtr = std::unique_ptr<VeqVadContext, Deleter<VeqVadContext, veq_vad_context_destroy>>;

inline std::string fixture(const char* name) {
  static const std::string dir =
      veq_testing::run_fixture_script("capi_processing", "tests/cpp/capi/make_model_fixtures.py");
  return dir + "/" + name;
}

inline ModelPtr open_model(const char* name) {
  VeqModel* m = nullptr;
  EXPECT_EQ(veq_model_create_from_file(&m, fixture(name).c_str()), 0u) << name;
  return ModelPtr(m);
}

inline ProcessorPtr make_processor(const VeqModel* model, const VeqOtelConfig* otel = nullptr) {
  VeqProcessor* p = nullptr;
  EXPECT_EQ(veq_processor_create(&p, model, otel), 0u);
  return ProcessorPtr(p);
}

inline VadPtr make_vad(const VeqModel* model, const VeqOtelConfig* otel = nullptr) {
  VeqVad* v = nullptr;
  EXPECT_EQ(veq_vad_create(&v, model, otel), 0u);
  return VadPtr(v);
}

inline std::vector<float> noise(size_t n, float amplitude, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Sum of tones well inside the model's band at any rate.
inline std::vector<float> tones(size_t n, uint32_t rate) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 300 * t) + 0.2 * std::sin(2 * M_PI * 1100 * t + 1) +
                              0.1 * std::sin(2 * M_PI * 2500 * t + 2));
  }
  return v;
}

// Block lengths that cover a stream: fixed, or varying in 1..block for the variable mode.
inline std::vector<size_t> block_lengths(size_t total, size_t block, bool variable, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> d(1, block);
  std::vector<size_t> out;
  size_t done = 0;
  while (done + block <= total) {
    const size_t n = variable ? d(rng) : block;
    out.push_back(n);
    done += n;
  }
  return out;
}

// Polls done() until it holds or the limit passes; the telemetry thread ends sessions shortly after the signal.
template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace capi_testing
