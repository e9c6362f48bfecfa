// Shared by the streaming network tests: the reference files, the runners' window and the
// hop-by-hop loop with its arena checks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "murel/arena.h"
#include "murel/tensor.h"

namespace streaming_test {

inline std::vector<float> read_floats(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// The runners' window: two planes of F rows of W frames, oldest first, shifted by one frame per hop.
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

// Streams `hops` frames of `frame_len` values through `net` one hop a call, as the runners do: at
// hop `reset_at` the network and the window start over, then the hop's frame enters the window and
// `forward(hop)` runs the network, keeps its output and hands the arena memory back. The arena's
// stack and heap must then be back at their level, its bump region grown on the first hop only;
// `compare(hop)` checks the kept output last.
template <class Net, class Forward, class Compare>
void stream_hops(Net& net, murel::Arena& arena, Window& window, const std::vector<float>& frames, uint64_t frame_len,
                 uint64_t hops, uint64_t reset_at, Forward&& forward, Compare&& compare) {
  uint64_t bump_after_first = 0;
  for (uint64_t hop = 0; hop < hops; ++hop) {
    SCOPED_TRACE("hop " + std::to_string(hop));
    if (hop == reset_at) {
      net.reset();
      window.clear();
    }
    window.push(frames.data() + hop * frame_len);
    const uint64_t stack0 = arena.stack.used_bytes(), heap0 = arena.heap.used_bytes();
    forward(hop);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(arena.stack.used_bytes(), stack0);
    EXPECT_EQ(arena.heap.used_bytes(), heap0);
    if (hop == 0) bump_after_first = arena.bump.used();
    EXPECT_EQ(arena.bump.used(), bump_after_first);
    compare(hop);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace streaming_test
