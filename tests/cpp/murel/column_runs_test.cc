#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "level_builds.h"
#include "murel/arena.h"
#include "murel/kernels/column_runs.h"
#include "murel/layers/linear.h"

namespace {

using murel::ColumnRuns;
using murel::Tensor;

struct Matrix {
  const char* name;
  uint64_t k, n;
  std::vector<float> values;
};

// ERB-like band matrices both ways round, with what the runs must keep: zeros inside a run,
// columns of no run, a negative zero outside the runs, and a dense column.
std::vector<Matrix> matrices() {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.01f, 1.0f);
  std::vector<Matrix> out;
  const uint64_t bins = 481, bands = 32;
  Matrix fb{"filterbank", bins, bands, std::vector<float>(bins * bands, 0.0f)};
  Matrix inv{"inverse", bands, bins, std::vector<float>(bins * bands, 0.0f)};
  for (uint64_t f = 0; f < bins; ++f) {
    const uint64_t e = f < 16 ? f : 16 + (f - 16) * 16 / (bins - 16);
    fb.values[f * bands + e] = u(rng);
    inv.values[e * bins + f] = u(rng);
    if (f % 7 == 0 && e + 1 < bands) fb.values[f * bands + e + 1] = u(rng);  // overlapping bands
  }
  fb.values[100 * bands + 20] = 0.0f;     // a zero inside band 20's run
  fb.values[3 * bands + 31] = -0.0f;      // a negative zero outside band 31's run
  for (uint64_t f = 0; f < bins; ++f) fb.values[f * bands + 30] = 0.0f;  // a band of no bin
  for (uint64_t e = 0; e < bands; ++e) inv.values[e * bins + 480] = u(rng) - 0.5f;  // a dense column
  out.push_back(std::move(fb));
  out.push_back(std::move(inv));
  return out;
}

// Every build gives the matrix product's values of its level bit for bit, on rows of powers and
// of signed values (cancelling sums included).
TEST(ColumnRuns, GiveTheOneRowProductOfEveryLevel) {
  for (const murel::testing::LevelBuild& build : murel::testing::runnable_builds()) {
    SCOPED_TRACE(build.name);
    const murel::Hardware hardware = *murel::Hardware::host().at_level(build.level);
    auto arena = murel::Arena::create(0, 0, 0, hardware);
    ASSERT_TRUE(arena.ok());
    for (Matrix& m : matrices()) {
      SCOPED_TRACE(m.name);
      const Tensor t = Tensor::borrowed(m.values.data(), {m.k, m.n});
      auto runs = ColumnRuns::create(t);
      ASSERT_TRUE(runs.ok()) << runs.error().message();
      EXPECT_EQ(runs->rows(), m.k);
      EXPECT_EQ(runs->columns(), m.n);
      std::mt19937 rng(5);
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      for (int trial = 0; trial < 4; ++trial) {
        std::vector<float> a(m.k);
        for (float& v : a) v = trial % 2 ? u(rng) : u(rng) * u(rng) * 1e4f + 1e4f;
        std::vector<float> want(m.n, 1.0f), got(m.n, 2.0f);
        murel::matmul_unchecked(**arena, 1, a.data(), static_cast<int64_t>(m.k), t, want.data(),
                                static_cast<int64_t>(m.n));
        runs->run(**arena, a.data(), got.data());
        for (uint64_t j = 0; j < m.n; ++j) {
          uint32_t wb, gb;
          std::memcpy(&wb, &want[j], 4);
          std::memcpy(&gb, &got[j], 4);
          ASSERT_EQ(gb, wb) << "column " << j << ": " << got[j] << " vs " << want[j];
        }
      }
    }
  }
}

TEST(ColumnRuns, RefusesMatricesTheProductWouldNotReadByColumns) {
  std::vector<float> v(12, 1.0f);
  EXPECT_FALSE(ColumnRuns::create(Tensor::borrowed(v.data(), {12})).ok());
  Tensor t = Tensor::borrowed(v.data(), {3, 4});
  const uint64_t shape[4] = {1, 1, 4, 3}, strides[4] = {12, 12, 1, 4};  // right-aligned: [4, 3] column-major
  t.set_layout(2, shape, strides, 12);
  EXPECT_FALSE(ColumnRuns::create(t).ok());
}

}  // namespace
