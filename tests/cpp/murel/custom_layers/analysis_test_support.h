// Shared by the analysis and speaker-network tests: the cases written by the NumPy reference
// (tests/python/reference/make_analysis_cases.py), a model loader over a 64-byte-aligned copy of
// the file, and the comparison helpers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "murel/arena.h"
#include "murel/tensor.h"
#include "veqmodel/container.h"
#include "../../common/decoded_model.h"
#include "../../common/python_fixtures.h"
#include "../level_builds.h"
#include "case_list.h"
#include "veqmodel/network_records.h"

namespace analysis_test {

struct Case {
  std::string name;
  uint64_t frames = 0, bins = 0, head1_size = 0, head2_size = 0;
};

// Writes the cases of one network once per process (test executables may run side by side).
inline const std::string& case_dir(const std::string& network) {
  static const std::string dir = veq_testing::run_fixture_script(
      network + "_cases", "tests/python/reference/make_analysis_cases.py", network);
  return dir;
}

inline std::vector<Case> cases(const std::string& network) {
  std::vector<Case> out = case_list::read_cases<Case>(case_dir(network), [](std::istringstream& s, Case& c) {
    return static_cast<bool>(s >> c.name >> c.frames >> c.bins >> c.head1_size >> c.head2_size);
  });
  EXPECT_FALSE(out.empty()) << "no cases in " << case_dir(network);
  return out;
}

template <class T>
std::vector<T> read_values(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<T> v(bytes.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

using LoadedModel = veq_testing::DecodedModel;
inline std::unique_ptr<LoadedModel> load_model(const std::string& path) {
  return veq_testing::load_decoded_model(path);
}

// The variant's records, mutable so that failure tables can alter them.
template <class T>
T& network(LoadedModel& m) {
  return *std::get<std::unique_ptr<T>>(m.section->network.value);
}

inline std::unique_ptr<murel::Arena> arena_for(const veqmodel::ModelSection& s,
                                              const murel::Hardware& hardware = murel::Hardware::host()) {
  auto a = murel::Arena::create(s.bump_arena_size, s.stack_arena_size, s.heap_arena_size, hardware);
  EXPECT_TRUE(a.ok());
  return std::move(a).value();
}

inline std::vector<float> values(const murel::Tensor& t) {
  std::vector<float> v;
  const uint64_t* s = t.shape4();
  const uint64_t* st = t.strides4();
  for (uint64_t a = 0; a < s[0]; ++a)
    for (uint64_t b = 0; b < s[1]; ++b)
      for (uint64_t c = 0; c < s[2]; ++c)
        for (uint64_t d = 0; d < s[3]; ++d) v.push_back(t.data()[a * st[0] + b * st[1] + c * st[2] + d * st[3]]);
  return v;
}

// |got - want| <= rtol * max(1, |want|), reporting the first element that is off.
inline ::testing::AssertionResult close(const std::vector<float>& got, const std::vector<double>& want,
                                        double rtol = 1e-4) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << got.size() << " values, reference has " << want.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    const double g = got[i], w = want[i];
    if (!(std::fabs(g - w) <= rtol * std::fmax(1.0, std::fabs(w)))) {
      return ::testing::AssertionFailure() << "element " << i << ": got " << g << " want " << w;
    }
  }
  return ::testing::AssertionSuccess();
}

// |got - want| <= rtol * max |want|: for outputs that are small throughout.
inline ::testing::AssertionResult close_to_scale(const std::vector<float>& got, const std::vector<double>& want,
                                                 double rtol = 1e-4) {
  double scale = 0.0;
  for (double w : want) scale = std::fmax(scale, std::fabs(w));
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << got.size() << " values, reference has " << want.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (!(std::fabs(got[i] - want[i]) <= rtol * scale)) {
      return ::testing::AssertionFailure() << "element " << i << ": got " << got[i] << " want " << want[i]
                                           << " (scale " << scale << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Every stack slot and heap block handed back.
inline ::testing::AssertionResult arena_idle(const murel::Arena& a) {
  if (a.stack.slot_count() != 0 || a.heap.used_bytes() != 0) {
    return ::testing::AssertionFailure() << a.stack.slot_count() << " stack slots and " << a.heap.used_bytes()
                                         << " heap bytes still in use";
  }
  return ::testing::AssertionSuccess();
}

// At every runnable level, for every case of `network`: builds Net from the case's records and
// runs `calls` forward passes over the case input. The first must match the reference heads, the
// later ones repeat it bit for bit; the arena is idle after each. `after_repeat` runs after each
// repeated call (a reset there must change nothing).
template <class Net, class Records>
void heads_match_reference_and_repeat(const std::string& network, int calls,
                                      const std::function<void(Net&)>& after_repeat = {}) {
  for (const murel::testing::LevelBuild& build : murel::testing::runnable_builds()) {
    SCOPED_TRACE(build.name);
    const murel::Hardware hardware = *murel::Hardware::host().at_level(build.level);
    for (const Case& c : cases(network)) {
      SCOPED_TRACE(c.name);
      const std::string base = case_dir(network) + "/" + c.name;
      auto model = load_model(base + ".veqmodel");
      ASSERT_NE(model, nullptr);
      const Records& rec = analysis_test::network<Records>(*model);
      auto net = Net::create(rec.config, rec.params);
      ASSERT_TRUE(net.ok()) << net.error().message();
      auto arena = arena_for(*model->section, hardware);
      std::vector<float> mags = read_values<float>(base + ".in");
      ASSERT_EQ(mags.size(), c.frames * c.bins);
      mags.push_back(0.0f);  // a valid data pointer for a zero-frame case
      const auto want1 = read_values<double>(base + ".head1");
      const auto want2 = read_values<double>(base + ".head2");

      std::vector<float> first1, first2;
      for (int call = 0; call < calls; ++call) {
        auto heads = net->forward(*arena, murel::Tensor::borrowed(mags.data(), {1, 1, c.frames, c.bins}));
        ASSERT_TRUE(heads.ok()) << heads.error().message();
        ASSERT_EQ(heads->head1.shape()[1], c.head1_size);
        ASSERT_EQ(heads->head2.shape()[1], c.head2_size);
        const auto got1 = values(heads->head1), got2 = values(heads->head2);
        heads->head2.release();
        heads->head1.release();
        EXPECT_TRUE(arena_idle(*arena));
        if (call == 0) {
          EXPECT_TRUE(close(got1, want1));
          EXPECT_TRUE(close(got2, want2));
          first1 = got1;
          first2 = got2;
        } else {
          EXPECT_EQ(got1, first1);
          EXPECT_EQ(got2, first2);
          if (after_repeat) after_repeat(*net);
        }
      }
    }
  }
}

}  // namespace analysis_test
