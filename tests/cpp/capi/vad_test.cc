/*
 * Tests the veq_vad C functions through their return codes, out values and allocation behaviour. A
 * VAD is created from a model and a context from the VAD; audio goes in through the VAD, while the
 * probability, speech flag, delay and parameters are reached through the context. Processing needs
 * a successful initialize first, whereas a context can be created and queried before that. The
 * small helpers create contexts, push blocks and read results back, so the tests mostly differ in
 * the order of these calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "capi/handles.h"
#include "capi/veq.h"
#include "capi_test_support.h"
#include "../common/alloc_counter.h"

namespace {

using namespace capi_testing;

// Returns the new context in its owning pointer. The check is an EXPECT because ASSERT macros only
// work in functions returning void, so after a failed create the test carries on with whatever c
// holds.
VadContextPtr context(const VeqVad* v) {
  VeqVadContext* c = nullptr;
  EXPECT_EQ(veq_vad_context_create(&c, v), 0u);
  return VadContextPtr(c);
}

// Feeds `input` in blocks of `block` samples; every call must answer `code`.
void feed(VeqVad* v, const std::vector<float>& input, size_t block, uint32_t code = 0) {
  // Only whole blocks are sent: 1000 samples in blocks of 256 make three calls and leave the last
  // 232 out. A block of 0 would never advance the loop. A failed ASSERT leaves feed alone, not the
  // test that called it.
  for (size_t at = 0; at + block <= input.size(); at += block) {
    ASSERT_EQ(veq_vad_process(v, input.data() + at, block), code) << at;
  }
}

struct Published {
  float probability;
  bool speech;
};

// The two values come from separate calls, so they belong together only if no block is processed
// in between.
Published published(const VeqVadContext* c) {
  Published p{};
  EXPECT_EQ(veq_vad_context_get_raw_vad_probability(c, &p.probability), 0u);
  EXPECT_EQ(veq_vad_context_is_speech_detected(c, &p.speech), 0u);
  return p;
}

TEST(CApiVad, CreateRefusalsAndNullPointers) {
  for (const char* name : {"enh_dfn.veqmodel", "enh_pass_plain.veqmodel", "analysis_pass.veqmodel"}) {
    ModelPtr m = open_model(name);
    VeqVad* v = nullptr;
    EXPECT_EQ(veq_vad_create(&v, m.get(), nullptr), VEQ_MODEL_TYPE_UNSUPPORTED) << name;
    // v is a raw pointer with no owner here, so a refused create must leave it null.
    EXPECT_EQ(v, nullptr);
  }
  ModelPtr m = open_model("vad_dfn.veqmodel");
  VadPtr v = make_vad(m.get());
  // The VAD is deliberately not initialized: a null audio pointer must be reported as such even in
  // this state, where valid audio would give VEQ_NOT_INITIALIZED.
  VadContextPtr ctx = context(v.get());
  VeqVad* vout = nullptr;
  VeqVadContext* cout_ = nullptr;
  float f = 0.0f, audio[160] = {};
  size_t z = 0;
  bool b = false;
  const uint32_t codes[] = {
      veq_vad_create(nullptr, m.get(), nullptr),
      veq_vad_create(&vout, nullptr, nullptr),
      veq_vad_initialize(nullptr, 16000, 160, false),
      veq_vad_process(nullptr, audio, 160),
      veq_vad_process(v.get(), nullptr, 160),
      veq_vad_terminate_session(nullptr),
      veq_vad_context_create(nullptr, v.get()),
      veq_vad_context_create(&cout_, nullptr),
      veq_vad_context_get_parameter(nullptr, 0, &f),
      veq_vad_context_get_parameter(ctx.get(), 0, nullptr),
      veq_vad_context_set_parameter(nullptr, 0, 0.0f),
      veq_vad_context_get_raw_vad_probability(nullptr, &f),
      veq_vad_context_get_raw_vad_probability(ctx.get(), nullptr),
      veq_vad_context_is_speech_detected(nullptr, &b),
      veq_vad_context_is_speech_detected(ctx.get(), nullptr),
      veq_vad_context_get_prediction_delay(nullptr, &z),
      veq_vad_context_get_prediction_delay(ctx.get(), nullptr),
      veq_vad_context_reset(nullptr),
  };
  // The calls ran in list order while the array was filled, so the printed index counts from 0:
  // call 4 is process with null audio.
  for (size_t i = 0; i < std::size(codes); ++i) EXPECT_EQ(codes[i], VEQ_NULL_POINTER) << "call " << i;
  EXPECT_EQ(vout, nullptr);
  EXPECT_EQ(cout_, nullptr);
  // Destroying null has no code to check; the test only has to survive it.
  veq_vad_destroy(nullptr);
  veq_vad_context_destroy(nullptr);
}

TEST(CApiVad, InitializeAndLengthRules) {
  ModelPtr m = open_model("vad_dfn.veqmodel");
  VadPtr v = make_vad(m.get());
  std::vector<float> audio = noise(1024, 0.5f, 3);
  const std::vector<float> copy = audio;
  EXPECT_EQ(veq_vad_process(v.get(), audio.data(), 160), VEQ_NOT_INITIALIZED);
  ASSERT_EQ(veq_vad_initialize(v.get(), 16000, 160, false), 0u);
  // A refused initialize also drops the earlier good configuration, which is why the next process
  // call finds the VAD uninitialized.
  EXPECT_EQ(veq_vad_initialize(v.get(), 7999, 160, false), VEQ_AUDIO_CONFIG_UNSUPPORTED);
  EXPECT_EQ(veq_vad_process(v.get(), audio.data(), 160), VEQ_NOT_INITIALIZED);

  // With variable blocks, 512 is an upper limit: 513 is refused, while 100 and even 0 samples are
  // accepted.
  ASSERT_EQ(veq_vad_initialize(v.get(), 16000, 512, true), 0u);
  EXPECT_EQ(veq_vad_process(v.get(), audio.data(), 513), VEQ_AUDIO_CONFIG_MISMATCH);
  EXPECT_EQ(veq_vad_process(v.get(), audio.data(), 100), 0u);
  EXPECT_EQ(veq_vad_process(v.get(), audio.data(), 0), 0u);
  // With fixed blocks the length must match exactly, so one sample fewer is already a mismatch.
  ASSERT_EQ(veq_vad_initialize(v.get(), 48000, 480, false), 0u);
  EXPECT_EQ(veq_vad_process(v.get(), audio.data(), 479), VEQ_AUDIO_CONFIG_MISMATCH);
  EXPECT_EQ(veq_vad_process(v.get(), audio.data(), 480), 0u);
  EXPECT_EQ(audio, copy);  // never written, also not on failure
}

// The expected delays fit a hop of 10 ms plus a buffering share. For fixed blocks that share is
// the hop minus the greatest common divisor of block and hop: at 48000 the hop is 480, and 480 -
// 32 = 448 for blocks of 512. It is 0 when the block equals the hop. For variable blocks it is the
// hop minus one, 79 at 8000.
TEST(CApiVad, PredictionDelay) {
  struct Case {
    uint32_t rate;
    size_t block;
    bool variable;
    size_t delay;
  } cases[] = {{16000, 160, false, 160}, {48000, 512, false, 448 + 480}, {44100, 441, false, 441},
               {8000, 100, true, 79 + 80}};
  ModelPtr m = open_model("vad_dfn.veqmodel");
  for (const auto& c : cases) {
    VadPtr v = make_vad(m.get());
    VadContextPtr ctx = context(v.get());
    size_t d = 0;
    ASSERT_EQ(veq_vad_context_get_prediction_delay(ctx.get(), &d), 0u);
    EXPECT_EQ(d, 160u);  // the model's own rate before initialize
    ASSERT_EQ(veq_vad_initialize(v.get(), c.rate, c.block, c.variable), 0u);
    // The context was created before initialize and must still report the new delay.
    ASSERT_EQ(veq_vad_context_get_prediction_delay(ctx.get(), &d), 0u);
    EXPECT_EQ(d, c.delay) << c.rate;
  }
}

TEST(CApiVad, ContextParameters) {
  ModelPtr m = open_model("vad_dfn.veqmodel");
  VadPtr v = make_vad(m.get());
  VadContextPtr ctx = context(v.get());
  float value = 0.0f;
  ASSERT_EQ(veq_vad_context_get_parameter(ctx.get(), VEQ_VAD_PARAMETER_SENSITIVITY, &value), 0u);
  EXPECT_FLOAT_EQ(value, 0.6f);  // from the model
  // 300 hops of 160 samples at 16000 Hz, which is 3 seconds. The limit itself is accepted and the
  // next larger float is refused.
  const float max_hold = 300.0f * 160.0f / 16000.0f;
  struct Case {
    uint32_t parameter;
    float value;
    uint32_t code;
  } cases[] = {
      {VEQ_VAD_PARAMETER_SENSITIVITY, 1.0f, 0},   {VEQ_VAD_PARAMETER_SENSITIVITY, 1.01f, 2},
      {VEQ_VAD_PARAMETER_SENSITIVITY, 0.0f, 0},   {VEQ_VAD_PARAMETER_SENSITIVITY, -0.01f, 2},
      {VEQ_VAD_PARAMETER_SPEECH_HOLD_DURATION, max_hold, 0},
      {VEQ_VAD_PARAMETER_SPEECH_HOLD_DURATION, std::nextafter(max_hold, 10.0f), 2},
      {VEQ_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, 0.5f, 0}, {VEQ_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, NAN, 2},
  };
  // Rows share one context, so a refused value must leave the one set before: after 1.01 the
  // sensitivity is still 1. The NAN row compares against before too, as NAN never equals itself.
  for (const auto& c : cases) {
    float before = 0.0f, after = 0.0f;
    ASSERT_EQ(veq_vad_context_get_parameter(ctx.get(), c.parameter, &before), 0u);
    EXPECT_EQ(veq_vad_context_set_parameter(ctx.get(), c.parameter, c.value), c.code) << c.parameter << " " << c.value;
    ASSERT_EQ(veq_vad_context_get_parameter(ctx.get(), c.parameter, &after), 0u);
    EXPECT_EQ(after, c.code == 0 ? c.value : before);
  }
  EXPECT_EQ(veq_vad_context_get_parameter(ctx.get(), 3, &value), VEQ_PARAMETER_OUT_OF_RANGE);
}

// The network's probabilities reach the context at every rate; the decision follows the
// sensitivity, and a reset clears what was published at once.
TEST(CApiVad, DecisionsFlow) {
  ModelPtr m = open_model("vad_dfn.veqmodel");
  for (const uint32_t rate : {16000u, 44100u, 48000u, 8000u}) {
    SCOPED_TRACE(rate);
    VadPtr v = make_vad(m.get());
    VadContextPtr ctx = context(v.get());
    ASSERT_EQ(veq_vad_initialize(v.get(), rate, 256, false), 0u);
    ASSERT_EQ(veq_vad_context_set_parameter(ctx.get(), VEQ_VAD_PARAMETER_SENSITIVITY, 0.0f), 0u);
    const std::vector<float> input = noise(rate / 2, 0.3f, rate);
    feed(v.get(), input, 256);
    Published p = published(ctx.get());
    EXPECT_GT(p.probability, 0.0f);
    EXPECT_LT(p.probability, 1.0f);
    EXPECT_TRUE(p.speech);  // every hop beats a threshold of 0

    ASSERT_EQ(veq_vad_context_reset(ctx.get()), 0u);
    p = published(ctx.get());
    EXPECT_EQ(p.probability, 0.0f);
    EXPECT_FALSE(p.speech);

    ASSERT_EQ(veq_vad_context_set_parameter(ctx.get(), VEQ_VAD_PARAMETER_SENSITIVITY, 1.0f), 0u);
    feed(v.get(), input, 256);
    p = published(ctx.get());
    EXPECT_GT(p.probability, 0.0f);
    EXPECT_FALSE(p.speech);  // nothing beats a threshold of 1
    // This count sits in the VAD's core, so it stays above zero although the context was reset and
    // now reports no speech.
    EXPECT_EQ(v->core->speech_samples() > 0, true);
  }
}

TEST(CApiVad, TerminatedSessionPublishesNothing) {
  ModelPtr m = open_model("vad_dfn.veqmodel");
  VadPtr v = make_vad(m.get());
  VadContextPtr ctx = context(v.get());
  ASSERT_EQ(veq_vad_initialize(v.get(), 16000, 160, false), 0u);
  const std::vector<float> input = noise(160, 0.3f, 9);
  feed(v.get(), input, 160);
  ASSERT_EQ(veq_vad_terminate_session(v.get()), 0u);
  // Termination may take effect later, so process is polled until it refuses. Blocks accepted
  // meanwhile can still publish, so the reset has to come after the wait; the 20 refused calls
  // must then leave the cleared values alone.
  ASSERT_TRUE(wait_until([&] { return veq_vad_process(v.get(), input.data(), 160) == VEQ_PROCESSING_NOT_ALLOWED; }));
  ASSERT_EQ(veq_vad_context_reset(ctx.get()), 0u);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(veq_vad_process(v.get(), input.data(), 160), VEQ_PROCESSING_NOT_ALLOWED);
  const Published p = published(ctx.get());
  EXPECT_EQ(p.probability, 0.0f);
  EXPECT_FALSE(p.speech);
}

TEST(CApiVad, ModelMayGoFirstAndContextsOutliveTheVad) {
  ModelPtr m = open_model("vad_dfn.veqmodel");
  VadPtr v = make_vad(m.get());
  // The model handle goes before the VAD is even initialized, so the VAD must not depend on it.
  m.reset();
  VadContextPtr ctx = context(v.get());
  ASSERT_EQ(veq_vad_initialize(v.get(), 16000, 320, false), 0u);
  ASSERT_EQ(veq_vad_context_set_parameter(ctx.get(), VEQ_VAD_PARAMETER_SENSITIVITY, 0.0f), 0u);
  feed(v.get(), noise(16000, 0.3f, 4), 320);
  const Published last = published(ctx.get());
  EXPECT_TRUE(last.speech);
  v.reset();
  const Published after = published(ctx.get());
  EXPECT_EQ(after.probability, last.probability);
  EXPECT_EQ(after.speech, last.speech);
  EXPECT_EQ(veq_vad_context_set_parameter(ctx.get(), VEQ_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, 0.1f), 0u);
  size_t d = 0;
  EXPECT_EQ(veq_vad_context_get_prediction_delay(ctx.get(), &d), 0u);
  // Still answered without the VAD: 320 is two whole hops of 160, so no buffering share is added.
  EXPECT_EQ(d, 160u);
  EXPECT_EQ(veq_vad_context_reset(ctx.get()), 0u);
  EXPECT_FALSE(published(ctx.get()).speech);
}

TEST(CApiVad, ProcessAllocatesNothing) {
  if (!veq_testing::kCountingAllocations) GTEST_SKIP() << "sanitizer build";
  setenv("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip", 1);  // metrics collected, nothing sent
  ModelPtr m = open_model("vad_dfn.veqmodel");
  const VeqOtelConfig metrics{true, nullptr, 0};
  // The cast gives both list elements the same type, without which the loop's list could not be
  // deduced. metrics is declared outside the loop and so outlives each VAD using it.
  for (const VeqOtelConfig* otel : {static_cast<const VeqOtelConfig*>(nullptr), &metrics}) {
    VadPtr v = make_vad(m.get(), otel);
    VadContextPtr ctx = context(v.get());
    ASSERT_EQ(veq_vad_initialize(v.get(), 44100, 512, true), 0u);
    const std::vector<float> block = noise(512, 0.3f, 4);
    // Ten uncounted calls come first, so one-time work on the first blocks is not held against the
    // steady path.
    for (int i = 0; i < 10; ++i) veq_vad_process(v.get(), block.data(), block.size());
    const long n = veq_testing::count_blocking_calls([&] {
      for (int i = 0; i < 20; ++i) {
        if (i == 10) veq_vad_context_reset(ctx.get());
        // Lengths run from 300 to 319, 6190 samples in all or about 14 hops of 441, so some of the
        // 20 calls complete a hop and others do not. The context reset halfway is counted as well.
        veq_vad_process(v.get(), block.data(), 300 + i);
      }
    });
    EXPECT_EQ(n, 0) << (otel ? "metrics" : "");
  }
  unsetenv("OTEL_EXPORTER_OTLP_COMPRESSION");
}

}  // namespace
