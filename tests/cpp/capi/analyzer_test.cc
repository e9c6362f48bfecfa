/*
 * Tests the analyzer's C interface from model loading through buffering, scoring, reset and
 * session end to destruction. The usual path is open_model, make_pair, veq_collector_initialize,
 * buffer_all and analyze. Expected scores come from Reference, which rebuilds the analysis window
 * from the same audio, scores it with a separate runner and is compared with the C result bit for
 * bit. Return codes are checked as plain numbers, 0 being success.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/alloc_counter.h"
#include "../common/python_fixtures.h"
#include "capi/veq.h"
#include "dsp/stft/stft.h"
#include "processor/noise_generator.h"
#include "runner/loaded_model.h"
#include "runner/runner.h"

namespace {

using Complex = std::complex<float>;

// The destroy function is a template argument, so the deleter holds no state and a smart pointer
// can be built from the raw handle alone. unique_ptr does not call it for null.
template <class T, void (*Destroy)(T*)>
struct Deleter {
  void operator()(T* p) const { Destroy(p); }
};
using ModelPtr = std::unique_ptr<VeqModel, Deleter<VeqModel, veq_model_destroy>>;
using CollectorPtr = std::unique_ptr<VeqCollector, Deleter<VeqCollector, veq_collector_destroy>>;
using AnalyzerPtr = std::unique_ptr<VeqAnalyzer, Deleter<VeqAnalyzer, veq_analyzer_destroy>>;

// The static local runs the script on the first call and keeps its output directory for the rest
// of the process.
std::string fixture(const std::string& name) {
  static const std::string dir = veq_testing::run_fixture_script("capi_analyzer", "tests/cpp/capi/make_analyzer_fixtures.py");
  return dir + "/" + name + ".veqmodel";
}

// Helpers that return a value use EXPECT, since a gtest ASSERT needs a void function: a failed
// create is reported and the test goes on with whatever handle it has.
ModelPtr open_model(const std::string& name) {
  VeqModel* m = nullptr;
  EXPECT_EQ(veq_model_create_from_file(&m, fixture(name).c_str()), 0u) << name;
  return ModelPtr(m);
}

// Members are destroyed in reverse order, so the analyzer goes first unless a test resets a half
// by hand.
struct Pair {
  CollectorPtr collector;
  AnalyzerPtr analyzer;
};

Pair make_pair(const VeqModel* model) {
  VeqCollector* c = nullptr;
  VeqAnalyzer* a = nullptr;
  EXPECT_EQ(veq_analyzer_pair_create(&c, &a, model), 0u);
  return {CollectorPtr(c), AnalyzerPtr(a)};
}

// The fixed seed repeats the samples from run to run with one standard library; the standard does
// not fix how the distribution maps the generator's output.
std::vector<float> noise(size_t n, float amplitude, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Feeds the samples in calls of `block` (the last one shorter in variable mode).
void buffer_all(VeqCollector* c, const std::vector<float>& audio, size_t block) {
  for (size_t at = 0; at < audio.size(); at += block) {
    // 250 samples in blocks of 100 go in as 100, 100 and 50. Fixed mode refuses that short call,
    // so its callers pass whole multiples of block. A failed ASSERT leaves this helper, not the
    // calling test.
    const size_t n = std::min(block, audio.size() - at);
    ASSERT_EQ(veq_collector_buffer(c, audio.data() + at, n), 0u) << "at " << at;
  }
}

// Compares bytes, not float values: 0.0 and -0.0 differ, while two NaNs with the same bits match.
bool same_bits(const VeqAnalysisResult& a, const VeqAnalysisResult& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What the analyzer must give, computed beside the C interface: the window built by hand from the
// audio (noise added, one STFT frame per whole hop, the newest frames oldest first, zeros after),
// scored by a runner of our own and mapped to the seven fields.
class Reference {
 public:
  // Loads the same fixture through the internal loader, so nothing is shared with the handles
  // under test. meta_ and analysis_ are non-owning; model_ and runner_ must stay alive while they
  // are used.
  explicit Reference(const std::string& name) {
    runner::LoadResult loaded = runner::load_model_file(fixture(name));
    EXPECT_FALSE(loaded.error) << name;
    model_ = std::move(loaded.model);
    auto built = runner::build_runner(model_->section());
    EXPECT_TRUE(built.ok()) << name;
    // The step is fetched while built still holds the runner. Moving the unique_ptr afterwards
    // leaves the runner object at its address.
    analysis_ = built.value().analysis_step();
    runner_ = std::move(built.value().runner);
    meta_ = model_->metadata().get<veqmodel::AnalysisMetadata>();
    // The distinct bins of a real transform of even size: 512 gives 257.
    bins_ = meta_->stft.fft_size / 2 + 1;
  }
  ~Reference() { runner_.reset(); }  // before the model it reads

  // Multiplies first, in 64 bits, so that rounding happens once: a hop of 64 at 16000 Hz becomes
  // 176 at 44100 Hz, from 176.4. Tests use it to choose audio lengths; window() asks the Stft for
  // its own hop.
  uint64_t hop_at(uint32_t rate) const { return uint64_t{rate} * meta_->stft.hop_size / meta_->stft.sample_rate; }

  std::vector<Complex> window(uint32_t rate, const std::vector<float>& audio) const {
    const auto& s = meta_->stft;
    const dsp::StftParams params{s.fft_size, s.window_size, s.hop_size,
                                 s.window_symmetry == veqmodel::WindowSymmetry::Symmetric};
    // The Stft and the noise generator are new on each call and start without history, so audio
    // must begin where the collector was last initialized or reset.
    auto stft = dsp::Stft::create(params, rate, s.sample_rate);
    EXPECT_TRUE(stft.ok());
    const size_t hop = stft.value().hop_size();
    processor::NoiseGenerator gen;
    EXPECT_TRUE(gen.configure(rate, hop).ok());
    std::vector<std::vector<Complex>> frames;
    // Frames that later drop out of the window are still analysed, because the transform and the
    // noise carry state from one hop to the next. A remainder shorter than a hop gives no frame.
    for (size_t at = 0; at + hop <= audio.size(); at += hop) {
      std::vector<Complex> f(bins_);
      stft.value().analyze(gen.add_to({audio.data() + at, hop}), f);
      frames.push_back(std::move(f));
    }
    std::vector<Complex> w(meta_->max_frames * bins_);
    // With 150 frames and room for 100, kept is 100 and copying starts at frame 50. With 20
    // frames, rows 20 to 99 keep the zeros they were created with.
    const size_t kept = std::min<size_t>(frames.size(), meta_->max_frames);
    for (size_t i = 0; i < kept; ++i) {
      std::copy(frames[frames.size() - kept + i].begin(), frames[frames.size() - kept + i].end(), w.begin() + i * bins_);
    }
    return w;
  }

  VeqAnalysisResult score(const std::vector<Complex>& window) const {
    runner::AnalyzerScores s{};
    EXPECT_TRUE(analysis_->process_analysis(window, s).ok());
    const auto& w = meta_->risk_weights;
    VeqAnalysisResult r;
    // The weights do not follow score order: w[0] goes with s[2], w[1] with s[0] and w[2] with
    // s[1]. The grouping matters too, as float addition is not associative and another order could
    // change the last bit.
    r.risk_score = (s[2] * w[0] + s[0] * w[1]) + s[1] * w[2];
    r.speaker_reverb = s[3];
    r.speaker_loudness = s[4];
    // The larger of two scores; if one is NaN, fmax gives the other.
    r.interfering_speech = std::fmax(s[6], s[7]);
    r.noise = s[5];
    r.codec_degradation = s[8];
    r.packet_loss = s[9];
    return r;
  }

  VeqAnalysisResult score(uint32_t rate, const std::vector<float>& audio) const { return score(window(rate, audio)); }
  VeqAnalysisResult zero_window_score() const { return score(std::vector<Complex>(meta_->max_frames * bins_)); }

  const veqmodel::AnalysisMetadata& meta() const { return *meta_; }

 private:
  std::shared_ptr<const runner::LoadedModel> model_;
  std::unique_ptr<runner::Runner> runner_;
  runner::AnalysisStep* analysis_ = nullptr;
  const veqmodel::AnalysisMetadata* meta_ = nullptr;
  uint64_t bins_ = 0;
};

// The whole result decides, but three fields are printed. A failure that shows equal numbers lies
// in another field or beyond the printed digits.
void expect_result(const VeqAnalysisResult& got, const VeqAnalysisResult& want, const std::string& where) {
  EXPECT_TRUE(same_bits(got, want)) << where << ": risk " << got.risk_score << " vs " << want.risk_score
                                    << ", reverb " << got.speaker_reverb << " vs " << want.speaker_reverb
                                    << ", packet loss " << got.packet_loss << " vs " << want.packet_loss;
}

// Expects success; tests that wait for an error code call the C function directly.
VeqAnalysisResult analyze(VeqAnalyzer* a) {
  VeqAnalysisResult r;
  EXPECT_EQ(veq_analyzer_analyze_buffered(a, &r), 0u);
  return r;
}

TEST(CApiAnalyzer, NullPointersComeFirst) {
  ModelPtr model = open_model("unet");
  VeqCollector* c = nullptr;
  VeqAnalyzer* a = nullptr;
  // One argument is null at a time. Both handles must still be null afterwards, so a refused
  // create has stored nothing.
  EXPECT_EQ(veq_analyzer_pair_create(nullptr, &a, model.get()), 1u);
  EXPECT_EQ(veq_analyzer_pair_create(&c, nullptr, model.get()), 1u);
  EXPECT_EQ(veq_analyzer_pair_create(&c, &a, nullptr), 1u);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(a, nullptr);

  Pair p = make_pair(model.get());
  ASSERT_EQ(veq_collector_initialize(p.collector.get(), 16000, 64, false), 0u);
  const float x[64] = {};
  VeqAnalysisResult r;
  EXPECT_EQ(veq_collector_initialize(nullptr, 16000, 64, false), 1u);
  EXPECT_EQ(veq_collector_buffer(nullptr, x, 64), 1u);
  // Length 0 would be a wrong block length in fixed mode, code 5; getting 1 shows that the pointer
  // is checked before the length.
  EXPECT_EQ(veq_collector_buffer(p.collector.get(), nullptr, 0), 1u);
  EXPECT_EQ(veq_analyzer_analyze_buffered(nullptr, &r), 1u);
  EXPECT_EQ(veq_analyzer_analyze_buffered(p.analyzer.get(), nullptr), 1u);
  EXPECT_EQ(veq_analyzer_reset(nullptr), 1u);
  EXPECT_EQ(veq_analyzer_terminate_session(nullptr), 1u);
  // Destroying null must simply return.
  veq_collector_destroy(nullptr);
  veq_analyzer_destroy(nullptr);
}

TEST(CApiAnalyzer, PairCreateRefusesModelsThatCannotBeAnalysed) {
  for (const char* name : {"enhancement", "vad", "enrollment", "analysis_passthrough", "analysis_no_frames"}) {
    ModelPtr model = open_model(name);
    // Made-up non-null addresses, compared but not dereferenced, reveal a write of null that null
    // starting values would hide. They stay in raw pointers so that no deleter runs on them.
    auto* const sentinel_c = reinterpret_cast<VeqCollector*>(0x10);
    auto* const sentinel_a = reinterpret_cast<VeqAnalyzer*>(0x20);
    VeqCollector* c = sentinel_c;
    VeqAnalyzer* a = sentinel_a;
    EXPECT_EQ(veq_analyzer_pair_create(&c, &a, model.get()), 105u) << name;
    EXPECT_EQ(c, sentinel_c) << name;
    EXPECT_EQ(a, sentinel_a) << name;
  }
}

TEST(CApiAnalyzer, InitializeRatesAndBlocks) {
  ModelPtr model = open_model("unet");
  Pair p = make_pair(model.get());
  // As long as the largest accepted block, 4096. Longer blocks appear just in rows that fail,
  // where the buffer call must answer 3 without reading samples.
  const float x[4096] = {};
  struct Case {
    uint32_t rate;
    size_t block;
    bool variable;
    uint32_t code;
  };
  // 8000 and 192000 are accepted and their outer neighbours refused. A minute at 48000 Hz is
  // 2,880,000 samples, so 2,880,001 is one too many; at 8000 Hz the limit is 480,000.
  const Case cases[] = {
      {8000, 32, false, 0},     {16000, 64, false, 0},    {16000, 100, false, 0}, {22050, 441, true, 0},
      {44100, 512, false, 0},   {48000, 480, true, 0},    {192000, 4096, false, 0}, {7999, 64, false, 4},
      {192001, 64, false, 4},   {16000, 0, false, 4},     {0, 64, false, 4},
      // Longer than a minute at the rate.
      {48000, 2880001, false, 4}, {8000, 480001, true, 4}, {48000, size_t{1} << 31, false, 4},
  };
  // One collector serves the whole table, so a valid row after another also tests reconfiguration.
  for (const Case& c : cases) {
    const std::string where = std::to_string(c.rate) + " Hz, block " + std::to_string(c.block);
    EXPECT_EQ(veq_collector_initialize(p.collector.get(), c.rate, c.block, c.variable), c.code) << where;
    // A failed initialize leaves the collector unconfigured.
    EXPECT_EQ(veq_collector_buffer(p.collector.get(), x, c.block), c.code == 0 ? 0u : 3u) << where;
  }
}

// The parameter is a fixture name, which lets Reference and the C calls open the same file.
class CApiAnalyzerModels : public ::testing::TestWithParam<const char*> {};

// The analyzer scores exactly the window a hand-built collector would hold, at several rates, with
// fewer frames than the window, a wrapped window, and the same window twice.
TEST_P(CApiAnalyzerModels, ScoresEqualTheRunnerOnTheSameWindow) {
  const Reference ref(GetParam());
  ModelPtr model = open_model(GetParam());
  struct Case {
    uint32_t rate;
    size_t block;
    bool variable;
  };
  // A new pair for each rate keeps frames of the previous case out of the window.
  for (const Case& c : {Case{16000, 100, false}, Case{44100, 512, true}, Case{8000, 32, false}}) {
    const std::string where = std::string(GetParam()) + " at " + std::to_string(c.rate);
    Pair p = make_pair(model.get());
    ASSERT_EQ(veq_collector_initialize(p.collector.get(), c.rate, c.block, c.variable), 0u) << where;
    const size_t hop = ref.hop_at(c.rate);
    // Whole calls: about 20 frames, then past the window so the oldest frames are dropped.
    const auto whole_calls = [&](size_t samples) { return (samples + c.block - 1) / c.block * c.block; };
    // One and a half windows, rounded up to whole calls because fixed mode refuses a short one:
    // 3200 samples in blocks of 512 become 3584. With max_frames at 100, roughly the first 50
    // frames are pushed out.
    const std::vector<float> audio = noise(whole_calls(hop * (ref.meta().max_frames * 3 / 2)), 0.3f, c.rate);
    const std::vector<float> part(audio.begin(), audio.begin() + static_cast<long>(whole_calls(hop * 20)));
    buffer_all(p.collector.get(), part, c.block);
    expect_result(analyze(p.analyzer.get()), ref.score(c.rate, part), where + ", partial window");

    // Continues the same stream on the same collector, so the expected score is computed from the
    // whole audio, not from rest alone.
    const std::vector<float> rest(audio.begin() + static_cast<long>(part.size()), audio.end());
    buffer_all(p.collector.get(), rest, c.block);
    const VeqAnalysisResult full = analyze(p.analyzer.get());
    expect_result(full, ref.score(c.rate, audio), where + ", wrapped window");
    // An analysis must neither consume the window nor leave state behind that changes the next
    // score.
    expect_result(analyze(p.analyzer.get()), full, where + ", same window again");
  }
}

TEST_P(CApiAnalyzerModels, FewerFramesThanTheMinimumAreScoredWithSilenceAfterThem) {
  const Reference ref(GetParam());
  ModelPtr model = open_model(GetParam());
  Pair p = make_pair(model.get());
  // Before the collector has published anything: the all-zero window.
  expect_result(analyze(p.analyzer.get()), ref.zero_window_score(), "fresh pair");
  ASSERT_EQ(veq_collector_initialize(p.collector.get(), 16000, 64, false), 0u);
  // Integer division turns a minimum of 1 into 0 frames, which the assertion below rules out.
  const uint64_t few = ref.meta().min_frames / 2;
  ASSERT_GT(few, 0u);
  const std::vector<float> audio = noise(few * 64, 0.5f, 9);
  buffer_all(p.collector.get(), audio, 64);
  expect_result(analyze(p.analyzer.get()), ref.score(16000, audio), "below the minimum");
}

TEST_P(CApiAnalyzerModels, ResetScoresTheZeroWindowUntilTheNextBufferCall) {
  const Reference ref(GetParam());
  ModelPtr model = open_model(GetParam());
  Pair p = make_pair(model.get());
  ASSERT_EQ(veq_collector_initialize(p.collector.get(), 16000, 100, false), 0u);
  // Fills the window first; otherwise zero scores after the reset would prove nothing.
  buffer_all(p.collector.get(), noise(100 * 30, 0.4f, 3), 100);

  ASSERT_EQ(veq_analyzer_reset(p.analyzer.get()), 0u);
  expect_result(analyze(p.analyzer.get()), ref.zero_window_score(), "reset pending");
  // The second analysis shows that analysing does not itself complete the reset.
  expect_result(analyze(p.analyzer.get()), ref.zero_window_score(), "still pending");

  // The next call starts afresh: input ring, STFT history and noise state cleared.
  const std::vector<float> block = noise(100, 0.4f, 4);
  // The reference sees this block alone, so a leftover partial hop or old history from the 3000
  // earlier samples would show in the bits.
  ASSERT_EQ(veq_collector_buffer(p.collector.get(), block.data(), block.size()), 0u);
  expect_result(analyze(p.analyzer.get()), ref.score(16000, block), "after the reset");
}

INSTANTIATE_TEST_SUITE_P(Networks, CApiAnalyzerModels, ::testing::Values("unet", "crnn"));

TEST(CApiAnalyzer, WindowThatCannotHoldTheMinimumIsAnInternalError) {
  ModelPtr model = open_model("min_above_max");
  Pair p = make_pair(model.get());
  VeqAnalysisResult r;
  // The byte pattern makes a write to the result visible: with code 7 the caller's struct must
  // stay as it was.
  std::memset(&r, 0x5A, sizeof r);
  const VeqAnalysisResult before = r;
  EXPECT_EQ(veq_analyzer_analyze_buffered(p.analyzer.get(), &r), 7u);
  EXPECT_TRUE(same_bits(r, before));
}

TEST(CApiAnalyzer, WrongBlockLengthBuffersNothing) {
  const Reference ref("unet");
  ModelPtr model = open_model("unet");
  Pair p = make_pair(model.get());
  ASSERT_EQ(veq_collector_initialize(p.collector.get(), 16000, 100, false), 0u);
  const std::vector<float> audio = noise(100 * 12, 0.4f, 5);
  buffer_all(p.collector.get(), audio, 100);
  const std::vector<float> other = noise(200, 0.4f, 6);
  // 200 is refused even though it is two whole blocks: a call is not split. The score afterwards
  // must match the first 1200 samples alone, so none of the refused ones may have entered.
  for (size_t n : {size_t{0}, size_t{99}, size_t{101}, size_t{200}}) {
    EXPECT_EQ(veq_collector_buffer(p.collector.get(), other.data(), n), 5u) << n;
  }
  expect_result(analyze(p.analyzer.get()), ref.score(16000, audio), "fixed mode");

  // Variable mode: anything up to the block size, nothing above it.
  ASSERT_EQ(veq_collector_initialize(p.collector.get(), 16000, 100, true), 0u);
  // The second initialize has dropped the earlier audio. The refused 101 samples and the accepted
  // empty call add nothing, which leaves the 100 samples of the last call to score.
  EXPECT_EQ(veq_collector_buffer(p.collector.get(), other.data(), 101), 5u);
  EXPECT_EQ(veq_collector_buffer(p.collector.get(), other.data(), 0), 0u);
  EXPECT_EQ(veq_collector_buffer(p.collector.get(), other.data(), 100), 0u);
  expect_result(analyze(p.analyzer.get()), ref.score(16000, {other.begin(), other.begin() + 100}), "variable mode");
}

TEST(CApiAnalyzer, TerminatedSessionRefusesAnalysisWhileTheCollectorBuffers) {
  ModelPtr model = open_model("unet");
  Pair p = make_pair(model.get());
  ASSERT_EQ(veq_collector_initialize(p.collector.get(), 16000, 64, false), 0u);
  const std::vector<float> block = noise(64, 0.4f, 7);
  ASSERT_EQ(veq_collector_buffer(p.collector.get(), block.data(), 64), 0u);
  ASSERT_EQ(veq_analyzer_terminate_session(p.analyzer.get()), 0u);
  // Ending a session twice is accepted and returns 0 again.
  ASSERT_EQ(veq_analyzer_terminate_session(p.analyzer.get()), 0u);

  // The refusal starts once the telemetry thread has ended the session.
  VeqAnalysisResult r;
  std::memset(&r, 0xA5, sizeof r);
  const VeqAnalysisResult before = r;
  uint32_t code = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms for up to 10 s, since the session ends on another thread. A successful
  // analysis overwrites r, so the pattern is restored before the next try; without that, the
  // comparison below would fail on an old result.
  while ((code = veq_analyzer_analyze_buffered(p.analyzer.get(), &r)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::memset(&r, 0xA5, sizeof r);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(code, 6u);
  EXPECT_TRUE(same_bits(r, before));
  EXPECT_EQ(veq_analyzer_analyze_buffered(p.analyzer.get(), &r), 6u);
  // Ending the session stops analysis alone: buffering still succeeds before and after a reset,
  // and so does the reset.
  EXPECT_EQ(veq_collector_buffer(p.collector.get(), block.data(), 64), 0u);
  EXPECT_EQ(veq_analyzer_reset(p.analyzer.get()), 0u);
  EXPECT_EQ(veq_collector_buffer(p.collector.get(), block.data(), 64), 0u);
}

// Either half may go first; the other keeps working on what it holds.
TEST(CApiAnalyzer, EitherHalfOutlivesTheOtherAndTheModel) {
  const Reference ref("crnn");
  ModelPtr model = open_model("crnn");
  Pair p = make_pair(model.get());
  // The model handle goes before the collector is initialized, so the pair has to keep alive what
  // it needs of the model.
  model.reset();
  ASSERT_EQ(veq_collector_initialize(p.collector.get(), 16000, 64, false), 0u);
  const std::vector<float> audio = noise(64 * 10, 0.4f, 8);
  buffer_all(p.collector.get(), audio, 64);
  // The analyzer must still score audio that was buffered before the collector went, so the window
  // cannot belong to the collector alone.
  p.collector.reset();
  expect_result(analyze(p.analyzer.get()), ref.score(16000, audio), "collector gone");

  ModelPtr again = open_model("crnn");
  Pair q = make_pair(again.get());
  again.reset();
  // The opposite order: without its analyzer, the collector must still initialize, buffer and
  // change its rate.
  q.analyzer.reset();
  ASSERT_EQ(veq_collector_initialize(q.collector.get(), 16000, 64, true), 0u);
  buffer_all(q.collector.get(), audio, 64);
  EXPECT_EQ(veq_collector_initialize(q.collector.get(), 48000, 480, false), 0u);
}

TEST(CApiAnalyzer, BufferRunsBesideAnalysisOnAnotherThread) {
  ModelPtr model = open_model("unet");
  Pair p = make_pair(model.get());
  ASSERT_EQ(veq_collector_initialize(p.collector.get(), 16000, 80, false), 0u);
  const std::vector<float> audio = noise(80 * 400, 0.4f, 10);
  // Until the join, this thread alone uses the collector and the test thread alone the analyzer. A
  // failed ASSERT in the lambda ends this thread's loop, not the test.
  std::thread audio_thread([&] {
    for (size_t at = 0; at < audio.size(); at += 80) {
      ASSERT_EQ(veq_collector_buffer(p.collector.get(), audio.data() + at, 80), 0u);
    }
  });
  // Resets fall at i = 0, 3 and 6. Thread timing decides which frames an analysis sees, so the
  // scores are checked for being finite, not for a value.
  for (int i = 0; i < 8; ++i) {
    if (i % 3 == 0) {
      EXPECT_EQ(veq_analyzer_reset(p.analyzer.get()), 0u);
    }
    const VeqAnalysisResult r = analyze(p.analyzer.get());
    EXPECT_TRUE(std::isfinite(r.risk_score) && std::isfinite(r.packet_loss));
  }
  // The thread holds references to p and audio, so it must finish before they go out of scope.
  audio_thread.join();
}

// The audio-thread call allocates nothing: hops crossing call boundaries, a pending reset, and
// wrong lengths.
TEST(CApiAnalyzer, BufferAllocatesNothing) {
  if (!veq_testing::kCountingAllocations) GTEST_SKIP() << "sanitizer build";
  ModelPtr model = open_model("unet");
  Pair p = make_pair(model.get());
  for (const bool variable : {false, true}) {
    ASSERT_EQ(veq_collector_initialize(p.collector.get(), 44100, 512, variable), 0u);
    const std::vector<float> audio = noise(512 * 50, 0.4f, 11);
    for (size_t at = 0; at < audio.size(); at += 512) {
      // Comes before the 21st of 50 calls, so that one counted call has to carry out the pending
      // reset.
      if (at == 512 * 20) veq_analyzer_reset(p.analyzer.get());
      uint32_t code = 0;
      // The code is stored and asserted outside the lambda, which keeps gtest's own work out of
      // the count. Variable mode passes 300 of each 512 samples, so calls are shorter than the
      // configured block.
      const long n = veq_testing::count_blocking_calls(
          [&] { code = veq_collector_buffer(p.collector.get(), audio.data() + at, variable ? 300 : 512); });
      ASSERT_EQ(code, 0u);
      EXPECT_EQ(n, 0) << "call at " << at;
    }
    uint32_t code = 0;
    // 513 is one above the block size in both modes: the refusal path must not allocate either.
    EXPECT_EQ(veq_testing::count_blocking_calls(
                  [&] { code = veq_collector_buffer(p.collector.get(), audio.data(), 513); }),
              0);
    EXPECT_EQ(code, 5u);
  }
}

}  // namespace
