/*
 * Exercises the telemetry thread, the sessions that share it and the usage instruments within one
 * process, without a receiver. Opening a session starts the thread of its runtime or reuses the
 * running one, and ending it lowers that runtime's count of live sessions. Because the global
 * runtime and its count are shared by the tests, each test has to close its sessions; the fork
 * test expects to find none left. The Instruments tests leave the thread out: they write snapshots
 * into a triple buffer and collect them from the pipeline on the test thread.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "common/alloc_counter.h"
#include "telemetry/event_loop.h"
#include "telemetry/runtime.h"
#include "telemetry/session.h"
#include "telemetry/user_metrics.h"
#include "telemetry_test_util.h"

namespace {

using telemetry::OtelConfig;
using telemetry::OtelSnapshot;
using telemetry::TelemetryRuntime;
using telemetry::TelemetrySession;
using telemetry_testing::ScopedEnv;

// The switch is set after reading the environment, so it does not depend on the shell running the
// tests; the other fields still do.
OtelConfig config(bool enable) {
  OtelConfig c = OtelConfig::from_env();
  c.enable = enable;
  return c;
}

// Polls every 2 ms for state that another thread changes. The condition is tested before the
// deadline, so it is evaluated at least once even with a limit of zero.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(TelemetryRuntime, OneNamedThreadStartedByTheFirstSession) {
  auto s1 = TelemetrySession::create("m", config(false));
  ASSERT_TRUE(s1.ok());
  // The session above has already started the thread, so this returns the running loop.
  auto loop = TelemetryRuntime::global().start();
  ASSERT_TRUE(loop.ok());
  std::promise<std::string> name;
  // The name has to be read inside a posted task, because pthread_self in the test body would name
  // the test's thread. Capturing locals by reference works since the get below blocks until the
  // task has set the value.
  loop.value()->post([&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  EXPECT_EQ(name.get_future().get(), "veq-telemetry");
  auto s2 = TelemetrySession::create("m", config(false));
  ASSERT_TRUE(s2.ok());
  EXPECT_EQ(TelemetryRuntime::global().start().value(), loop.value());

  // Linux limits a thread name to 15 bytes plus the terminator. "veq-processing-" is exactly 15
  // bytes, so whatever follows it is cut off.
  EXPECT_EQ(telemetry::os_thread_name("veq-telemetry"), "veq-telemetry");
  EXPECT_EQ(telemetry::os_thread_name("veq-processing-thread-12"), "veq-processing-");
  EXPECT_EQ(telemetry::os_thread_name("veq-processing-\xc3\xa9"), "veq-processing-");  // never splits a character
}

// Shared by the tests with a replaced spawn function, so each resets it first. It is atomic
// because concurrent starts may reach the spawn function from several threads.
std::atomic<int> g_spawn_calls{0};

// Pthread functions return their error code and do not set errno. EAGAIN is what pthread_create
// reports when resources for another thread are lacking.
int failing_spawn(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
  ++g_spawn_calls;
  return EAGAIN;
}

int counting_spawn(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  ++g_spawn_calls;
  return pthread_create(t, a, f, arg);
}

TEST(TelemetryRuntime, FailedStartIsReportedAsCodeSevenAndNeverRetried) {
  g_spawn_calls = 0;
  // A runtime of its own keeps the lasting failure away from the global one, which the other tests
  // need.
  TelemetryRuntime rt(&failing_spawn);
  // The second round must fail like the first without another attempt, which is why the spawn
  // count below is 1 after two sessions.
  for (int i = 0; i < 2; ++i) {
    auto s = TelemetrySession::create("m", config(true), rt);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), 7);
    EXPECT_STREQ(s.error().message(), "Could not spawn telemetry thread");
  }
  EXPECT_EQ(g_spawn_calls.load(), 1);
  // A failed creation must not leave itself counted, or a later session would never be the last
  // one.
  EXPECT_EQ(rt.active_sessions.load(), 0u);
  EXPECT_STREQ(telemetry::debug_name(telemetry::TelemetryError::ThreadSpawnFailed), "ThreadSpawnFailed");
}

TEST(TelemetryRuntime, ConcurrentFirstStartsMakeOneThread) {
  g_spawn_calls = 0;
  // Its thread lives on, like the process-wide one.
  static TelemetryRuntime* rt = new TelemetryRuntime(&counting_spawn);
  std::vector<std::thread> threads;
  std::vector<telemetry::EventLoop*> loops(4, nullptr);
  for (size_t i = 0; i < loops.size(); ++i) {
    // Each thread writes its own slot of a vector sized beforehand, so no lock is needed. The
    // index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] { loops[i] = rt->start().value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_spawn_calls.load(), 1);
  for (auto* l : loops) EXPECT_EQ(l, loops[0]);
  // Needed next to the loop above, since four null pointers would also be equal to each other.
  EXPECT_NE(loops[0], nullptr);
}

TEST(TelemetrySession, EndClearsProcessingOnceAndWaitsAsTheLastSession) {
  ScopedEnv env;
  telemetry_testing::clear_exporter_env(env);
  TelemetryRuntime& rt = TelemetryRuntime::global();
  // The counts below are relative to this value, so a session open elsewhere in the process does
  // not upset them.
  const uint64_t before = rt.active_sessions.load();
  auto a = TelemetrySession::create("model-a", config(false));
  auto b = TelemetrySession::create("model-b", std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE((*b)->has_metrics());  // from the environment, where metrics are off
  EXPECT_EQ((*a)->sdk_version(), "0.25.1");
  EXPECT_EQ((*a)->model_id(), "model-a");
  EXPECT_EQ(rt.active_sessions.load(), before + 2);
  EXPECT_TRUE((*a)->processing_allowed());

  (*a)->signal_end();  // not the last live session: returns without waiting
  // As this end does not wait, the flag is cleared a little later and has to be polled.
  EXPECT_TRUE(eventually([&] { return !(*a)->processing_allowed(); }));
  EXPECT_TRUE((*b)->processing_allowed());
  (*a)->signal_end();
  // Session a was ended twice but is counted down once: before + 2 becomes before + 1, not before.
  EXPECT_EQ(rt.active_sessions.load(), before + 1);

  // With no other session open, the end returns only after the task has finished.
  if (before == 0) {
    (*b)->signal_end();
    // No polling here: the end of the last session returns after the flag has been cleared.
    EXPECT_FALSE((*b)->processing_allowed());
    std::lock_guard<std::mutex> lock(rt.pending.mutex);
    EXPECT_EQ(rt.pending.count, 0u);
  }
  b.value().reset();  // destroying after the end signals nothing more
  a.value().reset();
  // If other sessions were open at the start, b was not ended above, and its destruction is what
  // lowers the count.
  EXPECT_EQ(rt.active_sessions.load(), before);
}

// A forked child has none of the parent's threads. Ending a session opened before the fork, and
// opening and ending one of its own (its last live one, which waits for the final export), must not
// wait for the telemetry thread that stayed in the parent.
TEST(TelemetrySession, ForkedChildEndsSessionsWithoutTheParentsThread) {
  // Opened before the fork so that the telemetry thread already runs in the parent and the child
  // inherits a session that relies on it.
  auto inherited = TelemetrySession::create("m", config(false));
  ASSERT_TRUE(inherited.ok());
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    alarm(20);  // a hang ends the child by SIGALRM
    (*inherited)->signal_end();
    // The child reports through its exit code because a gtest failure recorded there would not
    // reach the parent: 3 means processing was still allowed, 2 that its own session could not be
    // opened. _exit skips exit handlers and static destructors copied from the parent.
    if ((*inherited)->processing_allowed()) _exit(3);
    inherited.value().reset();
    auto own = TelemetrySession::create("m", config(false));
    if (!own.ok()) _exit(2);
    // Destroying the session without an explicit end must end it too, including the wait of a last
    // session.
    own.value().reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  inherited.value().reset();  // the parent's own thread is untouched
  // The child's changes happened in its own copy of memory, so this count reflects the parent's
  // sessions alone.
  EXPECT_EQ(TelemetryRuntime::global().active_sessions.load(), 0u);
}

TEST(TelemetrySession, PublishIsAllocationFreeAndIgnoredWithoutMetrics) {
  ScopedEnv env;
  telemetry_testing::clear_exporter_env(env);
  env.set("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip");  // no exporter, so no network
  // With metrics enabled the session reports having them even though compression rules out an
  // exporter, so publishing takes the full path without anything being sent.
  for (bool enable : {true, false}) {
    auto s = TelemetrySession::create("m", config(enable));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->has_metrics(), enable);
    telemetry::TelemetryStats stats;
    stats.started = telemetry::Clock::now();
    stats.processed_ms = 10;
    stats.metrics = OtelSnapshot{};
    stats.metrics->calls = 1;
    stats.metrics->sample_rate = 48000;
    stats.metrics->frame_size = 480;
    // The stats are filled in beforehand, so the count covers publish alone. Repeating it 100
    // times includes calls that find an earlier snapshot not yet taken.
    const long allocs = veq_testing::count_blocking_calls([&] {
      for (int i = 0; i < 100; ++i) (*s)->publish(stats);
    });
    EXPECT_EQ(allocs, 0);
    (*s)->signal_end();
    EXPECT_TRUE(eventually([&] { return !(*s)->processing_allowed(); }));
  }
}

TEST(TelemetrySession, RealtimeBudget) {
  // The budget is the length of the frame in time: 480 / 48000 s and 441 / 44100 s are both 10 ms,
  // or 10,000,000 ns.
  EXPECT_EQ(telemetry::realtime_budget_ns(480, 48000), 10000000u);
  EXPECT_EQ(telemetry::realtime_budget_ns(441, 44100), 10000000u);
  EXPECT_EQ(telemetry::realtime_budget_ns(UINT64_MAX, 1), UINT64_MAX);  // saturates instead of wrapping
}

// The instruments, fed through a snapshot buffer and collected without an exporter.
class Instruments : public ::testing::Test {
 protected:
  // Splits a new buffer, keeps the writer and moves the reader into the pipeline. The last
  // argument is null as there is no exporter. Calling it again replaces both ends, which the table
  // test below relies on.
  void SetUp() override {
    auto pair = telemetry::TripleBuffer<OtelSnapshot>::create(OtelSnapshot{});
    ASSERT_TRUE(pair.ok());
    writer_.emplace(std::move(pair.value().writer));
    pipeline_ = std::make_unique<telemetry::UserMetricsPipeline>(
        std::move(pair.value().reader), telemetry::MetricAttributes{"s", "0.25.1-c", "m"}, nullptr);
  }
  // Merges with a snapshot that has not been collected yet, so several calls between two
  // collections end up in one interval.
  void publish(const OtelSnapshot& s) { writer_->publish_merged(s, telemetry::merge_snapshots); }

  // Optional because there is no writer until SetUp has created the buffer.
  std::optional<telemetry::TripleWriter<OtelSnapshot>> writer_;
  std::unique_ptr<telemetry::UserMetricsPipeline> pipeline_;
};

// One processing call of 160 samples at 16 kHz, which is 10 ms. With a single call the sum and the
// maximum of the durations are the same number.
OtelSnapshot call(uint64_t duration_ns, uint64_t in_clip, double signal, double noise) {
  OtelSnapshot s;
  s.calls = 1;
  s.duration_sum_ns = duration_ns;
  s.duration_max_ns = duration_ns;
  s.input_clipping = in_clip;
  s.output_clipping = 1;
  s.non_finite_hops = 1;
  s.signal_power = signal;
  s.noise_power = noise;
  s.sample_rate = 16000;
  s.frame_size = 160;
  s.output_delay = 320;
  s.enhancement_level = 0.25f;
  s.processed_ms = 10;
  s.speech_ms = 4;
  s.vad_created = true;
  return s;
}

TEST_F(Instruments, ValuesFromTheTakenSnapshot) {
  // Before the first publish the batch exists but is empty; a null batch is what collecting
  // returns after shutdown.
  EXPECT_TRUE(pipeline_->collect()->metrics.empty());  // nothing published yet

  publish(call(100, 2, 50.0, 0.5));
  publish(call(300, 3, 50.0, 0.5));
  auto batch = pipeline_->collect();
  ASSERT_EQ(batch->metrics.size(), telemetry::kInstrumentCount);
  // The order of the metrics is fixed by the instrument table, so adding an instrument there
  // changes both the count and the positions expected here.
  for (size_t i = 0; i < telemetry::kInstrumentCount; ++i) {
    EXPECT_EQ(batch->metrics[i].name, telemetry::kUsageInstruments[i].name);
  }
  // Expected values after merging two calls: the average is (100 + 300) / 2 = 200, the maximum 300
  // and input clipping 2 + 3 = 5. The SNR uses summed powers, 100 / 1, giving 20 dB. Processed
  // time stays 10 because it is a running total supplied with each snapshot, so the latest one
  // counts.
  struct Want {
    const char* name;
    bool is_double;
    double value;
    bool is_sum;
  } wants[] = {
      {"usage.processed", false, 10, false},
      {"audio.sample_rate", false, 16000, false},
      {"audio.channels", false, 1, false},
      {"audio.frame_size", false, 160, false},
      {"processor.enhancement_level", true, 0.25, false},
      {"processor.bypass", false, 0, false},
      {"processor.vad_created", false, 1, false},
      {"experimental.processor.realtime_violations", false, 0, true},
      {"experimental.processor.process_duration_avg", true, 200.0, false},
      {"experimental.processor.process_duration_max", false, 300, false},
      {"experimental.vad.speech_duration", false, 4, false},
      {"experimental.audio.input_clipping_samples", false, 5, true},
      {"experimental.audio.output_clipping_samples", false, 2, true},
      {"experimental.audio.snr", true, 20.0, false},
      {"processor.output_delay", false, 320, false},
      {"experimental.processor.non_finite_hops", false, 2, true},
  };
  for (const Want& w : wants) {
    const telemetry::MetricData* m = batch->find(w.name);
    ASSERT_NE(m, nullptr) << w.name;
    EXPECT_EQ(m->point.is_double, w.is_double) << w.name;
    EXPECT_EQ(m->is_sum, w.is_sum) << w.name;
    // A point holds its value in one of two fields, and is_double tells which one to read.
    EXPECT_DOUBLE_EQ(w.is_double ? m->point.as_double : static_cast<double>(m->point.as_int), w.value) << w.name;
  }
  EXPECT_EQ(batch->point_attributes,
            (telemetry::Attributes{{"session.id", "s"}, {"sdk.version", "0.25.1-c"}, {"model.id", "m"}}));
  EXPECT_EQ(batch->resource, (telemetry::Attributes{{"service.name", "veq-sdk"}}));
  EXPECT_EQ(batch->scope_name, "veq_usage");

  // Nothing new: the counters keep their totals, the gauges their values.
  batch = pipeline_->collect();
  EXPECT_EQ(batch->find("experimental.audio.input_clipping_samples")->point.as_int, 5);
  EXPECT_DOUBLE_EQ(batch->find("experimental.audio.snr")->point.as_double, 20.0);

  // A newer interval: counters add up across exports, the per-interval values restart.
  publish(call(1000, 4, 1.0, 1.0));
  batch = pipeline_->collect();
  // The total grows from 5 to 9, while the average and the maximum describe the new call alone.
  // Equal powers give 10*log10(1) = 0 dB, which is a real value and is reported.
  EXPECT_EQ(batch->find("experimental.audio.input_clipping_samples")->point.as_int, 9);
  EXPECT_DOUBLE_EQ(batch->find("experimental.processor.process_duration_avg")->point.as_double, 1000.0);
  EXPECT_EQ(batch->find("experimental.processor.process_duration_max")->point.as_int, 1000);
  EXPECT_DOUBLE_EQ(batch->find("experimental.audio.snr")->point.as_double, 0.0);

  // After shutdown a collection yields null, so a caller has to check the batch before using it.
  pipeline_->shutdown();
  EXPECT_EQ(pipeline_->collect(), nullptr);
}

TEST_F(Instruments, ConditionalValuesAreSkipped) {
  // A metric without a meaningful value is left out, not sent as zero or infinity. The SNR needs
  // both powers above zero: no noise would divide by zero, and no signal would give the logarithm
  // of zero. The average and the maximum need at least one call.
  struct Case {
    const char* name;
    double signal, noise;
    uint64_t calls, max_ns;
    bool snr, avg, max;
  } cases[] = {
      {"bypass: no residual", 5.0, 0.0, 1, 10, false, true, true},
      {"no signal: minus infinity", 0.0, 2.0, 1, 10, false, true, true},
      {"no calls, no duration", 1.0, 1.0, 0, 0, true, false, false},
  };
  for (const auto& c : cases) {
    // A new buffer and pipeline for each case. The pipeline keeps its last values between
    // collections, so a reused one could carry over what an earlier case left.
    SetUp();
    OtelSnapshot s = call(c.max_ns, 0, c.signal, c.noise);
    s.calls = c.calls;
    publish(s);
    auto batch = pipeline_->collect();
    EXPECT_EQ(batch->find("experimental.audio.snr") != nullptr, c.snr) << c.name;
    EXPECT_EQ(batch->find("experimental.processor.process_duration_avg") != nullptr, c.avg) << c.name;
    EXPECT_EQ(batch->find("experimental.processor.process_duration_max") != nullptr, c.max) << c.name;
  }
}

}  // namespace
