// Shared by the DeepFilterNet-family tests (include from exactly one file per executable): the
// shared allocation and lock counter, the streaming cases written by the NumPy reference, a model
// loader over a 64-byte-aligned copy of the file, and the streaming helpers.
#pragma once

#include <gmock/gmock.h>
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
#include "case_list.h"
#include "streaming_test_support.h"

namespace dfn_test {

struct Case {
  std::string name, kind;
  uint64_t hops = 0, bins = 0, window_frames = 0, reset_at = 0;
  bool has_vad = false;
  uint64_t speaker_size = 0;
};

inline const std::string& case_dir() {
  return case_list::script_folder("dfn_cases", "tests/python/reference/make_dfn_cases.py");
}

inline std::vector<Case> cases(const std::string& kind) {
  std::vector<Case> out = case_list::read_cases<Case>(case_dir(), [&](std::istringstream& s, Case& c) {
    int vad = 0;
    s >> c.name >> c.kind >> c.hops >> c.bins >> c.window_frames >> c.reset_at >> vad >> c.speaker_size;
    c.has_vad = vad != 0;
    return c.kind == kind;
  });
  EXPECT_FALSE(out.empty()) << "no " << kind << " cases in " << case_dir();
  return out;
}

using streaming_test::close;
using streaming_test::read_floats;
using streaming_test::Window;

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

// A window one frame short of the network's is refused with `message`.
template <class Net>
void expect_short_window_refused(Net& net, murel::Arena& arena, const char* message) {
  Window short_window(net.bins(), net.window_frames() - 1);
  auto r = net.forward(arena, short_window.view());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr(message));
}

}  // namespace dfn_test
