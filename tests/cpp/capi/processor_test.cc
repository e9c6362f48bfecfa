/*
 * Drives the C API of an audio processor from model file to processed samples and checks return
 * codes, reported delays and output against the input shifted by the delay. A test opens a fixture
 * model, creates a processor and perhaps contexts on it, initializes a rate and block size, then
 * pushes blocks that are overwritten in place. The helpers at the top copy those blocks, collect
 * the results and compare them exactly or bit for bit. Processing needs a successful initialize
 * first, while parameters may be set earlier. Some tests reach through the handle's core to see
 * counters and whether the network runs. Environment variables and resource limits are
 * process-wide, so they are kept to a scope or a child process.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "capi/handles.h"
#include "capi/veq.h"
#include "capi/veq_analyzer.h"
#include "capi_test_support.h"
#include "processor/audio_limits.h"
#include "telemetry/runtime.h"
#include "../common/alloc_counter.h"
#include "../common/small_stack.h"

namespace {

using namespace capi_testing;

// Holds what came out of a sequence of calls: the processed blocks joined end to end, and one
// return code per call, so a failing code can be traced to its block.
struct Stream {
  std::vector<float> output;
  std::vector<uint32_t> codes;
};

// Feeds `input` in the given block lengths and collects what comes back.
Stream run(VeqProcessor* p, const std::vector<float>& input, const std::vector<size_t>& lengths) {
  Stream s;
  size_t at = 0;
  for (const size_t n : lengths) {
    // Processing overwrites the block, so a copy is handed over and the input stays intact for the
    // comparison. The lengths must not add up to more than the input holds, or the iterators run
    // past its end.
    std::vector<float> block(input.begin() + at, input.begin() + at + n);
    s.codes.push_back(veq_processor_process(p, block.data(), block.size()));
    // Appended whatever the return code was, which keeps output index i in step with input index i
    // after a refused block too.
    s.output.insert(s.output.end(), block.begin(), block.end());
    at += n;
  }
  return s;
}

// Reads the delay through a short-lived context, because the getter takes a context and not the
// processor. The value is in samples and changes with the configured rate and block size, so tests
// that compare audio call this after initialize. EXPECT is used because ASSERT cannot return from
// a function with a value.
size_t audio_delay(const VeqProcessor* p) {
  VeqProcessorContext* c = nullptr;
  EXPECT_EQ(veq_processor_context_create(&c, p), 0u);
  size_t d = 0;
  EXPECT_EQ(veq_processor_context_get_audio_delay(c, &d), 0u);
  veq_processor_context_destroy(c);
  return d;
}

// Wraps the raw handle at once, so the caller owns the context and it is destroyed with the
// returned pointer.
ProcessorContextPtr context(const VeqProcessor* p) {
  VeqProcessorContext* c = nullptr;
  EXPECT_EQ(veq_processor_context_create(&c, p), 0u);
  return ProcessorContextPtr(c);
}

// output[i] == input[i - delay] exactly, with zeros before the delay.
void expect_delayed(const std::vector<float>& input, const std::vector<float>& output, size_t delay, size_t from = 0) {
  size_t bad = 0;
  for (size_t i = from; i < output.size(); ++i) {
    // With a delay of 160, outputs 0 to 159 must be zero and output 160 must equal input 0.
    const float want = i < delay ? 0.0f : input[i - delay];
    // The counter goes up for mismatches alone, because && stops at equal samples. The first three
    // are printed and the rest just counted, so a broken stream does not flood the log. This
    // comparison takes -0.0 and 0.0 as equal and fails on NaN; expect_delayed_bits is the stricter
    // one.
    if (output[i] != want && bad++ < 3) ADD_FAILURE() << "sample " << i << ": " << output[i] << " != " << want;
  }
  EXPECT_EQ(bad, 0u);
}

// The same float down to the bit: NaN payloads and the sign of zero included.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The sample as the pipeline takes it in: non-finite as 0, beyond the input bound at the bound.
float as_taken(float x) {
  // Must come before the bound check: an infinity is also larger than the bound and would
  // otherwise come out as the bound instead of 0.
  if (!std::isfinite(x)) return 0.0f;
  // copysign keeps the direction of an oversized sample, so minus twice the bound becomes minus
  // the bound. A negative zero is not above the bound and passes through with its sign.
  return std::fabs(x) > processor::kMaxInputMagnitude ? std::copysign(processor::kMaxInputMagnitude, x) : x;
}

// output[i] is input[i - delay] as taken in (above), bit for bit for i in [from, to), with +0.0
// where that reaches back before `start` (the stream's start or its last reset).
void expect_delayed_bits(const std::vector<float>& input, const std::vector<float>& output, size_t delay, size_t from,
                         size_t to, size_t start = 0) {
  size_t bad = 0;
  // The range is half open, and the output must hold at least `to` samples.
  for (size_t i = from; i < to; ++i) {
    // With start 24000 and a delay of 160, outputs 24000 to 24159 must be +0.0 and output 24160
    // must be input 24000. Nothing from before a reset may leak into the samples after it.
    const float want = i < start + delay ? 0.0f : as_taken(input[i - delay]);
    if (!same_bits(output[i], want) && bad++ < 3) {
      ADD_FAILURE() << "sample " << i << ": " << output[i] << " != " << want;
    }
  }
  EXPECT_EQ(bad, 0u) << "of " << to - from;
}

// Noise with signed zeros sprinkled in, one NaN, one infinity and two absurd magnitudes: the
// samples plain arithmetic or the input bound would change.
std::vector<float> awkward_input(size_t n, uint32_t seed, size_t nan_at) {
  // The last special sample sits at nan_at + 123, so n must be larger than that. For the samples
  // to reach the output as well, the delay has to fit in what remains after them.
  std::vector<float> v = noise(n, 0.3f, seed);
  // Written before the special values, so a position that falls on a multiple of 97 still ends up
  // with its NaN, infinity or large magnitude.
  for (size_t i = 0; i < n; i += 97) v[i] = -0.0f;
  v[nan_at] = std::numeric_limits<float>::quiet_NaN();
  v[nan_at + 40] = -std::numeric_limits<float>::infinity();
  v[nan_at + 81] = 1e30f;
  // Finite and just twice the bound, and negative, so this sample checks the clamp and its sign
  // apart from the extreme 1e30.
  v[nan_at + 123] = -processor::kMaxInputMagnitude * 2.0f;
  return v;
}

// Creating this context changes the processor: its network then keeps running in bypass and at
// level 0, and its speech is counted. The effect outlasts the context, so a test that needs the
// network off must not call this on that processor.
EnergyContextPtr energy_context(VeqProcessor* p) {
  VeqEnergyVadContext* raw = nullptr;
  EXPECT_EQ(veq_energy_vad_context_create(&raw, p), 0u);
  return EnergyContextPtr(raw);
}

// Sets or clears the routing switch of the smart mixer for the processors created meanwhile.
class RoutingOff {
 public:
  // The object has to be alive while the processor is created. With off false the environment is
  // left as it is, which lets a table of cases declare one unconditionally.
  explicit RoutingOff(bool off) : off_(off) {
    if (off_) setenv("VEQ_DISABLE_SMART_MIXER_ROUTING", "1", 1);
  }
  ~RoutingOff() {
    // Removes the variable instead of restoring an earlier value, so two active objects must not
    // overlap: the first to go would end the effect for both.
    if (off_) unsetenv("VEQ_DISABLE_SMART_MIXER_ROUTING");
  }

 private:
  // Remembered so that the destructor undoes the setting just when this object made it.
  bool off_;
};

// The first four models must be refused and the last two accepted. A refusal must also leave the
// caller's output pointer as it was, not set it to null.
TEST(CApiProcessor, CreateRefusesOtherKindsAndNetworks) {
  struct Case {
    const char* model;
    uint32_t code;
  } cases[] = {
      {"vad_dfn.veqmodel", VEQ_MODEL_TYPE_UNSUPPORTED},        {"analysis_pass.veqmodel", VEQ_MODEL_TYPE_UNSUPPORTED},
      {"tse_pass.veqmodel", VEQ_MODEL_TYPE_UNSUPPORTED},       {"enh_with_vad_net.veqmodel", VEQ_MODEL_TYPE_UNSUPPORTED},
      {"enh_dfn.veqmodel", VEQ_SUCCESS},                       {"fixed_rate.veqmodel", VEQ_SUCCESS},
  };
  for (const auto& c : cases) {
    ModelPtr m = open_model(c.model);
    // A recognisable non-null value that is not dereferenced. Starting from null would hide a
    // failing create that writes null to the output.
    VeqProcessor* sentinel = reinterpret_cast<VeqProcessor*>(uintptr_t{0x10});
    VeqProcessor* p = sentinel;
    EXPECT_EQ(veq_processor_create(&p, m.get(), nullptr), c.code) << c.model;
    if (c.code == VEQ_SUCCESS) {
      EXPECT_NE(p, sentinel);
      // A successful create hands ownership to the caller, and this test holds the raw pointer, so
      // it must destroy it itself.
      veq_processor_destroy(p);
    } else {
      EXPECT_EQ(p, sentinel) << c.model;
    }
  }
}

// Looks through the threads of this process in the Linux /proc tree and compares their names. The
// wanted name goes through os_thread_name first, since the kernel stores at most 15 characters of
// a thread name.
bool telemetry_thread_running() {
  const std::string_view want = telemetry::os_thread_name(telemetry::kTelemetryThreadName);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // getline drops the newline that ends the comm file. If the file cannot be read, for instance
    // because the thread has just ended, the entry is skipped.
    if (std::getline(comm, name) && name == want) return true;
  }
  return false;
}

// A refused model opens no telemetry session, so nothing starts the telemetry thread for it; the
// accepted model at the end shows that the thread is seen. In a fresh process, where no other
// test has started the thread.
TEST(CApiProcessorDeathTest, RefusedModelsStartNoTelemetryThread) {
  // In this style gtest starts the test binary again for the child instead of continuing from a
  // plain fork, which gives the fresh process the check depends on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code names the step that failed: 2 for the processor, 3 for the analyzer pair, 4 for
  // a thread seen after the refusals, 5 for no thread after an accepted model. _Exit ends the
  // child at once, without running destructors or exit handlers.
  EXPECT_EXIT(
      {
        for (const char* name : {"analysis_pass.veqmodel", "vad_dfn.veqmodel", "tse_pass.veqmodel"}) {
          ModelPtr m = open_model(name);
          VeqProcessor* p = nullptr;
          if (veq_processor_create(&p, m.get(), nullptr) != VEQ_MODEL_TYPE_UNSUPPORTED) std::_Exit(2);
          VeqCollector* c = nullptr;
          VeqAnalyzer* a = nullptr;
          if (veq_analyzer_pair_create(&c, &a, m.get()) != VEQ_MODEL_TYPE_UNSUPPORTED) std::_Exit(3);
        }
        if (telemetry_thread_running()) std::_Exit(4);
        ModelPtr m = open_model("enh_dfn.veqmodel");
        ProcessorPtr p = make_processor(m.get());
        std::_Exit(telemetry_thread_running() ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

// A model that is fine but whose arenas cannot be reserved (an address-space limit) is reported as
// the internal failure it is, never as a model type this build does not support.
TEST(CApiProcessorDeathTest, ArenaThatCannotBeReservedIsNotAnUnsupportedModel) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves its shadow memory against the same limit";
#else
  // The address-space limit is set in the child alone. Lowered in the test process itself, it
  // would make allocations in later tests fail.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The model is opened before the limit is set, since loading it needs memory too. The first
  // field of statm is the program's size in pages, so 50000 pages of 4096 bytes would give a limit
  // of 204800000 bytes, exactly what is already mapped. Exit codes 10 and 11 mean that this
  // preparation failed.
  EXPECT_EXIT(
      {
        ModelPtr m = open_model("enh_dfn.veqmodel");
        long pages = 0;
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) std::_Exit(10);
        std::fclose(statm);
        // No room for any new mapping: the arenas' block cannot be had.
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        rlimit rl;
        rl.rlim_cur = rl.rlim_max = limit;
        if (setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(11);
        VeqProcessor* p = nullptr;
        const uint32_t code = veq_processor_create(&p, m.get(), nullptr);
        std::_Exit(code == VEQ_INTERNAL ? 0 : static_cast<int>(code));
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

// The processor here is not initialized on purpose of the order under check: a null audio buffer
// must give VEQ_NULL_POINTER and not VEQ_NOT_INITIALIZED.
TEST(CApiProcessor, NullPointersComeFirst) {
  ModelPtr m = open_model("enh_pass_plain.veqmodel");
  ProcessorPtr p = make_processor(m.get());
  ProcessorContextPtr ctx = context(p.get());
  VeqProcessor* pout = nullptr;
  VeqProcessorContext* cout_ = nullptr;
  VeqEnergyVadContext* eout = nullptr;
  float f = 0.0f, audio[160] = {};
  size_t z = 0;
  bool b = false;
  // The failure message counts from 0 in this list, so call 4 is processing with a null buffer.
  // Keep one argument at fault per entry, or a failure no longer tells which check is absent.
  const uint32_t codes[] = {
      veq_processor_create(nullptr, m.get(), nullptr),
      veq_processor_create(&pout, nullptr, nullptr),
      veq_processor_initialize(nullptr, 16000, 160, false),
      veq_processor_process(nullptr, audio, 160),
      veq_processor_process(p.get(), nullptr, 160),
      veq_processor_terminate_session(nullptr),
      veq_processor_context_create(nullptr, p.get()),
      veq_processor_context_create(&cout_, nullptr),
      veq_processor_context_get_audio_delay(nullptr, &z),
      veq_processor_context_get_audio_delay(ctx.get(), nullptr),
      veq_processor_context_get_parameter(nullptr, 1, &f),
      veq_processor_context_get_parameter(ctx.get(), 1, nullptr),
      veq_processor_context_set_parameter(nullptr, 1, 0.5f),
      veq_processor_context_reset(nullptr),
      veq_energy_vad_context_create(nullptr, p.get()),
      veq_energy_vad_context_create(&eout, nullptr),
      veq_energy_vad_context_get_parameter(nullptr, 0, &f),
      veq_energy_vad_context_set_parameter(nullptr, 0, 0.0f),
      veq_energy_vad_context_is_speech_detected(nullptr, &b),
      veq_energy_vad_context_get_prediction_delay(nullptr, &z),
      veq_energy_vad_context_reset(nullptr),
  };
  for (size_t i = 0; i < std::size(codes); ++i) EXPECT_EQ(codes[i], VEQ_NULL_POINTER) << "call " << i;
  // A null check comes before the parameter range check.
  EXPECT_EQ(veq_processor_context_set_parameter(nullptr, 1, NAN), VEQ_NULL_POINTER);
  // The refused creates must not have written a handle. These are raw pointers, so a handle stored
  // here would also leak.
  EXPECT_EQ(pout, nullptr);
  EXPECT_EQ(cout_, nullptr);
  EXPECT_EQ(eout, nullptr);
  // Destroying null must be a harmless no-op, as with free; there is no code to check, so
  // returning is the result.
  veq_processor_destroy(nullptr);
  veq_processor_context_destroy(nullptr);
  veq_energy_vad_context_destroy(nullptr);
}

// Rates from 8000 to 192000 are accepted with both ends included, and a block size of 0 is
// refused. One processor goes through the whole table, so the order of rows matters: the refused
// 192001 follows an accepted 192000, and processing must then report VEQ_NOT_INITIALIZED. A failed
// initialize therefore ends the earlier configuration.
TEST(CApiProcessor, InitializeRangesAndNotInitialized) {
  ModelPtr m = open_model("enh_pass_plain.veqmodel");
  ProcessorPtr p = make_processor(m.get());
  std::vector<float> block(160, 0.25f);
  EXPECT_EQ(veq_processor_process(p.get(), block.data(), block.size()), VEQ_NOT_INITIALIZED);
  EXPECT_EQ(block[0], 0.25f);  // untouched
  struct Case {
    uint32_t rate;
    size_t block;
    uint32_t code;
  } cases[] = {
      {7999, 160, VEQ_AUDIO_CONFIG_UNSUPPORTED}, {8000, 80, VEQ_SUCCESS},
      {192000, 1920, VEQ_SUCCESS},               {192001, 1920, VEQ_AUDIO_CONFIG_UNSUPPORTED},
      {0, 160, VEQ_AUDIO_CONFIG_UNSUPPORTED},    {16000, 0, VEQ_AUDIO_CONFIG_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(veq_processor_initialize(p.get(), c.rate, c.block, false), c.code) << c.rate << "/" << c.block;
    // An empty vector may return a null data pointer, which would bring up the null check instead
    // of the missing initialization, so at least one element is allocated.
    std::vector<float> b(c.block == 0 ? 1 : c.block, 0.25f);
    const uint32_t want = c.code == VEQ_SUCCESS ? VEQ_SUCCESS : VEQ_NOT_INITIALIZED;
    EXPECT_EQ(veq_processor_process(p.get(), b.data(), c.block), want) << c.rate << "/" << c.block;
  }
}

// Blocks longer than a minute at the configured rate are refused before anything is sized for
// them; the longest allowed block works.
TEST(CApiProcessor, BlockSizeLimit) {
  // The limit is 60 times the rate: 2880000 at 48000, 480000 at 8000 and 11520000 at 192000. The
  // rows sit on the limit, one above it, and far beyond it.
  ModelPtr enh = open_model("enh_pass_plain.veqmodel");
  ModelPtr vad_model = open_model("vad_dfn.veqmodel");
  ProcessorPtr p = make_processor(enh.get());
  VadPtr v = make_vad(vad_model.get());
  // SIZE_MAX and the powers of two would need huge buffers or wrap around in size calculations, so
  // they must be turned down before such arithmetic matters.
  struct Case {
    uint32_t rate;
    size_t block;
    bool variable;
    uint32_t code;
  } cases[] = {
      {48000, 2880000, true, VEQ_SUCCESS},
      {48000, 2880001, true, VEQ_AUDIO_CONFIG_UNSUPPORTED},
      {48000, size_t{1} << 31, false, VEQ_AUDIO_CONFIG_UNSUPPORTED},
      {48000, size_t{1} << 30, true, VEQ_AUDIO_CONFIG_UNSUPPORTED},
      {8000, 480000, true, VEQ_SUCCESS},
      {8000, 480001, false, VEQ_AUDIO_CONFIG_UNSUPPORTED},
      {192000, 11520001, false, VEQ_AUDIO_CONFIG_UNSUPPORTED},
      {16000, SIZE_MAX, false, VEQ_AUDIO_CONFIG_UNSUPPORTED},
  };
  std::vector<float> block(4800, 0.25f);  // success rows are variable: any shorter block goes
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.block) + (c.variable ? " variable" : ""));
    const uint32_t want = c.code == VEQ_SUCCESS ? VEQ_SUCCESS : VEQ_NOT_INITIALIZED;
    // The accepted rows have far more than 4800 samples as their maximum, so 4800 are sent, which
    // variable block mode permits. The refused rows are larger still and send the same 4800.
    const size_t n = std::min(c.block, block.size());
    EXPECT_EQ(veq_processor_initialize(p.get(), c.rate, c.block, c.variable), c.code);
    EXPECT_EQ(veq_processor_process(p.get(), block.data(), n), want);
    // The VAD handle must apply the same limit as the processor, with the same codes before and
    // after.
    EXPECT_EQ(veq_vad_initialize(v.get(), c.rate, c.block, c.variable), c.code);
    EXPECT_EQ(veq_vad_process(v.get(), block.data(), n), want);
  }
}

// Before initialize the delay does not depend on the requested rate; afterwards it counts samples
// at that rate. 160 samples at 16000 are 10 ms, hence 480 at 48000, and 320 become 882 at 44100.
// Blocks that do not fit the 480-sample step cost extra: 512 and 480 share the divisor 32, so 480
// - 32 = 448 is added, giving 928. With variable blocks the divisor drops to 1, giving 479 + 480 =
// 959.
TEST(CApiProcessor, ReportedDelay) {
  struct Case {
    const char* model;
    uint32_t rate;
    size_t block;
    bool variable;
    size_t before, after;
  } cases[] = {
      {"enh_pass_plain.veqmodel", 16000, 160, false, 160, 160},
      {"enh_pass_plain.veqmodel", 48000, 480, false, 160, 480},
      {"enh_pass_plain.veqmodel", 48000, 512, false, 160, 928},
      {"enh_pass_plain.veqmodel", 48000, 512, true, 160, 479 + 480},
      {"enh_pass_lookahead.veqmodel", 16000, 160, false, 480, 480},
      {"enh_dfn.veqmodel", 44100, 441, false, 320, 882},
      {"fixed_rate.veqmodel", 44100, 441, false, 480, 441},
  };
  for (const auto& c : cases) {
    ModelPtr m = open_model(c.model);
    ProcessorPtr p = make_processor(m.get());
    EXPECT_EQ(audio_delay(p.get()), c.before) << c.model;
    ASSERT_EQ(veq_processor_initialize(p.get(), c.rate, c.block, c.variable), 0u);
    EXPECT_EQ(audio_delay(p.get()), c.after) << c.model << " " << c.rate << "/" << c.block;
  }
}

// Bypass, level 0 and an ended session all hand back the input delayed by the reported delay,
// at any rate and block size.
TEST(CApiProcessor, BypassAndLevelZeroAreTheDelayedInput) {
  // The rates and sizes mix blocks of 10 ms with ones that are not, and fixed with variable
  // lengths, so resampling and regrouping must both leave the dry path untouched. The ended
  // session is checked in TerminatedSessionPassesAudioThrough.
  struct Case {
    const char* model;
    uint32_t rate;
    size_t block;
    bool variable;
  } cases[] = {
      {"enh_dfn.veqmodel", 16000, 160, false},  {"enh_dfn.veqmodel", 48000, 512, false},
      {"enh_dfn.veqmodel", 44100, 1024, true},  {"enh_dfn.veqmodel", 8000, 100, false},
      {"fixed_rate.veqmodel", 48000, 480, false}, {"enh_pass_lookahead.veqmodel", 22050, 256, true},
  };
  for (const auto& c : cases) {
    for (const bool use_bypass : {true, false}) {
      SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.rate) + "/" + std::to_string(c.block) +
                   (c.variable ? " variable" : "") + (use_bypass ? " bypass" : " level 0"));
      ModelPtr m = open_model(c.model);
      ProcessorPtr p = make_processor(m.get());
      ProcessorContextPtr ctx = context(p.get());
      // The parameter is set before initialize, so the test also relies on initialize keeping it.
      if (use_bypass) {
        ASSERT_EQ(veq_processor_context_set_parameter(ctx.get(), VEQ_PROCESSOR_PARAMETER_BYPASS, 1.0f), 0u);
      } else {
        ASSERT_EQ(veq_processor_context_set_parameter(ctx.get(), VEQ_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 0.0f), 0u);
      }
      ASSERT_EQ(veq_processor_initialize(p.get(), c.rate, c.block, c.variable), 0u);
      // Half a second of input at the configured rate.
      const std::vector<float> input = noise(c.rate / 2, 0.5f, 7);
      const Stream s = run(p.get(), input, block_lengths(input.size(), c.block, c.variable, 3));
      for (const uint32_t code : s.codes) ASSERT_EQ(code, 0u);
      expect_delayed(input, s.output, audio_delay(p.get()));
    }
  }
}

// Whenever no share of the network's output is asked for (bypass, or an effective level of 0),
// the output is the delayed input bit for bit, also while an energy-VAD context keeps the network
// running and whatever mixer the model has: signed zeros keep their sign; only a non-finite
// sample leaves as 0 and an absurd magnitude at the input bound.
TEST(CApiProcessor, EffectiveLevelZeroIsTheDelayedInputBitForBit) {
  // Rows differ in the mixer the model brings, in whether bypass or level 0 asks for the dry
  // signal, and in whether the network runs. Bypass rows keep a level above 0, so bypass alone has
  // to bring the effective level down.
  struct Case {
    const char* name;
    const char* model;
    uint32_t rate;
    size_t block;
    bool variable;
    bool energy;    // an energy-VAD context keeps the network running
    bool bypass;
    float level;
    bool routing_off;
  } cases[] = {
      {"plain mixing, bypass", "enh_pass_plain.veqmodel", 16000, 160, false, true, true, 1.0f, false},
      {"plain mixing, level 0", "enh_pass_plain.veqmodel", 16000, 160, false, true, false, 0.0f, false},
      {"smart mixer, level 1, bypass", "enh_dfn_gate_open.veqmodel", 16000, 160, false, true, true, 1.0f, true},
      {"smart mixer, level 0.5, bypass", "enh_dfn_gate_open.veqmodel", 48000, 512, false, true, true, 0.5f, true},
      {"smart mixer with routing, bypass", "enh_dfn_gate_open.veqmodel", 16000, 320, false, true, true, 1.0f, false},
      {"smart mixer, gate closed, bypass", "enh_dfn.veqmodel", 16000, 160, false, true, true, 1.0f, true},
      {"smart mixer, level 0", "enh_dfn_gate_open.veqmodel", 16000, 160, false, true, false, 0.0f, true},
      {"lookahead, variable blocks", "enh_pass_lookahead.veqmodel", 22050, 256, true, true, true, 1.0f, false},
      {"fixed-rate kind", "fixed_rate.veqmodel", 48000, 480, false, true, true, 1.0f, false},
      {"smart mixer, variable blocks", "enh_dfn_gate_open.veqmodel", 44100, 1024, true, true, true, 1.0f, true},
      {"network off, bypass", "enh_dfn.veqmodel", 16000, 160, false, false, true, 1.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelPtr m = open_model(c.model);
    // Declared before the processor because the switch counts at creation. It is also destroyed
    // after it, at the end of the iteration, so the next row starts without the variable.
    const RoutingOff routing(c.routing_off);
    ProcessorPtr p = make_processor(m.get());
    ProcessorContextPtr ctx = context(p.get());
    EnergyContextPtr energy;
    if (c.energy) energy = energy_context(p.get());
    ASSERT_EQ(veq_processor_context_set_parameter(ctx.get(), VEQ_PROCESSOR_PARAMETER_BYPASS, c.bypass ? 1.0f : 0.0f),
              0u);
    ASSERT_EQ(veq_processor_context_set_parameter(ctx.get(), VEQ_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, c.level), 0u);
    ASSERT_EQ(veq_processor_initialize(p.get(), c.rate, c.block, c.variable), 0u);
    // The special samples start in the middle: at 16000 Hz there are 8000 samples with the NaN at
    // 4000 and the last special one at 4123. That leaves room for them to come out after the
    // delay.
    const std::vector<float> input = awkward_input(c.rate / 2, 7, c.rate / 4);
    const Stream s = run(p.get(), input, block_lengths(input.size(), c.block, c.variable, 3));
    for (const uint32_t code : s.codes) ASSERT_EQ(code, 0u);
    // Guards the meaning of the row: without it, a network that had stopped would make the
    // comparison below pass for the wrong reason.
    EXPECT_EQ(p->core->model_active(), c.energy);
    expect_delayed_bits(input, s.output, audio_delay(p.get()), 0, s.output.size());
  }
}

// Bypass toggled mid-stream with the network kept running by an energy-VAD context: every
// bypassed stretch, also across a reset, is the delayed input bit for bit, while the energy VAD
// and the smart mixer's speech gate decide exactly as in a twin that never bypasses.
TEST(CApiProcessor, BypassToggleAndResetKeepTheVadsRunning) {
  ModelPtr m = open_model("enh_dfn_gate_open.veqmodel");
  const RoutingOff routing(true);
  // 200 blocks of 160 samples are two seconds at 16000 Hz. Bypass is on for calls 0 to 49 and 100
  // to 199, and the reset at call 150 falls inside the second bypassed stretch.
  constexpr size_t kBlock = 160, kCalls = 200, kResetAt = 150;
  std::vector<float> input = tones(kBlock * kCalls, 16000);
  for (size_t i = 0; i < input.size(); ++i) {
    // Every second run of 4000 samples is scaled down by a factor of 1000, or 60 dB: samples 4000
    // to 7999, 12000 to 15999 and so on.
    if ((i / 4000) % 2 == 1) input[i] *= 0.001f;  // quiet stretches for the detectors to notice
    if (i % 89 == 0) input[i] = -0.0f;
  }
  // Placed in call 180, which is bypassed and comes after the reset, so the NaN must leave as 0
  // there while both runs take it into their detectors alike.
  input[kBlock * 180 + 17] = std::numeric_limits<float>::quiet_NaN();
  auto bypassed_at = [](size_t call) { return call < 50 || call >= 100; };

  // One processor with its contexts and its record. Speech and gate get one entry per call, so the
  // two runs can be compared call by call.
  struct Run {
    ProcessorPtr p;
    ProcessorContextPtr ctx;
    EnergyContextPtr energy;
    std::vector<float> output;
    std::vector<bool> speech;
    std::vector<float> gate;
  };
  auto start = [&]() {
    Run r;
    r.p = make_processor(m.get());
    r.ctx = context(r.p.get());
    r.energy = energy_context(r.p.get());
    EXPECT_EQ(veq_processor_initialize(r.p.get(), 16000, kBlock, false), 0u);
    return r;
  };
  auto step = [&](Run& r, size_t call) {
    // The reset comes before the block is sent, so block 150 is the first of the new stream. That
    // is why the check below passes sample 24000 as the start.
    if (call == kResetAt) {
      EXPECT_EQ(veq_processor_context_reset(r.ctx.get()), 0u);
    }
    std::vector<float> b(input.begin() + call * kBlock, input.begin() + (call + 1) * kBlock);
    EXPECT_EQ(veq_processor_process(r.p.get(), b.data(), b.size()), 0u);
    r.output.insert(r.output.end(), b.begin(), b.end());
    bool speech = false;
    EXPECT_EQ(veq_energy_vad_context_is_speech_detected(r.energy.get(), &speech), 0u);
    r.speech.push_back(speech);
    // Dereferences the mixer, which exists for models that bring one; the ASSERT after the two
    // runs are created has to stay ahead of the first step.
    r.gate.push_back(r.p->core->pipeline().smooth_mixer()->gain());
  };
  Run toggled = start(), twin = start();
  ASSERT_NE(toggled.p->core->pipeline().smooth_mixer(), nullptr);
  for (size_t call = 0; call < kCalls; ++call) {
    // Set before the block, so the change applies from the first sample of that call. The twin
    // keeps the default, which is bypass off, and otherwise gets the same calls.
    veq_processor_context_set_parameter(toggled.ctx.get(), VEQ_PROCESSOR_PARAMETER_BYPASS,
                                        bypassed_at(call) ? 1.0f : 0.0f);
    step(toggled, call);
    step(twin, call);
  }
  const size_t delay = audio_delay(toggled.p.get());
  expect_delayed_bits(input, toggled.output, delay, 0, 50 * kBlock);
  // The first samples after the switch back reach into input that was sent while the network's
  // output was in use. They match only if the dry signal is kept delayed during that time as well.
  expect_delayed_bits(input, toggled.output, delay, 100 * kBlock, kResetAt * kBlock);
  expect_delayed_bits(input, toggled.output, delay, kResetAt * kBlock, kCalls * kBlock, kResetAt * kBlock);
  EXPECT_NE(toggled.output[75 * kBlock], input[75 * kBlock - delay]);  // the network's output in between
  // Exact equality, with no tolerance: bypass and reset must not shift a decision by even one
  // call.
  EXPECT_EQ(toggled.speech, twin.speech);
  EXPECT_EQ(toggled.gate, twin.gate);
  // Both detectors moved: the comparison is not between two idle states.
  EXPECT_NE(std::count(twin.speech.begin(), twin.speech.end(), true), 0);
  EXPECT_NE(std::count(twin.speech.begin(), twin.speech.end(), false), 0);
  EXPECT_GT(*std::max_element(twin.gate.begin(), twin.gate.end()), 0.5f);
}

// With the network running the output differs from the delayed input but stays finite; a reset
// between calls makes the processor answer like a fresh one.
TEST(CApiProcessor, NetworkRunsEndToEndAndResetEqualsFresh) {
  struct Case {
    uint32_t rate;
    size_t block;
    bool variable;
  } cases[] = {{16000, 160, false}, {48000, 512, false}, {44100, 441, true}, {8000, 256, true}};
  ModelPtr m = open_model("enh_dfn.veqmodel");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.block) + (c.variable ? " variable" : ""));
    // The same input and block lengths serve both processors, so the outputs can be compared as
    // whole vectors.
    const std::vector<float> input = noise(c.rate / 2, 0.3f, 11);
    const std::vector<size_t> lengths = block_lengths(input.size(), c.block, c.variable, 5);

    ProcessorPtr fresh = make_processor(m.get());
    ASSERT_EQ(veq_processor_initialize(fresh.get(), c.rate, c.block, c.variable), 0u);
    const Stream a = run(fresh.get(), input, lengths);
    for (const uint32_t code : a.codes) ASSERT_EQ(code, 0u);
    // Counts samples that are not simply the delayed input. Requiring more than half rules out a
    // processor that quietly passes the dry signal.
    size_t differs = 0;
    const size_t delay = audio_delay(fresh.get());
    for (size_t i = 0; i < a.output.size(); ++i) {
      ASSERT_TRUE(std::isfinite(a.output[i])) << i;
      if (i >= delay && a.output[i] != input[i - delay]) ++differs;
    }
    EXPECT_GT(differs, a.output.size() / 2);
    EXPECT_TRUE(fresh->core->model_active());

    ProcessorPtr reused = make_processor(m.get());
    ASSERT_EQ(veq_processor_initialize(reused.get(), c.rate, c.block, c.variable), 0u);
    // Different and louder noise of another length fills the filters, buffers and network state
    // first. Whatever the reset left behind would then show up in the output that follows.
    const std::vector<float> other = noise(c.rate / 3, 0.8f, 99);
    run(reused.get(), other, block_lengths(other.size(), c.block, c.variable, 8));
    ProcessorContextPtr ctx = context(reused.get());
    ASSERT_EQ(veq_processor_context_reset(ctx.get()), 0u);
    const Stream b = run(reused.get(), input, lengths);
    // Compares floats exactly, so even a small remainder of earlier state fails the test.
    EXPECT_EQ(a.output, b.output);
  }
}

// A passthrough network with plain mixing reconstructs in-band input: the wet path lines up with
// the dry path at the reported delay.
TEST(CApiProcessor, WetPathIsAlignedWithTheReportedDelay) {
  ModelPtr m = open_model("enh_pass_plain.veqmodel");
  for (const uint32_t rate : {16000u, 44100u, 8000u}) {
    ProcessorPtr p = make_processor(m.get());
    // 512 is no multiple of 160 or 441, so at 16000 and 44100 Hz the blocks do not line up with 10
    // ms steps and the regrouping delay is part of what must match.
    ASSERT_EQ(veq_processor_initialize(p.get(), rate, 512, false), 0u);
    const std::vector<float> input = tones(rate / 4, rate);
    const Stream s = run(p.get(), input, block_lengths(input.size(), 512, false, 0));
    const size_t delay = audio_delay(p.get());
    double worst = 0.0;
    for (size_t i = delay + 2048; i < s.output.size(); ++i) {
      worst = std::max(worst, static_cast<double>(std::fabs(s.output[i] - input[i - delay])));
    }
    EXPECT_LT(worst, 1e-4) << rate;
  }
}

// A fixed size accepts exactly that length, a variable one anything from 0 to the maximum. A
// refused block is overwritten with zeros, unlike a block sent before initialize, which is left
// alone.
TEST(CApiProcessor, LengthMismatchZeroesTheBuffer) {
  ModelPtr m = open_model("enh_dfn.veqmodel");
  ProcessorPtr fixed = make_processor(m.get());
  ASSERT_EQ(veq_processor_initialize(fixed.get(), 48000, 480, false), 0u);
  std::vector<float> wrong(479, 0.5f);
  EXPECT_EQ(veq_processor_process(fixed.get(), wrong.data(), wrong.size()), VEQ_AUDIO_CONFIG_MISMATCH);
  EXPECT_EQ(wrong, std::vector<float>(479, 0.0f));
  // The mismatch must not cost the processor its configuration: the next block of the right length
  // works without another initialize.
  std::vector<float> right(480, 0.5f);
  EXPECT_EQ(veq_processor_process(fixed.get(), right.data(), right.size()), 0u);

  ProcessorPtr variable = make_processor(m.get());
  ASSERT_EQ(veq_processor_initialize(variable.get(), 16000, 512, true), 0u);
  std::vector<float> long_block(513, 0.5f);
  EXPECT_EQ(veq_processor_process(variable.get(), long_block.data(), long_block.size()), VEQ_AUDIO_CONFIG_MISMATCH);
  EXPECT_EQ(long_block, std::vector<float>(513, 0.0f));
  // One element gives a non-null pointer, so the zero length is what gets tested. An empty block
  // counts as success.
  std::vector<float> empty(1);
  EXPECT_EQ(veq_processor_process(variable.get(), empty.data(), 0), 0u);
  std::vector<float> some(100, 0.5f);
  EXPECT_EQ(veq_processor_process(variable.get(), some.data(), some.size()), 0u);
}

TEST(CApiProcessor, ProcessorContextParameters) {
  ModelPtr dfn = open_model("enh_dfn.veqmodel");
  ModelPtr plain = open_model("enh_pass_plain.veqmodel");
  ProcessorPtr p = make_processor(dfn.get());
  ProcessorPtr q = make_processor(plain.get());
  ProcessorContextPtr ctx = context(p.get());
  // Starts outside the valid range, so a getter that reported success without writing would be
  // noticed.
  float v = -1.0f;
  ASSERT_EQ(veq_processor_context_get_parameter(ctx.get(), VEQ_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, &v), 0u);
  EXPECT_FLOAT_EQ(v, 0.9f);  // the model's default level
  ProcessorContextPtr qctx = context(q.get());
  ASSERT_EQ(veq_processor_context_get_parameter(qctx.get(), VEQ_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, &v), 0u);
  EXPECT_EQ(v, 1.0f);  // none in the model

  // NaN belongs in this list because it compares false with everything: a check written as "below
  // 0 or above 1" would let it through.
  for (const float bad : {1.5f, -0.1f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(veq_processor_context_set_parameter(ctx.get(), VEQ_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, bad),
              VEQ_PARAMETER_OUT_OF_RANGE);
    EXPECT_EQ(veq_processor_context_set_parameter(ctx.get(), VEQ_PROCESSOR_PARAMETER_BYPASS, bad),
              VEQ_PARAMETER_OUT_OF_RANGE);
  }
  // The refused values must have left both parameters as they were.
  ASSERT_EQ(veq_processor_context_get_parameter(ctx.get(), VEQ_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, &v), 0u);
  EXPECT_FLOAT_EQ(v, 0.9f);
  ASSERT_EQ(veq_processor_context_get_parameter(ctx.get(), VEQ_PROCESSOR_PARAMETER_BYPASS, &v), 0u);
  EXPECT_EQ(v, 0.0f);

  // 0.3 is within range but reads back as 1: bypass is kept as on or off, not as an amount.
  EXPECT_EQ(veq_processor_context_set_parameter(ctx.get(), VEQ_PROCESSOR_PARAMETER_BYPASS, 0.3f), 0u);
  ASSERT_EQ(veq_processor_context_get_parameter(ctx.get(), VEQ_PROCESSOR_PARAMETER_BYPASS, &v), 0u);
  EXPECT_EQ(v, 1.0f);
  ASSERT_EQ(veq_processor_context_get_parameter(ctx.get(), 42, &v), 0u);  // any other number is bypass
  EXPECT_EQ(v, 1.0f);
  // 0.25 has an exact float representation, so the value can be compared without tolerance.
  EXPECT_EQ(veq_processor_context_set_parameter(ctx.get(), VEQ_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 0.25f), 0u);
  ASSERT_EQ(veq_processor_context_get_parameter(ctx.get(), VEQ_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, &v), 0u);
  EXPECT_EQ(v, 0.25f);
}

TEST(CApiProcessor, EnergyVadContextParameters) {
  ModelPtr m = open_model("enh_dfn.veqmodel");
  ProcessorPtr p = make_processor(m.get());
  ASSERT_EQ(veq_processor_initialize(p.get(), 16000, 160, false), 0u);
  VeqEnergyVadContext* raw = nullptr;
  ASSERT_EQ(veq_energy_vad_context_create(&raw, p.get()), 0u);
  EnergyContextPtr ctx(raw);
  const float max_hold = 600.0f * 160.0f / 2.0f / 16000.0f;  // 300 hops of 10 ms
  // Accepted ranges include their ends: sensitivity 1 and 15 pass, while 0.5 and 15.01 do not. The
  // longest hold is 600 * 160 / 2 / 16000 = 3 seconds, and nextafter gives the closest float above
  // it, which must already be refused.
  struct Case {
    uint32_t parameter;
    float value;
    uint32_t code;
  } cases[] = {
      {VEQ_VAD_PARAMETER_SENSITIVITY, 0.5f, 2},   {VEQ_VAD_PARAMETER_SENSITIVITY, 15.0f, 0},
      {VEQ_VAD_PARAMETER_SENSITIVITY, 1.0f, 0},   {VEQ_VAD_PARAMETER_SENSITIVITY, 15.01f, 2},
      {VEQ_VAD_PARAMETER_SPEECH_HOLD_DURATION, max_hold, 0},
      {VEQ_VAD_PARAMETER_SPEECH_HOLD_DURATION, std::nextafter(max_hold, 10.0f), 2},
      {VEQ_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, 1.01f, 2}, {VEQ_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, 0.2f, 0},
      {VEQ_VAD_PARAMETER_SPEECH_HOLD_DURATION, NAN, 2},
  };
  for (const auto& c : cases) {
    // Read before the set, so that a refused value can be checked to have changed nothing. This
    // also covers the NaN row, where the earlier value is expected and no comparison with NaN
    // takes place.
    float before = 0.0f, after = 0.0f;
    ASSERT_EQ(veq_energy_vad_context_get_parameter(ctx.get(), c.parameter, &before), 0u);
    EXPECT_EQ(veq_energy_vad_context_set_parameter(ctx.get(), c.parameter, c.value), c.code)
        << c.parameter << " " << c.value;
    ASSERT_EQ(veq_energy_vad_context_get_parameter(ctx.get(), c.parameter, &after), 0u);
    EXPECT_EQ(after, c.code == 0 ? c.value : before);
  }
  float v = 0.0f;
  // An unknown number is refused here, whereas the processor context reads it as bypass.
  EXPECT_EQ(veq_energy_vad_context_get_parameter(ctx.get(), 3, &v), VEQ_PARAMETER_OUT_OF_RANGE);
  size_t delay = 0;
  ASSERT_EQ(veq_energy_vad_context_get_prediction_delay(ctx.get(), &delay), 0u);
  // The VAD's decision lags by the same number of samples as the audio, so a caller can line the
  // two up without a correction.
  EXPECT_EQ(delay, audio_delay(p.get()));
}

// An energy-VAD context keeps the network running in bypass; plain mixing at effective level 0
// still hands back the delayed input, and the detector hears a loud tone.
TEST(CApiProcessor, EnergyVadRunsInBypass) {
  ModelPtr m = open_model("enh_pass_plain.veqmodel");
  ProcessorPtr p = make_processor(m.get());
  ASSERT_EQ(veq_processor_initialize(p.get(), 16000, 160, false), 0u);
  ProcessorContextPtr ctx = context(p.get());
  ASSERT_EQ(veq_processor_context_set_parameter(ctx.get(), VEQ_PROCESSOR_PARAMETER_BYPASS, 1.0f), 0u);
  // Created after initialize here and before it in other tests; both orders must switch the
  // detector on.
  VeqEnergyVadContext* raw = nullptr;
  ASSERT_EQ(veq_energy_vad_context_create(&raw, p.get()), 0u);
  EnergyContextPtr energy(raw);

  std::vector<float> input(16000);
  // 0.05 radians per sample is a tone of about 127 Hz at 16000 Hz, for one second.
  for (size_t i = 0; i < input.size(); ++i) input[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  const Stream s = run(p.get(), input, block_lengths(input.size(), 160, false, 0));
  expect_delayed(input, s.output, audio_delay(p.get()));
  EXPECT_TRUE(p->core->model_active());
  bool speech = false;
  ASSERT_EQ(veq_energy_vad_context_is_speech_detected(energy.get(), &speech), 0u);
  EXPECT_TRUE(speech);
  // Clears the decision without a block in between, so a caller does not read speech left over
  // from before the reset.
  ASSERT_EQ(veq_energy_vad_context_reset(energy.get()), 0u);
  ASSERT_EQ(veq_energy_vad_context_is_speech_detected(energy.get(), &speech), 0u);
  EXPECT_FALSE(speech);  // at once, before the next block

  // The flag is never cleared: the network keeps running after the context is gone.
  energy.reset();
  std::vector<float> block(input.begin(), input.begin() + 160);
  ASSERT_EQ(veq_processor_process(p.get(), block.data(), block.size()), 0u);
  EXPECT_TRUE(p->core->model_active());
}

// Speech time belongs to handles with an active VAD: the energy VAD decides on every hop the
// network runs, but its speech counts only once a context has switched it on.
TEST(CApiProcessor, SpeechIsCountedOnlyWithAnActiveVad) {
  ModelPtr m = open_model("enh_pass_plain.veqmodel");
  std::vector<float> input(16000);
  for (size_t i = 0; i < input.size(); ++i) input[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  const std::vector<size_t> lengths = block_lengths(input.size(), 160, false, 0);
  // The first pass sends the tone without a context and adds one afterwards, the second has the
  // context from the start. Both must end within the same bounds.
  for (const bool with_context : {false, true}) {
    SCOPED_TRACE(with_context ? "energy-VAD context" : "no VAD");
    ProcessorPtr p = make_processor(m.get());
    ASSERT_EQ(veq_processor_initialize(p.get(), 16000, 160, false), 0u);
    EnergyContextPtr energy;
    if (with_context) energy = energy_context(p.get());
    run(p.get(), input, lengths);
    // The network's sample counter does not depend on the VAD, so it must cover the full input in
    // both passes.
    EXPECT_EQ(p->core->model_processed_samples(), input.size());
    if (!with_context) {
      EXPECT_EQ(p->core->speech_samples(), 0u);
      // The detector itself heard the tone; only the count is withheld.
      EXPECT_TRUE(p->core->pipeline().energy_vad()->decision().speech());
      // From here the same processor gets the tone a second time, now with the context.
      energy = energy_context(p.get());
      run(p.get(), input, lengths);
    }
    EXPECT_GT(p->core->speech_samples(), input.size() / 2);
    // In the first pass the network has seen 32000 samples by now, yet the count may not exceed
    // 16000: speech heard before the context existed must not be added later.
    EXPECT_LE(p->core->speech_samples(), input.size());
  }
}

TEST(CApiProcessor, TerminatedSessionPassesAudioThrough) {
  ModelPtr m = open_model("enh_dfn.veqmodel");
  ProcessorPtr p = make_processor(m.get());
  ASSERT_EQ(veq_processor_initialize(p.get(), 16000, 160, false), 0u);
  // Ten seconds are 1000 blocks. Waiting for the session to end uses up input, so the supply has
  // to outlast the wait and the 20 blocks after it.
  const std::vector<float> input = noise(16000 * 10, 0.3f, 5);
  size_t at = 0;
  std::vector<float> output;
  auto step = [&]() -> uint32_t {
    // Reports that the input has run out with a number the tests below do not expect, so the
    // failure shows as a wrong code instead of a read past the end.
    if (at + 160 > input.size()) return 999;
    std::vector<float> b(input.begin() + at, input.begin() + at + 160);
    const uint32_t code = veq_processor_process(p.get(), b.data(), b.size());
    output.insert(output.end(), b.begin(), b.end());
    at += 160;
    return code;
  };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(step(), 0u);
  ASSERT_EQ(veq_processor_terminate_session(p.get()), 0u);
  ASSERT_EQ(veq_processor_terminate_session(p.get()), 0u);  // a second call does nothing more
  // The end of the session does not have to show in the very next call, so blocks are sent until
  // the code changes. The audio keeps flowing meanwhile and is recorded too.
  ASSERT_TRUE(wait_until([&] { return step() == VEQ_PROCESSING_NOT_ALLOWED; }));
  // Taken after the first refused block, which step has already appended, so the 20 blocks from
  // here on were sent with the session ended.
  const size_t switched = output.size();
  const uint64_t processed = p->core->model_processed_samples();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(step(), VEQ_PROCESSING_NOT_ALLOWED);
  EXPECT_EQ(p->core->model_processed_samples(), processed);
  EXPECT_FALSE(p->core->model_active());
  const size_t delay = audio_delay(p.get());
  // The first outputs after the switch still stem from input sent before it, so the comparison
  // starts one delay later. With a delay of 320, the 3200 samples leave 2880 to compare against
  // the input from the switch onwards.
  std::vector<float> tail(output.begin() + switched + delay, output.end());
  std::vector<float> want(input.begin() + switched, input.begin() + static_cast<ptrdiff_t>(output.size() - delay));
  EXPECT_EQ(tail, want);
}

TEST(CApiProcessor, ModelMayGoFirstAndContextsOutliveTheProcessor) {
  ModelPtr m = open_model("enh_dfn.veqmodel");
  ProcessorPtr p = make_processor(m.get());
  ProcessorContextPtr ctx = context(p.get());
  VeqEnergyVadContext* raw = nullptr;
  ASSERT_EQ(veq_energy_vad_context_create(&raw, p.get()), 0u);
  EnergyContextPtr energy(raw);
  // Released before initialize and processing, so the processor must keep what it needs of the
  // model by itself.
  m.reset();

  ASSERT_EQ(veq_processor_initialize(p.get(), 48000, 480, false), 0u);
  const std::vector<float> input = noise(48000 / 2, 0.3f, 1);
  const Stream s = run(p.get(), input, block_lengths(input.size(), 480, false, 0));
  for (const uint32_t code : s.codes) ASSERT_EQ(code, 0u);
  // From here on the contexts are used without their processor, so the state they share must live
  // until the last of them is gone.
  p.reset();

  size_t delay = 0;
  EXPECT_EQ(veq_processor_context_get_audio_delay(ctx.get(), &delay), 0u);
  // 960 samples at 48000 Hz are 20 ms, the same time as the 320 and 882 expected in ReportedDelay.
  EXPECT_EQ(delay, 960u - 480u + 480u);  // lookahead 1 at 48 kHz
  EXPECT_EQ(veq_processor_context_set_parameter(ctx.get(), VEQ_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 0.5f), 0u);
  float v = 0.0f;
  EXPECT_EQ(veq_processor_context_get_parameter(ctx.get(), VEQ_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, &v), 0u);
  EXPECT_EQ(v, 0.5f);
  EXPECT_EQ(veq_processor_context_reset(ctx.get()), 0u);
  EXPECT_EQ(veq_energy_vad_context_set_parameter(energy.get(), VEQ_VAD_PARAMETER_SENSITIVITY, 7.0f), 0u);
  // Starts as true, so the check below passes only if the getter really writes false.
  bool speech = true;
  EXPECT_EQ(veq_energy_vad_context_reset(energy.get()), 0u);
  EXPECT_EQ(veq_energy_vad_context_is_speech_detected(energy.get(), &speech), 0u);
  EXPECT_FALSE(speech);
  EXPECT_EQ(veq_energy_vad_context_get_prediction_delay(energy.get(), &delay), 0u);
  EXPECT_EQ(delay, 960u);
}

TEST(CApiProcessor, ReinitialiseRescalesCounters) {
  ModelPtr m = open_model("enh_dfn.veqmodel");
  ProcessorPtr p = make_processor(m.get());
  ASSERT_EQ(veq_processor_initialize(p.get(), 16000, 160, false), 0u);
  // Ten blocks of 160 samples, a tenth of a second.
  const std::vector<float> input = noise(1600, 0.3f, 2);
  run(p.get(), input, block_lengths(input.size(), 160, false, 0));
  const uint64_t at16k = p->core->model_processed_samples();
  EXPECT_EQ(at16k, 1600u);
  // A new block size at the same rate must leave the counter alone.
  ASSERT_EQ(veq_processor_initialize(p.get(), 16000, 320, false), 0u);
  EXPECT_EQ(p->core->model_processed_samples(), at16k);
  // A failed initialize in between does not move the rate the counters are kept at.
  EXPECT_EQ(veq_processor_initialize(p.get(), 48000, 0, false), VEQ_AUDIO_CONFIG_UNSUPPORTED);
  // The counter stands for time at the current rate: 1600 samples at 16000 Hz are a tenth of a
  // second, which is 4800 at 48000 Hz.
  ASSERT_EQ(veq_processor_initialize(p.get(), 48000, 480, false), 0u);
  EXPECT_EQ(p->core->model_processed_samples(), 3 * at16k);
}

// The block step allocates nothing once warm, with the network running, in bypass, with an
// energy VAD, and with usage statistics collected.
TEST(CApiProcessor, ProcessAllocatesNothing) {
  if (!veq_testing::kCountingAllocations) GTEST_SKIP() << "sanitizer build";
  setenv("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip", 1);  // metrics collected, nothing sent
  ModelPtr m = open_model("enh_dfn.veqmodel");
  const VeqOtelConfig metrics{true, "alloc-test", 0};
  // A null otel pointer creates the processor without a metrics configuration. The rows combine
  // this with bypass, the energy VAD and variable blocks.
  struct Case {
    const VeqOtelConfig* otel;
    bool bypass, energy, variable;
  } cases[] = {{nullptr, false, false, false}, {&metrics, false, true, false}, {&metrics, true, false, true},
               {nullptr, true, true, true}};
  for (const auto& c : cases) {
    ProcessorPtr p = make_processor(m.get(), c.otel);
    ASSERT_EQ(veq_processor_initialize(p.get(), 44100, 512, c.variable), 0u);
    ProcessorContextPtr ctx = context(p.get());
    EnergyContextPtr energy;
    if (c.energy) {
      VeqEnergyVadContext* raw = nullptr;
      ASSERT_EQ(veq_energy_vad_context_create(&raw, p.get()), 0u);
      energy.reset(raw);
    }
    veq_processor_context_set_parameter(ctx.get(), VEQ_PROCESSOR_PARAMETER_BYPASS, c.bypass ? 1.0f : 0.0f);
    std::vector<float> block = noise(512, 0.3f, 4);
    // Warms up with the largest block size, so buffers that grow on first use have their full size
    // before the counting starts.
    for (int i = 0; i < 10; ++i) veq_processor_process(p.get(), block.data(), block.size());
    // The block vector is created outside the counted function, so its own allocation is not
    // included. The reset halfway is inside, which holds it to the same rule as processing.
    const long n = veq_testing::count_blocking_calls([&] {
      for (int i = 0; i < 20; ++i) {
        if (i == 10) veq_processor_context_reset(ctx.get());
        // Variable rows switch to 300 samples here, below the 512 of the warm-up, so a change of
        // length must not allocate either.
        veq_processor_process(p.get(), block.data(), c.variable ? 300 : block.size());
      }
    });
    EXPECT_EQ(n, 0) << (c.otel ? "metrics " : "") << (c.bypass ? "bypass " : "") << (c.energy ? "energy" : "");
  }
  unsetenv("OTEL_EXPORTER_OTLP_COMPRESSION");
}

// Audio callbacks often run on threads with small stacks: processing (network included) must fit
// one, or it would overflow there. The deepest use is printed for the record.
TEST(CApiProcessor, ProcessingFitsASmallStack) {
  struct Case {
    const char* model;
    bool vad;
  } cases[] = {{"enh_dfn.veqmodel", false}, {"vad_dfn.veqmodel", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    ModelPtr m = open_model(c.model);
    // One of the two handles is filled, depending on the model; the other stays empty.
    ProcessorPtr p;
    VadPtr v;
    if (c.vad) {
      v = make_vad(m.get());
      ASSERT_EQ(veq_vad_initialize(v.get(), 48000, 480, false), 0u);
    } else {
      p = make_processor(m.get());
      ASSERT_EQ(veq_processor_initialize(p.get(), 48000, 480, false), 0u);
    }
    std::vector<float> block = noise(480, 0.3f, 5);
    // Success is 0, so OR-ing keeps a trace of a failure in whichever call it happened. The value
    // is checked after the run, which keeps gtest's own stack use out of the measurement.
    uint32_t codes = 0;
    // Creation and initialize have already run on the test's own stack; this measures processing
    // alone. CreationFitsA128KiBStack covers the rest.
    const veq_testing::StackRun run = veq_testing::run_on_small_stack([&] {
      for (int i = 0; i < 20; ++i) {
        codes |= c.vad ? veq_vad_process(v.get(), block.data(), block.size())
                       : veq_processor_process(p.get(), block.data(), block.size());
      }
    });
    // Comes before the codes are looked at: had the function not run, they would still be 0 and
    // look like success.
    ASSERT_TRUE(run.ran);
    EXPECT_EQ(codes, 0u);
    std::printf("%s: deepest stack use %zu bytes of %zu\n", c.model, run.peak_bytes, veq_testing::kSmallStackBytes);
  }
}

// Processors are made on whatever thread the caller has, often one with a small stack: building
// a model's networks happens on the heap, so creating and initialising fits in 128 KiB.
TEST(CApiProcessor, CreationFitsA128KiBStack) {
  // Uses 131072 bytes, or the helper's small stack size if that is larger.
  const size_t bytes = std::max<size_t>(128 * 1024, veq_testing::kSmallStackBytes);
  const std::string shipped = std::string(VEQ_SOURCE_DIR) + "/models/";
  // Takes the two models from the source tree as well as two fixtures, since stack use while
  // building depends on the networks in the file.
  struct Case {
    std::string path;
    bool vad;
  } cases[] = {{shipped + "enhancement.veqmodel", false}, {shipped + "vad.veqmodel", true},
               {fixture("enh_dfn.veqmodel"), false}, {fixture("vad_dfn.veqmodel"), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    uint32_t codes = 0;
    const veq_testing::StackRun run = veq_testing::run_on_small_stack(
        [&] {
          // The handles live and die inside this function, so their destruction has to fit the
          // small stack as well. The inner handle goes out of scope before the model.
          VeqModel* m = nullptr;
          codes |= veq_model_create_from_file(&m, c.path.c_str());
          if (m == nullptr) return;
          ModelPtr model(m);
          if (c.vad) {
            VeqVad* v = nullptr;
            codes |= veq_vad_create(&v, model.get(), nullptr);
            VadPtr vad(v);
            // A failed create leaves its code in codes; the check avoids calling initialize with a
            // null handle on top of it.
            if (vad) codes |= veq_vad_initialize(vad.get(), 48000, 480, false);
          } else {
            VeqProcessor* p = nullptr;
            codes |= veq_processor_create(&p, model.get(), nullptr);
            ProcessorPtr processor(p);
            if (processor) codes |= veq_processor_initialize(processor.get(), 48000, 480, false);
          }
        },
        bytes);
    ASSERT_TRUE(run.ran);
    EXPECT_EQ(codes, 0u);
    std::printf("deepest stack use %zu bytes of %zu\n", run.peak_bytes, bytes);
  }
}

}  // namespace
