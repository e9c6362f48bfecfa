// The plugin file as hosts see it: loaded through LADSPA (dlopen) and LV2 (lilv), driven with
// host buffers of any size, against the engine's own output through the C interface.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "../common/alloc_counter.h"
#include "capi/veq.h"
#include "plugin_hosts.h"

namespace {

using plugin_testing::Host;
using plugin_testing::Instance;
using plugin_testing::LadspaHost;
using plugin_testing::Lv2Host;

using Channels = std::vector<std::vector<float>>;

enum class Api { Ladspa, Lv2 };

// loaded() is false if either the mono or the stereo plugin is missing. That is recorded as a test
// failure, and the host is returned all the same.
std::unique_ptr<Host> open_host(Api api) {
  if (api == Api::Ladspa) {
    auto h = std::make_unique<LadspaHost>(VEQ_PLUGIN_FILE_PATH);
    EXPECT_TRUE(h->loaded()) << dlerror();
    return h;
  }
  auto h = std::make_unique<Lv2Host>(VEQ_PLUGIN_BUNDLE_DIR);
  EXPECT_TRUE(h->loaded()) << "lilv found no plugins in " << VEQ_PLUGIN_BUNDLE_DIR;
  return h;
}

// Control ports after the audio ports: level, bypass, latency, speech probability.
struct Controls {
  float level = 1.0f;
  float bypass = 0.0f;
  // The plugin writes this port and the next one. Starting at -1 makes a port that was never
  // written stand out, since the tests expect a positive latency and a speech value of 0.
  float latency = -1.0f;
  float speech = -1.0f;
};

// Audio inputs take ports 0 to channels - 1 and outputs the next channels ports, so the controls
// start at 2 * channels: ports 4 to 7 for stereo. The ports keep the addresses of c's fields, so c
// must not move while the instance can run.
void connect_controls(Instance& inst, uint32_t channels, Controls& c) {
  inst.connect(2 * channels, &c.level);
  inst.connect(2 * channels + 1, &c.bypass);
  inst.connect(2 * channels + 2, &c.latency);
  inst.connect(2 * channels + 3, &c.speech);
}

// A speech-like tone (moving pitch, harmonics, syllable envelope) in noise, on the 16-bit grid so
// that tools converting through integer samples pass it unchanged. Each channel differs.
Channels make_signal(uint32_t channels, size_t n, uint32_t rate, uint32_t seed) {
  Channels out(channels, std::vector<float>(n));
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (uint32_t c = 0; c < channels; ++c) {
    double phase = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / rate;
      // The pitch swings 40 Hz either way around 140 Hz in channel 0 and around 170 Hz in channel
      // 1.
      const double f0 = 140.0 + 40.0 * std::sin(2 * M_PI * 1.3 * t) + 30.0 * c;
      // The phase is summed sample by sample because the pitch moves; multiplying the current
      // pitch by t would give a different frequency from the one intended.
      phase += 2 * M_PI * f0 / rate;
      const double env = std::max(0.0, std::sin(2 * M_PI * 2.1 * t + c));
      double v = 0.0;
      for (int k = 1; k <= 6; ++k) v += std::sin(k * phase) / k;
      const double x = 0.25 * env * v + noise(rng);
      // Rounding to whole steps of 1/32768 puts the value on the 16-bit grid: 0.5 * 32767 =
      // 16383.5 rounds to 16384, which is exactly 0.5 again. Scaling by 32767 keeps a full-scale
      // 1.0 within the range of a 16-bit integer.
      out[c][i] = static_cast<float>(std::lround(std::clamp(x, -1.0, 1.0) * 32767.0)) / 32768.0f;
    }
  }
  return out;
}

// Host buffer sizes summing to n: zeros, single samples and anything up to 8192.
std::vector<uint32_t> random_splits(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<uint32_t> size(1, 8192);
  std::vector<uint32_t> splits;
  size_t left = n;
  while (left > 0) {
    const int k = kind(rng);
    // Of the ten equally likely kinds, one gives 0, one gives 1, one gives 0 to 63 and the other
    // seven give 1 to 8192. A zero leaves the remainder unchanged and the loop simply draws again.
    uint32_t s = k == 0 ? 0 : k == 1 ? 1 : k == 2 ? static_cast<uint32_t>(rng() % 64) : size(rng);
    // Cuts the last buffer to what remains, so the sizes sum to exactly n.
    s = static_cast<uint32_t>(std::min<size_t>(s, left));
    splits.push_back(s);
    left -= s;
  }
  return splits;
}

struct Output {
  Channels audio;
  Controls controls;
};

// Runs the input through an activated instance in host buffers of the given sizes.
Output run_plugin(Instance& inst, const Channels& input, const std::vector<uint32_t>& splits, Controls controls = {}) {
  const auto channels = static_cast<uint32_t>(input.size());
  const size_t n = input[0].size();
  // The output starts as NaN, so a sample the plugin skips cannot pass for silence.
  Output r{Channels(channels, std::vector<float>(n, std::nanf(""))), controls};
  Channels in = input;
  // The control ports point into the result, so the latency and speech the caller reads are those
  // left by the last run.
  connect_controls(inst, channels, r.controls);
  size_t pos = 0;
  for (uint32_t s : splits) {
    for (uint32_t c = 0; c < channels; ++c) {
      // The position moves with each buffer, so the audio ports are connected again before each
      // run, including runs of zero frames.
      inst.connect(c, in[c].data() + pos);
      inst.connect(channels + c, r.audio[c].data() + pos);
    }
    inst.run(s);
    pos += s;
  }
  EXPECT_EQ(pos, n);
  return r;
}

// Makes a new instance for each call, so no state carries over between two runs being compared. A
// refused instance is recorded as a failure and gives an Output without audio.
Output run_fresh(Host& host, const Channels& input, uint32_t rate, const std::vector<uint32_t>& splits,
                 Controls controls = {}) {
  auto inst = host.instantiate(static_cast<uint32_t>(input.size()), rate);
  EXPECT_NE(inst, nullptr);
  if (inst == nullptr) return {};
  inst->activate();
  return run_plugin(*inst, input, splits, controls);
}

std::string model_path(const char* name) { return std::string(VEQ_SOURCE_DIR) + "/models/" + name; }

// The engine through the C interface at its own block size: each channel's output, that block
// size and the processor's delay. Only whole blocks are processed.
struct Engine {
  Channels audio;
  size_t block = 0;
  size_t delay = 0;
};

// Each channel gets a processor of its own, so the stereo reference is two independent mono runs,
// and the plugin has to match that.
Engine engine_output(const std::string& model_file, const Channels& input, uint32_t rate) {
  Engine e;
  VeqModel* model = nullptr;
  EXPECT_EQ(veq_model_create_from_file(&model, model_file.c_str()), 0u);
  if (model == nullptr) return e;
  EXPECT_EQ(veq_model_get_optimal_block_size(model, rate, &e.block), 0u);
  const VeqOtelConfig off{false, nullptr, 0};
  for (const auto& x : input) {
    VeqProcessor* p = nullptr;
    EXPECT_EQ(veq_processor_create(&p, model, &off), 0u);
    EXPECT_EQ(veq_processor_initialize(p, rate, e.block, false), 0u);
    VeqProcessorContext* ctx = nullptr;
    EXPECT_EQ(veq_processor_context_create(&ctx, p), 0u);
    EXPECT_EQ(veq_processor_context_get_audio_delay(ctx, &e.delay), 0u);
    // Integer division drops an incomplete last block: with a block of 480, 1000 samples would
    // leave 960.
    std::vector<float> y(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(x.size() / e.block * e.block));
    // Processing is in place: y goes in as the input and holds the output afterwards.
    for (size_t i = 0; i < y.size(); i += e.block) EXPECT_EQ(veq_processor_process(p, y.data() + i, e.block), 0u);
    e.audio.push_back(std::move(y));
    // Teardown reverses creation: the context goes before its processor, and the model only after
    // the last processor.
    veq_processor_context_destroy(ctx);
    veq_processor_destroy(p);
  }
  veq_model_destroy(model);
  return e;
}

// First index where a and b differ bit for bit, or -1.
long first_difference(const std::vector<float>& a, const std::vector<float>& b) {
  // Vectors of different length count as differing at index 0, so -1 also implies equal sizes.
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Comparing bytes tells 0.0 from -0.0 and accepts NaNs with identical bits, neither of which
    // == would do.
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<long>(i);
  }
  return -1;
}

// The plugin's output must be the engine's, one FIFO block later, with silence before.
void expect_engine_shifted(const Channels& plugin, const Engine& engine) {
  for (size_t c = 0; c < plugin.size(); ++c) {
    // The plugin's last block of input has not come out yet, and the engine has only whole blocks,
    // so the shorter of the two sets the length. With 48000 samples and a block of 480 that is
    // min(47520, 48000) = 47520.
    const size_t n = std::min(plugin[c].size() - engine.block, engine.audio[c].size());
    ASSERT_GT(n, 0u);
    for (size_t i = 0; i < engine.block; ++i) ASSERT_EQ(plugin[c][i], 0.0f) << "channel " << c << " sample " << i;
    const std::vector<float> shifted(plugin[c].begin() + static_cast<std::ptrdiff_t>(engine.block),
                                     plugin[c].begin() + static_cast<std::ptrdiff_t>(engine.block + n));
    const std::vector<float> expected(engine.audio[c].begin(), engine.audio[c].begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(first_difference(shifted, expected), -1) << "channel " << c;
  }
}

const char* api_name(Api a) { return a == Api::Ladspa ? "Ladspa" : "Lv2"; }

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro tested above under AddressSanitizer. The flag shortens the rate sweeps and
// skips the tests that load the plugin into other programs.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// ---- every host API, layout and rate ----

// A second of audio a case; a quarter of one under the sanitizers, whose unoptimised build runs the
// network some ten times slower: still many blocks and host buffers past the latency.
uint32_t sweep_frames(uint32_t rate) { return kSanitized ? rate / 4 : rate; }

using RateCase = std::tuple<Api, uint32_t, uint32_t>;  // api, channels, sample rate

// The fixture only carries the parameters. Each test body opens its own host, so no plugin state
// is shared between cases.
class PluginRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(PluginRates, AnySplitOfTheHostBuffersMatchesOneCall) {
  const auto [api, channels, rate] = GetParam();
  auto host = open_host(api);
  const uint32_t frames = sweep_frames(rate);
  const Channels x = make_signal(channels, frames, rate, rate + channels);
  // The reference hands over the whole signal in a single run call, far more frames than any of
  // the random buffers.
  const Output one = run_fresh(*host, x, rate, {frames});
  // The seeds depend only on rate and channel count, so a failing case repeats, and both APIs get
  // the same signal and the same buffer sizes.
  const Output split = run_fresh(*host, x, rate, random_splits(frames, rate * 7 + channels));
  for (uint32_t c = 0; c < channels; ++c) {
    EXPECT_EQ(first_difference(split.audio[c], one.audio[c]), -1) << "channel " << c;
  }
  EXPECT_EQ(split.controls.latency, one.controls.latency);
}

TEST_P(PluginRates, OutputIsTheEnginesShiftedByOneBlockAndLatencyPortCountsBoth) {
  const auto [api, channels, rate] = GetParam();
  auto host = open_host(api);
  const uint32_t frames = sweep_frames(rate);
  const Channels x = make_signal(channels, frames, rate, rate + channels);
  const Output out = run_fresh(*host, x, rate, random_splits(frames, rate + 11));
  const Engine engine = engine_output(VEQ_PLUGIN_EMBEDDED_MODEL, x, rate);
  ASSERT_GT(engine.block, 0u);
  // The reported latency has two parts: the block the plugin collects before it can process, and
  // the engine's own delay.
  EXPECT_EQ(out.controls.latency, static_cast<float>(engine.block + engine.delay));
  EXPECT_EQ(out.controls.speech, 0.0f);  // the shipped enhancement model has no VAD head
  // The shift checked here is one block only, because the engine's reference output already
  // contains the engine's delay.
  expect_engine_shifted(out.audio, engine);
}

INSTANTIATE_TEST_SUITE_P(, PluginRates,
                         ::testing::Combine(::testing::Values(Api::Ladspa, Api::Lv2), ::testing::Values(1u, 2u),
                                            ::testing::Values(8000u, 16000u, 44100u, 48000u, 96000u, 192000u)),
                         [](const auto& info) {
                           // Builds names such as LadspaMono8000. gtest requires them to be unique
                           // and made of letters, digits and underscores.
                           return std::string(api_name(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) == 1 ? "Mono" : "Stereo") +
                                  std::to_string(std::get<2>(info.param));
                         });

// ---- per host API ----

class Plugin : public ::testing::TestWithParam<Api> {};

TEST_P(Plugin, BypassGivesTheInputDelayedByTheReportedLatency) {
  auto host = open_host(GetParam());
  const uint32_t rate = 44100;
  const Channels x = make_signal(2, rate / 2, rate, 3);
  Controls bypass;
  bypass.bypass = 1.0f;
  const Output out = run_fresh(*host, x, rate, random_splits(x[0].size(), 5), bypass);
  // The port holds a float and is read after the run, once the plugin has written it.
  const auto latency = static_cast<size_t>(out.controls.latency);
  ASSERT_GT(latency, 0u);
  // A latency beyond the signal's length would put the end of the range copied below before its
  // beginning.
  ASSERT_LT(latency, x[0].size());
  for (size_t c = 0; c < 2; ++c) {
    std::vector<float> expected(x[c].size(), 0.0f);
    // Sample i of the output must equal input sample i - latency bit for bit, with zeros before
    // that; the last latency input samples never come out.
    std::copy(x[c].begin(), x[c].end() - static_cast<std::ptrdiff_t>(latency), expected.begin() + static_cast<std::ptrdiff_t>(latency));
    EXPECT_EQ(first_difference(out.audio[c], expected), -1) << "channel " << c;
  }
}

TEST_P(Plugin, ActivateStartsAfreshMidBlock) {
  auto host = open_host(GetParam());
  const uint32_t rate = 16000;
  const Channels first = make_signal(2, 12345, rate, 1);  // ends part-way through a block
  const Channels second = make_signal(2, rate, rate, 2);
  auto inst = host->instantiate(2, rate);
  ASSERT_NE(inst, nullptr);
  inst->activate();
  // Kept: the instance writes its output controls there until they are connected anew.
  const Output before = run_plugin(*inst, first, random_splits(first[0].size(), 1));
  // Activates again without a deactivate in between. Samples still buffered from the first signal
  // and the network's state must not leak into the second.
  inst->activate();
  const Output again = run_plugin(*inst, second, random_splits(second[0].size(), 2));
  // The reference is a new instance given everything in one call, so this comparison also relies
  // on the output being independent of buffer sizes.
  const Output fresh = run_fresh(*host, second, rate, {rate});
  for (size_t c = 0; c < 2; ++c) EXPECT_EQ(first_difference(again.audio[c], fresh.audio[c]), -1) << "channel " << c;
}

TEST_P(Plugin, OutputBuffersMayAliasInputBuffers) {
  auto host = open_host(GetParam());
  const uint32_t rate = 16000;
  const Channels x = make_signal(2, rate / 2, rate, 4);
  const Output separate = run_fresh(*host, x, rate, {rate / 2});
  // Each output written over an input: its own channel's, then the other channel's.
  for (const bool crossed : {false, true}) {
    SCOPED_TRACE(crossed ? "crossed" : "in place");
    auto inst = host->instantiate(2, rate);
    ASSERT_NE(inst, nullptr);
    inst->activate();
    // One set of buffers serves as input and output. A run touches only frames pos to pos + s, so
    // the input for later runs is still intact.
    Channels buf = x;
    Controls controls;
    connect_controls(*inst, 2, controls);
    const std::vector<uint32_t> splits = random_splits(x[0].size(), 9);
    size_t pos = 0;
    for (uint32_t s : splits) {
      for (uint32_t c = 0; c < 2; ++c) {
        inst->connect(c, buf[c].data() + pos);
        // In the crossed case channel 0's output overwrites channel 1's input for the same frames,
        // so the plugin has to take in both inputs before it writes either output.
        inst->connect(2 + c, buf[crossed ? 1 - c : c].data() + pos);
      }
      inst->run(s);
      pos += s;
    }
    for (uint32_t c = 0; c < 2; ++c) {
      // In the crossed case channel c's output has ended up in the other channel's buffer.
      EXPECT_EQ(first_difference(buf[crossed ? 1 - c : c], separate.audio[c]), -1) << "channel " << c;
    }
  }
}

TEST_P(Plugin, RunAllocatesNothingAndTakesNoLock) {
  if (!veq_testing::kCountingAllocations) GTEST_SKIP() << "allocation counting is off under sanitizers";
  auto host = open_host(GetParam());
  const uint32_t rate = 48000;
  for (uint32_t channels : {1u, 2u}) {
    const Channels x = make_signal(channels, rate, rate, channels);
    Channels y(channels, std::vector<float>(x[0].size()));
    Channels in = x;
    std::unique_ptr<Instance> inst;
    // Making an instance allocates: proof that the counter sees the plugin's calls.
    EXPECT_GT(veq_testing::count_blocking_calls([&] { inst = host->instantiate(channels, rate); }), 0);
    ASSERT_NE(inst, nullptr);
    Controls controls;
    connect_controls(*inst, channels, controls);
    inst->activate();
    // Built before the counted section, so that the vector's own allocations are not counted.
    const std::vector<uint32_t> splits = random_splits(x[0].size(), 21);
    // From the first call on, through a reset (activate), level changes (the network stopping and
    // starting again) and bypass.
    const long calls = veq_testing::count_blocking_calls([&] {
      size_t pos = 0;
      for (size_t k = 0; k < splits.size(); ++k) {
        if (k == splits.size() / 4) inst->activate();
        // With 40 buffers, activate comes at buffer 10, the level drops to 0 at 20 and goes to 0.5
        // at 30.
        controls.level = k < splits.size() / 2 ? 1.0f : (k < 3 * splits.size() / 4 ? 0.0f : 0.5f);
        // Bypass is on for single buffers only, 5, 22, 39 and so on, so it is switched both on and
        // off many times at different levels.
        controls.bypass = k % 17 == 5 ? 1.0f : 0.0f;
        for (uint32_t c = 0; c < channels; ++c) {
          inst->connect(c, in[c].data() + pos);
          inst->connect(channels + c, y[c].data() + pos);
        }
        inst->run(splits[k]);
        pos += splits[k];
      }
    });
    EXPECT_EQ(calls, 0) << channels << " channel(s)";
  }
}

// Linux lists one entry per thread of the process in this directory; the entries . and .. are left
// out by their leading dot.
size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST_P(Plugin, SixtyFourInstancesLiveTogetherAndStartNoThread) {
  auto host = open_host(GetParam());
  // Counted after the host has loaded the plugin, so a thread started by loading would not be
  // blamed on the instances.
  const size_t threads = thread_count();
  const uint32_t rates[] = {8000, 16000, 44100, 48000, 96000};
  std::vector<std::unique_ptr<Instance>> instances;
  std::vector<Channels> buffers;
  // Sized once up front: the ports keep the addresses of these elements, so the vector must not
  // reallocate while instances are connected.
  std::vector<Controls> controls(64);
  for (size_t i = 0; i < 64; ++i) {
    // The cycles of 2 and 5 have no common factor, so the 64 instances cover all ten pairs of
    // layout and rate.
    const uint32_t channels = 1 + i % 2;
    const uint32_t rate = rates[i % 5];
    instances.push_back(host->instantiate(channels, rate));
    ASSERT_NE(instances.back(), nullptr) << i;
    // The outer vector may reallocate as it grows, but moving a Channels keeps its sample storage
    // where it is, so pointers connected earlier stay valid.
    buffers.push_back(make_signal(channels, rate / 10, rate, static_cast<uint32_t>(i)));
    Instance& inst = *instances.back();
    connect_controls(inst, channels, controls[i]);
    for (uint32_t c = 0; c < channels; ++c) {
      inst.connect(c, buffers.back()[c].data());
      inst.connect(channels + c, buffers.back()[c].data());
    }
    inst.activate();
  }
  // Running in a second loop means that all 64 instances are alive and active before the first one
  // processes audio.
  for (size_t i = 0; i < 64; ++i) {
    instances[i]->run(static_cast<uint32_t>(buffers[i][0].size()));
    EXPECT_GT(controls[i].latency, 0.0f);
  }
  EXPECT_EQ(thread_count(), threads);
  // Destroys the instances while the host is still open; the count after it shows that teardown
  // leaves no thread behind either.
  instances.clear();
  EXPECT_EQ(thread_count(), threads);
}

TEST_P(Plugin, RatesOutsideTheRangeAreRefused) {
  auto host = open_host(GetParam());
  // 7999 and 192001 lie just outside the accepted ends, and 4294967296 is 2^32, one more than a
  // 32-bit rate can hold.
  std::vector<double> refused = {0, 1, 7999, 192001, 384000, 4294967296.0};
  // Through LADSPA 44100.5 would arrive as a valid 44100, and casting a negative, NaN or infinite
  // double to an unsigned integer is undefined.
  if (GetParam() == Api::Lv2) {
    // Only LV2 passes the rate as a double.
    refused.insert(refused.end(), {-48000, 44100.5, std::nan(""), std::numeric_limits<double>::infinity()});
  }
  for (double rate : refused) {
    for (uint32_t channels : {1u, 2u}) EXPECT_EQ(host->instantiate(channels, rate), nullptr) << rate;
  }
  // Both ends of the range are themselves accepted.
  for (double rate : {8000.0, 192000.0}) EXPECT_NE(host->instantiate(1, rate), nullptr) << rate;
}

INSTANTIATE_TEST_SUITE_P(, Plugin, ::testing::Values(Api::Ladspa, Api::Lv2),
                         [](const auto& info) { return std::string(api_name(info.param)); });

// ---- the model from the environment ----

class ScopedModelVar {
 public:
  // The final 1 replaces a value that is already set. The destructor removes the variable and does
  // not restore an earlier value, so instances made afterwards run without it.
  explicit ScopedModelVar(const std::string& value) { setenv("VEQ_PLUGIN_MODEL", value.c_str(), 1); }
  ~ScopedModelVar() { unsetenv("VEQ_PLUGIN_MODEL"); }
};

TEST(PluginModel, EnvironmentNamesAnotherModelOrTheInstanceIsRefused) {
  LadspaHost host(VEQ_PLUGIN_FILE_PATH);
  ASSERT_TRUE(host.loaded());
  const uint32_t rate = 48000;
  const Channels x = make_signal(1, rate / 2, rate, 8);
  // Made before the variable is set, as the output that the other model must differ from.
  const Output embedded = run_fresh(host, x, rate, {rate / 2});
  {
    // The host is already open, so this passes only if the variable is looked at when an instance
    // is made and not when the library is loaded.
    ScopedModelVar var(model_path("enhancement-48k-bf16.veqmodel"));
    const Output out = run_fresh(host, x, rate, random_splits(x[0].size(), 3));
    expect_engine_shifted(out.audio, engine_output(model_path("enhancement-48k-bf16.veqmodel"), x, rate));
    EXPECT_NE(first_difference(out.audio[0], embedded.audio[0]), -1) << "the built-in model ran";
  }
  // A file that is missing, no model, or no enhancement model: no instance, no crash.
  for (const std::string& bad : {model_path("no-such-file.veqmodel"), model_path("deepfilternet3-48k.provenance"),
                                 model_path("vad.veqmodel"), model_path("analysis.veqmodel")}) {
    ScopedModelVar var(bad);
    EXPECT_EQ(host.instantiate(1, rate), nullptr) << bad;
  }
}

// ---- the same plugin in sox (LADSPA) and lv2apply (LV2) ----

bool have_tool(const char* name) {
  const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  // The shell's command -v exits with 0 only if it finds the tool, so a machine without it skips
  // the test instead of failing.
  return std::system(cmd.c_str()) == 0;
}

// 32-bit float WAV, interleaved.
void write_wav(const std::string& path, const Channels& x, uint32_t rate) {
  const auto channels = static_cast<uint16_t>(x.size());
  const auto frames = static_cast<uint32_t>(x[0].size());
  const uint32_t data_bytes = frames * channels * 4;
  std::ofstream f(path, std::ios::binary);
  // Numbers are written in the machine's own byte order, and WAV needs little-endian, so this
  // helper suits little-endian machines only.
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  // The RIFF size counts what follows this field: 4 for WAVE, 26 for the fmt chunk, 12 for fact
  // and 8 for the data header make 50, plus the samples.
  u32(50 + data_bytes);
  f.write("WAVEfmt ", 8);
  // The format body is the basic 16 bytes plus the 2-byte extension length written as 0 below.
  u32(18);
  u16(3);  // IEEE float
  u16(channels);
  u32(rate);
  u32(rate * channels * 4);
  u16(static_cast<uint16_t>(channels * 4));
  u16(32);
  u16(0);  // no format extension
  f.write("fact", 4);
  u32(4);
  u32(frames);
  f.write("data", 4);
  u32(data_bytes);
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint16_t c = 0; c < channels; ++c) f.write(reinterpret_cast<const char*>(&x[c][i]), 4);
  }
}

// Reads back a 32-bit float WAV (any chunk layout); empty on a format it does not expect.
Channels read_wav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return {};
  uint16_t format = 0, channels = 0, bits = 0;
  size_t pos = 12;
  // Each chunk starts with a 4-byte name and a 4-byte size, so fewer than 8 remaining bytes end
  // the walk.
  while (pos + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, &bytes[pos + 4], 4);
    const char* body = &bytes[pos + 8];
    if (std::memcmp(&bytes[pos], "fmt ", 4) == 0) {
      std::memcpy(&format, body, 2);
      std::memcpy(&channels, body + 2, 2);
      std::memcpy(&bits, body + 14, 2);
      if (format == 0xFFFE && size >= 26) std::memcpy(&format, body + 24, 2);  // extensible: the sub-format
    } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      // A data chunk that comes before any fmt chunk also ends here, because the format is then
      // still 0.
      if (format != 3 || bits != 32 || channels == 0) return {};
      // The declared size may exceed the bytes present, so the smaller of the two counts, and the
      // division drops an incomplete last frame.
      const size_t frames = std::min<size_t>(size, bytes.size() - pos - 8) / (4u * channels);
      Channels x(channels, std::vector<float>(frames));
      for (size_t i = 0; i < frames; ++i) {
        for (size_t c = 0; c < channels; ++c) std::memcpy(&x[c][i], body + (i * channels + c) * 4, 4);
      }
      return x;
    }
    // Chunks are padded to an even length and the pad byte is not part of size: a size of 5
    // advances by 8 + 5 + 1 = 14.
    pos += 8 + size + (size & 1);
  }
  return {};
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/veq_plugin_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int run_command(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  // Gives the command's exit status, or -1 if the shell did not exit normally, so comparing with 0
  // catches both kinds of failure.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(PluginTools, SoxLadspaEffectGivesTheHostsOutput) {
  if (!have_tool("sox")) GTEST_SKIP() << "sox not installed (bash scripts/setup)";
  if (kSanitized) GTEST_SKIP() << "a sanitizer-built plugin loads only into a sanitizer-built host";
  const uint32_t rate = 48000;
  TempDir dir;
  for (uint32_t channels : {1u, 2u}) {
    const Channels x = make_signal(channels, rate, rate, 40 + channels);
    write_wav(dir.path() + "/in.wav", x, rate);
    const char* label = channels == 1 ? VEQ_LADSPA_LABEL_MONO : VEQ_LADSPA_LABEL_STEREO;
    // LADSPA_PATH makes sox search the build's directory, and the label picks the plugin within
    // the library. The output is forced to 32-bit float because read_wav returns nothing for other
    // formats.
    const std::string cmd = std::string("LADSPA_PATH='") + VEQ_PLUGIN_BUNDLE_DIR + "' sox '" + dir.path() +
                            "/in.wav' -e floating-point -b 32 '" + dir.path() + "/out.wav' ladspa libveq_plugin.so " +
                            label + " 2>&1";
    ASSERT_EQ(run_command(cmd), 0) << cmd;
    const Channels y = read_wav(dir.path() + "/out.wav");
    ASSERT_EQ(y.size(), channels);
    auto host = open_host(Api::Ladspa);
    // sox chooses its own buffer sizes, so comparing with a single call relies on the output not
    // depending on them.
    const Output expected = run_fresh(*host, x, rate, {rate});
    ASSERT_EQ(y[0].size(), x[0].size());
    // sox hands samples between effects as integers, taking a float's 24 bits: the plugin's output
    // comes back on the 2^-24 grid.
    for (uint32_t c = 0; c < channels; ++c) {
      for (size_t i = 0; i < y[c].size(); ++i) {
        ASSERT_NEAR(y[c][i], expected.audio[c][i], 0x1p-24) << "channel " << c << " sample " << i;
      }
    }
  }
}

TEST(PluginTools, Lv2applyGivesTheHostsOutput) {
  if (!have_tool("lv2apply")) GTEST_SKIP() << "lv2apply not installed (lilv-utils, bash scripts/setup)";
  if (kSanitized) GTEST_SKIP() << "a sanitizer-built plugin loads only into a sanitizer-built host";
  const uint32_t rate = 48000;
  TempDir dir;
  for (uint32_t channels : {1u, 2u}) {
    const Channels x = make_signal(channels, rate / 2, rate, 50 + channels);
    write_wav(dir.path() + "/in.wav", x, rate);
    // LV2_PATH lists directories that contain bundles, so the bundle's parent is passed and not
    // the bundle itself.
    const std::string bundle_parent = std::string(VEQ_PLUGIN_BUNDLE_DIR) + "/..";
    const std::string cmd = "LV2_PATH='" + bundle_parent + "' lv2apply -c level 0.75 -i '" + dir.path() +
                            "/in.wav' -o '" + dir.path() + "/out.wav' " +
                            (channels == 1 ? VEQ_LV2_URI_MONO : VEQ_LV2_URI_STEREO) + " 2>&1";
    ASSERT_EQ(run_command(cmd), 0) << cmd;
    const Channels y = read_wav(dir.path() + "/out.wav");
    ASSERT_EQ(y.size(), channels);
    auto host = open_host(Api::Lv2);
    Controls level;
    // A level other than the default of 1 shows that the control value gets through. 0.75 is exact
    // in binary, so the text on the command line and this constant mean the same float.
    level.level = 0.75f;
    const Output expected = run_fresh(*host, x, rate, {rate / 2}, level);
    // The samples stay floating point on this route, so they must match bit for bit, where the sox
    // test has to allow a tolerance.
    for (uint32_t c = 0; c < channels; ++c) EXPECT_EQ(first_difference(y[c], expected.audio[c]), -1) << "channel " << c;
  }
}

}  // namespace
