// Shared by the runner tests: the models written by make_runner_models.py, random spectrum
// frames, and a reference window that feeds the networks directly.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "murel/arena.h"
#include "murel/tensor.h"
#include "runner/loaded_model.h"
#include "runner/analyzer_runner.h"
#include "runner/enhancement_runner.h"
#include "runner/enrollment_runner.h"
#include "runner/runner.h"
#include "runner/vad_runner.h"
#include "veqmodel/container.h"
#include "../common/python_fixtures.h"

namespace runner_test {

using runner::Complex;

// The static local runs the fixture script on the first call only; later calls in the same process
// reuse the directory.
inline const std::string& models_dir() {
  static const std::string dir =
      veq_testing::run_fixture_script("runner_models", "tests/cpp/runner/make_runner_models.py");
  return dir;
}

// A failed load is recorded without stopping the test and gives null, so callers that go on to use
// the model must assert it first.
inline std::shared_ptr<const runner::LoadedModel> load(const std::string& name) {
  auto r = runner::load_model_file(models_dir() + "/" + name + ".veqmodel");
  EXPECT_TRUE(r.model != nullptr) << name;
  return r.model;
}

// A model together with the runner built from it; the runner goes first.
struct Built {
  // Must outlive the runner, which refers to the section's metadata in place rather than to a
  // copy.
  std::shared_ptr<const runner::LoadedModel> model;
  runner::RunnerKind kind{};
  std::unique_ptr<runner::Runner> runner;

  Built() = default;
  // The declared destructor suppresses the implicit moves, so they are spelled out; build()
  // returns this type by value.
  Built(Built&&) = default;
  Built& operator=(Built&&) = default;
  ~Built() { runner.reset(); }
  runner::Runner* operator->() const { return runner.get(); }

  // The hop of the runner's kind (an enhancement, resp. a VAD runner).
  std::optional<float> process_frame(std::span<Complex> frame) const {
    return enhancement().process_frame(frame);
  }
  float process_vad(std::span<const Complex> frame) const { return vad().process_vad(frame); }
  // These casts are unchecked: calling the accessor of another kind is undefined behaviour, so
  // check kind first where it is in doubt.
  runner::EnhancementStep& enhancement() const { return *static_cast<runner::EnhancementRunner*>(runner.get()); }
  runner::VadStep& vad() const { return *static_cast<runner::VadRunner*>(runner.get()); }
  runner::AnalysisStep& analysis() const { return *static_cast<runner::AnalyzerRunner*>(runner.get()); }
  runner::EnrollmentStep& enrollment() const { return *static_cast<runner::EnrollmentRunner*>(runner.get()); }
};

// On failure the result has a null runner and the test carries on, which is why tests assert
// b.runner before using it.
inline Built build(const std::string& name) {
  Built b;
  b.model = load(name);
  if (!b.model) return b;
  auto r = runner::build_runner(b.model->section());
  EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().message());
  if (r.ok()) {
    b.kind = r->kind;
    b.runner = std::move(r->runner);
  }
  return b;
}

// Frames lie one after another, with bin k of frame f at f * bins + k. A fixed seed repeats the
// same values, so two runners can be fed alike.
inline std::vector<Complex> random_frames(uint64_t frames, uint64_t bins, uint32_t seed, float scale = 10.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, scale);
  std::vector<Complex> v(frames * bins);
  for (auto& c : v) c = Complex(n(rng), n(rng));
  return v;
}

// Uses the sizes the file asks for and gives the reference network memory apart from the runner's
// own arena.
inline std::unique_ptr<murel::Arena> arena_for(const veqmodel::ModelSection& s) {
  auto a = murel::Arena::create(s.bump_arena_size, s.stack_arena_size, s.heap_arena_size);
  EXPECT_TRUE(a.ok());
  return std::move(a).value();
}

// The network's input built independently of the runner: [1, 2, bins, frames], newest frame last.
class ReferenceWindow {
 public:
  // Starts as all zeros, so the first hops see silence as their history.
  ReferenceWindow(uint64_t bins, uint64_t frames) : bins_(bins), frames_(frames), data_(2 * bins * frames, 0.0f) {}
  void push(const Complex* frame) {
    std::vector<float> next(data_.size(), 0.0f);
    for (uint64_t c = 0; c < 2; ++c) {
      for (uint64_t k = 0; k < bins_; ++k) {
        // Moves every older frame down one place: with three frames, a b c becomes b c new.
        for (uint64_t t = 0; t + 1 < frames_; ++t) next[at(c, k, t)] = data_[at(c, k, t + 1)];
        next[at(c, k, frames_ - 1)] = c == 0 ? frame[k].real() : frame[k].imag();
      }
    }
    data_ = std::move(next);
  }
  // The tensor borrows data_, and push() replaces that buffer, so take a new view after each push.
  murel::Tensor view() { return murel::Tensor::borrowed(data_.data(), {1, 2, bins_, frames_}); }

 private:
  // Time varies fastest, then bin, then real or imaginary part. With 161 bins and 3 frames, the
  // newest value of bin 2 is at 2 * 3 + 2 = 8 for the real part and (161 + 2) * 3 + 2 = 491 for
  // the imaginary part.
  uint64_t at(uint64_t c, uint64_t k, uint64_t t) const { return (c * bins_ + k) * frames_ + t; }
  uint64_t bins_, frames_;
  std::vector<float> data_;
};

// Bin k of an enhanced-frame tensor [1, 2, F, 1].
inline std::vector<Complex> frame_of(const murel::Tensor& out, uint64_t bins) {
  std::vector<Complex> v(bins);
  // Reads through the strides instead of assuming packed data: s2 steps one bin, s1 steps from the
  // real to the imaginary part.
  const uint64_t s1 = out.strides()[1], s2 = out.strides()[2];
  for (uint64_t k = 0; k < bins; ++k) v[k] = Complex(out.data()[k * s2], out.data()[k * s2 + s1]);
  return v;
}

inline ::testing::AssertionResult same_values(const Complex* got, const Complex* want, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    // Compares bits, so 0.0 and -0.0 differ while NaNs with identical bits match.
    if (std::memcmp(&got[i], &want[i], sizeof(Complex)) != 0) {
      return ::testing::AssertionFailure() << "value " << i << ": got " << got[i] << " want " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// The bump region is left out because a runner's carried states stay there between hops.
inline ::testing::AssertionResult arena_idle(const murel::Arena& a) {
  if (a.stack.slot_count() != 0 || a.heap.used_bytes() != 0) {
    return ::testing::AssertionFailure() << a.stack.slot_count() << " stack slots and " << a.heap.used_bytes()
                                         << " heap bytes still in use";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace runner_test
