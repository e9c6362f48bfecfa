// Shared by the DeepFilterNet-family tests (include from exactly one file per executable): the
// shared allocation and lock counter, the streaming cases written by the NumPy reference, and a
// model loader over a 64-byte-aligned copy of the file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "murel/arena.h"
#include "veqmodel/container.h"
#include "../../common/alloc_counter.h"
#include "../../common/decoded_model.h"
#include "../../common/python_fixtures.h"

namespace dfn_test {

struct Case {
  std::string name, kind;
  uint64_t hops = 0, bins = 0, window_frames = 0, reset_at = 0;
  bool has_vad = false;
  uint64_t speaker_size = 0;
};

inline const std::string& case_dir() {
  static const std::string dir =
      veq_testing::run_fixture_script("dfn_cases", "tests/python/reference/make_dfn_cases.py");
  return dir;
}

inline std::vector<Case> cases(const std::string& kind) {
  std::ifstream f(case_dir() + "/cases.txt");
  std::vector<Case> out;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    Case c;
    int vad = 0;
    s >> c.name >> c.kind >> c.hops >> c.bins >> c.window_frames >> c.reset_at >> vad >> c.speaker_size;
    c.has_vad = vad != 0;
    if (c.kind == kind) out.push_back(c);
  }
  EXPECT_FALSE(out.empty()) << "no " << kind << " cases in " << case_dir();
  return out;
}

inline std::vector<float> read_floats(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

using LoadedModel = veq_testing::DecodedModel;
inline std::unique_ptr<LoadedModel> load_model(const std::string& path) {
  return veq_testing::load_decoded_model(path);
}

inline std::unique_ptr<murel::Arena> arena_for(const veqmodel::ModelSection& s,
                                              const murel::Hardware& hardware = murel::Hardware::host()) {
  auto a = murel::Arena::create(s.bump_arena_size, s.stack_arena_size, s.heap_arena_size, hardware);
  EXPECT_TRUE(a.ok());
  return std::move(a).value();
}

// The runners' window: two planes of F rows of W frames, shifted by one frame per hop.
class Window {
 public:
  Window(uint64_t bins, uint64_t frames) : bins_(bins), frames_(frames), data_(2 * bins * frames, 0.0f) {}
  void push(const float* frame) {
    for (uint64_t r = 0; r < 2 * bins_; ++r) {
      float* row = data_.data() + r * frames_;
      for (uint64_t k = 0; k + 1 < frames_; ++k) row[k] = row[k + 1];
      row[frames_ - 1] = frame[r];
    }
  }
  void clear() { std::fill(data_.begin(), data_.end(), 0.0f); }
  murel::Tensor view() { return murel::Tensor::borrowed(data_.data(), {1, 2, bins_, frames_}); }

 private:
  uint64_t bins_, frames_;
  std::vector<float> data_;
};

// |got - want| <= rtol * max(1, |want|), reporting the first element that is off.
inline ::testing::AssertionResult close(const float* got, const float* want, uint64_t n, double rtol) {
  for (uint64_t i = 0; i < n; ++i) {
    const double g = got[i], w = want[i];
    if (!(std::fabs(g - w) <= rtol * std::fmax(1.0, std::fabs(w)))) {
      return ::testing::AssertionFailure() << "element " << i << ": got " << g << " want " << w;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace dfn_test
