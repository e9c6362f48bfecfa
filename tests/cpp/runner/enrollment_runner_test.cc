/*
 * Checks the enrollment runner against a direct run of its network. The same random spectrum goes
 * to a runner built from a model file and, rearranged into planes, to a TitaNet created from that
 * model's record, and the runner must return the network's output divided by its length. The other
 * tests cover inputs the runner refuses and the normalization step on its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "murel/custom_layers/titanet/titanet.h"
#include "runner/enrollment_runner.h"
#include "runner_test_support.h"
#include "veqmodel/network_records.h"

namespace {

using runner_test::Complex;

// Summed in double because the expected embedding is divided by this result and compared exactly.
double norm(const murel::Tensor& t) {
  double s = 0.0;
  for (uint64_t i = 0; i < t.len(); ++i) s += static_cast<double>(t.data()[i]) * t.data()[i];
  return std::sqrt(s);
}

TEST(EnrollmentRunner, UnitEmbeddingOfTheNetwork) {
  auto b = runner_test::build("enrollment-titanet");
  ASSERT_TRUE(b.runner);
  ASSERT_EQ(b.kind, runner::RunnerKind::Enrollment);
  const uint64_t bins = b->bins(), count = 12;
  ASSERT_EQ(bins, 257u);
  const auto frames = runner_test::random_frames(count, bins, 61, 3.0f);

  // The network on bin-major planes, then scaled to unit length in double precision.
  std::vector<float> re(bins * count), im(bins * count);
  for (uint64_t f = 0; f < count; ++f) {
    for (uint64_t k = 0; k < bins; ++k) {
      // Turns frame-major input into planes: bin 2 of frame 3 moves from 3 * 257 + 2 = 773 to 2 *
      // 12 + 3 = 27.
      re[k * count + f] = frames[f * bins + k].real();
      im[k * count + f] = frames[f * bins + k].imag();
    }
  }
  const auto* rec = b.model->section().network.get<veqmodel::ModelNetwork::TitaNet>();
  auto net = murel::TitaNet::create(rec->params);
  ASSERT_TRUE(net.ok());
  auto arena = runner_test::arena_for(b.model->section());
  auto raw = net->forward(*arena, murel::Tensor::borrowed(re.data(), {bins, count}),
                          murel::Tensor::borrowed(im.data(), {bins, count}));
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  const double n = norm(*raw);
  ASSERT_GT(n, 0.0);

  auto e = b.enrollment().process_enrollment(frames);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->kind(), murel::AllocationKind::Owned);
  ASSERT_EQ(e->len(), 192u);
  EXPECT_NEAR(norm(*e), 1.0, 1e-6);
  for (uint64_t i = 0; i < e->len(); ++i) {
    // Exact equality needs the same arithmetic in the runner: divide in double, then round once to
    // float.
    EXPECT_EQ(e->data()[i], static_cast<float>(static_cast<double>(raw->data()[i]) / n)) << i;
  }
  EXPECT_TRUE(runner_test::arena_idle(b->storage().arena()));

  // Louder input, a trailing partial frame and a reset in between change nothing but rounding.
  b->reset();
  auto louder = frames;
  for (auto& c : louder) c *= 8.0f;
  // 100 values are fewer than the 257 of one frame, so they add no whole frame.
  louder.resize(louder.size() + 100, Complex(1.0f, 1.0f));
  auto e2 = b.enrollment().process_enrollment(louder);
  ASSERT_TRUE(e2.ok());
  EXPECT_NEAR(norm(*e2), 1.0, 1e-6);
  // No reset comes before this run, so matching the first result shows that the louder run left
  // nothing behind.
  auto e3 = b.enrollment().process_enrollment(frames);
  ASSERT_TRUE(e3.ok());
  for (uint64_t i = 0; i < e->len(); ++i) ASSERT_EQ(e3->data()[i], e->data()[i]);
}

TEST(EnrollmentRunner, RefusesEmptyAndOverlongRuns) {
  auto b = runner_test::build("enrollment-titanet");
  ASSERT_TRUE(b.runner);
  const uint64_t bins = b->bins();
  EXPECT_FALSE(b.enrollment().process_enrollment({}).ok());
  // One value short of a single frame leaves no whole frame to run.
  EXPECT_FALSE(b.enrollment().process_enrollment(runner_test::random_frames(1, bins - 1, 1)).ok());
  EXPECT_FALSE(b.enrollment().process_enrollment(runner_test::random_frames(31, bins, 1)).ok());  // holds 30
}

TEST(NormalizeEmbedding, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* name;
    std::vector<float> in, want;
  };
  // 3 and 4 have length 5, giving 0.6 and 0.8. The square of 1e-30 is 1e-60, which a float sum
  // would flush to zero.
  const Row rows[] = {
      {"scaled", {3.0f, 4.0f}, {0.6f, 0.8f}},
      {"zeros stay", {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
      {"negative zero stays", {-0.0f}, {-0.0f}},
      {"infinite length", {inf, 1.0f}, {inf, 1.0f}},
      {"tiny values", {1e-30f, 0.0f}, {1.0f, 0.0f}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto v = r.in;
    auto t = murel::Tensor::borrowed(v.data(), {1, v.size()});
    runner::normalize_embedding(t);
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(v[i], r.want[i]) << i;
      // Needed because EXPECT_EQ takes 0.0 and -0.0 as equal.
      EXPECT_EQ(std::signbit(v[i]), std::signbit(r.want[i])) << i;
    }
  }
  // Kept out of the table because NaN never equals itself.
  std::vector<float> with_nan = {nan, 1.0f};
  auto t = murel::Tensor::borrowed(with_nan.data(), {2});
  runner::normalize_embedding(t);
  EXPECT_TRUE(std::isnan(with_nan[0]));
  EXPECT_EQ(with_nan[1], 1.0f);
}

}  // namespace
