/*
 * Checks the model side of the C interface against files written by a Python script: library
 * functions, error mapping, opening, queries and destruction. A test that opens a model checks the
 * returned code before using the handle and destroys the raw pointer itself, as no owning wrapper
 * is used here. The fixture directory is made once per process and shared, and the SDK id that one
 * test changes outlives that test.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capi/errors.h"
#include "capi/handles.h"
#include "capi/veq.h"
#include "telemetry/sdk_id.h"
#include "../common/python_fixtures.h"

namespace {

// The function-local static runs the script on the first call only. C++ makes concurrent first
// calls wait for it, so the threads of ConcurrentOpenAndDestroy may come here together.
std::string fixture_dir() {
  static const std::string dir = veq_testing::run_fixture_script("capi_models", "tests/cpp/capi/make_model_fixtures.py");
  return dir;
}

std::string fixture(const char* name) { return fixture_dir() + "/" + name; }

TEST(CApi, LibraryFunctions) {
  const char* v = veq_get_sdk_version();
  EXPECT_STREQ(v, "0.25.1");
  // Compares addresses, not text: repeated calls must return the same string.
  EXPECT_EQ(v, veq_get_sdk_version());
  EXPECT_EQ(veq_get_compatible_model_version(), 7u);
}

TEST(CApi, ProcessorErrorTable) {
  using capi::ProcessorError;
  // The mapping is not one to one: Internal, SpeakerEmbeddingMissing and values outside the
  // enumeration share code 7.
  struct {
    ProcessorError e;
    uint32_t code;
  } cases[] = {
      {ProcessorError::ParameterOutOfRange, 2}, {ProcessorError::NotInitialized, 3},
      {ProcessorError::AudioConfigUnsupported, 4}, {ProcessorError::AudioConfigMismatch, 5},
      {ProcessorError::ProcessingNotAllowed, 6}, {ProcessorError::Internal, 7},
      {ProcessorError::ModelTypeUnsupported, 105}, {ProcessorError::SpeakerEmbeddingMissing, 7},
      {ProcessorError::ModelInvalid, 100},
      {static_cast<ProcessorError>(200), 7},  // outside the enumeration: the fallback after the switch
  };
  for (const auto& c : cases) EXPECT_EQ(capi::map_processor_error(c.e), c.code);
}

// Needs a process in which no id has been accepted yet, or the first expectation fails. 4294967295
// and 10 are refused and leave 0, so 4 is the first accepted id and the later 3 does not replace
// it.
TEST(CApi, SdkIdFirstAcceptedWins) {
  EXPECT_EQ(telemetry::SdkId::get(), 0u);
  veq_set_sdk_id(4294967295u);
  veq_set_sdk_id(10);
  EXPECT_EQ(telemetry::SdkId::get(), 0u);
  veq_set_sdk_id(4);
  veq_set_sdk_id(3);
  EXPECT_EQ(telemetry::SdkId::get(), 4u);
  EXPECT_STREQ(telemetry::SdkId::name(42), telemetry::SdkId::name(0));
}

TEST(CApi, ModelOpenFailureTable) {
  struct Case {
    std::string path;
    uint32_t code;
  } cases[] = {
      {fixture("missing.veqmodel"), VEQ_FILE_SYSTEM},
      {fixture_dir(), VEQ_FILE_SYSTEM},  // a directory
      {fixture("empty.veqmodel"), VEQ_MODEL_INVALID},
      {fixture("version_9.veqmodel"), VEQ_MODEL_VERSION_UNSUPPORTED},
      {fixture("bad_body_crc.veqmodel"), VEQ_MODEL_INVALID},
      {fixture("nul_in_id.veqmodel"), VEQ_MODEL_INVALID},
      {fixture("arena_16g.veqmodel"), VEQ_MODEL_INVALID},
      {"/tmp/\xff\xfe.veqmodel", VEQ_FILE_PATH_INVALID},
      {"/tmp/\xed\xa0\x80.veqmodel", VEQ_FILE_PATH_INVALID},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    // The value is only compared, never dereferenced. Being neither null nor a real handle, it
    // reveals a failing call that stores null as well as one that stores a pointer.
    VeqModel* sentinel = reinterpret_cast<VeqModel*>(0x1);
    VeqModel* m = sentinel;
    EXPECT_EQ(veq_model_create_from_file(&m, c.path.c_str()), c.code) << c.path;
    EXPECT_EQ(m, sentinel) << "out-pointer written on failure: " << c.path;
  }
  EXPECT_EQ(veq_model_create_from_file(nullptr, "x"), VEQ_NULL_POINTER);
  VeqModel* m = nullptr;
  EXPECT_EQ(veq_model_create_from_file(&m, nullptr), VEQ_NULL_POINTER);
}

TEST(CApi, FifoIsRefusedWithoutBlocking) {
  // The process id keeps parallel runs apart, and the unlink removes a leftover, on which mkfifo
  // would fail.
  const std::string fifo = ::testing::TempDir() + "/veq_model_fifo_" + std::to_string(getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  VeqModel* m = nullptr;
  // Opening on another thread lets the wait be bounded. The lambda writes m by reference, so m may
  // be read only after get() has returned.
  auto opened = std::async(std::launch::async, [&] { return veq_model_create_from_file(&m, fifo.c_str()); });
  if (opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Give the blocked open() its writer, so that the test fails instead of hanging.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing fails when no reader has the FIFO open, so fd can be -1.
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "opening a FIFO blocked";
  }
  EXPECT_EQ(opened.get(), VEQ_FILE_SYSTEM);
  EXPECT_EQ(m, nullptr);
  ::unlink(fifo.c_str());
}

TEST(CApi, ModelQueries) {
  VeqModel* m = nullptr;
  ASSERT_EQ(veq_model_create_from_file(&m, fixture("valid_16k.veqmodel").c_str()), VEQ_SUCCESS);
  const char* id = veq_model_get_id(m);
  EXPECT_STREQ(id, "sefra-test-16khz");
  EXPECT_EQ(id, veq_model_get_id(m));
  EXPECT_EQ(veq_model_get_id(nullptr), nullptr);
  uint32_t rate = 0;
  ASSERT_EQ(veq_model_get_optimal_sample_rate(m, &rate), VEQ_SUCCESS);
  EXPECT_EQ(rate, 16000u);
  struct {
    uint32_t rate;
    // The block is a hundredth of the rate, rounded down: 44100 gives 441 and 4294967295 gives
    // 42949672. Rate 0 succeeds with a block of 0.
    size_t block;
  } blocks[] = {{48000, 480}, {44100, 441}, {16000, 160}, {0, 0}, {4294967295u, 4294967295ull / 100}};
  for (const auto& b : blocks) {
    // A start value that no case expects, so a call that succeeds without writing is noticed.
    size_t out = 12345;
    ASSERT_EQ(veq_model_get_optimal_block_size(m, b.rate, &out), VEQ_SUCCESS);
    EXPECT_EQ(out, b.block) << b.rate;
  }
  EXPECT_EQ(veq_model_get_optimal_block_size(m, 48000, nullptr), VEQ_NULL_POINTER);
  EXPECT_EQ(veq_model_get_optimal_sample_rate(nullptr, &rate), VEQ_NULL_POINTER);
  veq_model_destroy(m);
  veq_model_destroy(nullptr);
}

TEST(CApi, FixedRateAndZeroRateModels) {
  VeqModel* f = nullptr;
  ASSERT_EQ(veq_model_create_from_file(&f, fixture("fixed_rate.veqmodel").c_str()), VEQ_SUCCESS);
  size_t block = 1;
  ASSERT_EQ(veq_model_get_optimal_block_size(f, 44100, &block), VEQ_SUCCESS);
  EXPECT_EQ(block, 441u);
  // block still holds 441 here, so reading 0 afterwards proves that this call wrote it.
  ASSERT_EQ(veq_model_get_optimal_block_size(f, 0, &block), VEQ_SUCCESS);
  EXPECT_EQ(block, 0u);
  uint32_t rate = 0;
  ASSERT_EQ(veq_model_get_optimal_sample_rate(f, &rate), VEQ_SUCCESS);
  EXPECT_EQ(rate, 48000u);
  veq_model_destroy(f);

  VeqModel* z = nullptr;
  ASSERT_EQ(veq_model_create_from_file(&z, fixture("rate_zero.veqmodel").c_str()), VEQ_SUCCESS);
  // A model with rate zero opens, but its block size query fails and must leave this 77 untouched.
  block = 77;
  EXPECT_EQ(veq_model_get_optimal_block_size(z, 48000, &block), VEQ_MODEL_INVALID);
  EXPECT_EQ(block, 77u);
  veq_model_destroy(z);
}

TEST(CApi, LoadedModelOutlivesTheHandle) {
  VeqModel* m = nullptr;
  ASSERT_EQ(veq_model_create_from_file(&m, fixture("valid_16k.veqmodel").c_str()), VEQ_SUCCESS);
  // Shared ownership has to be taken before the destroy call, after which m dangles.
  std::shared_ptr<const runner::LoadedModel> holder = m->model;
  veq_model_destroy(m);
  // The mapping stays readable for the remaining holder (ASan would flag a released view).
  const uint8_t* bytes = holder->view().data();
  uint32_t sum = 0;
  for (uint64_t i = 0; i < holder->view().size(); ++i) sum += bytes[i];
  EXPECT_GT(sum, 0u);
  EXPECT_EQ(holder->id(), "sefra-test-16khz");
}

TEST(CApi, ConcurrentOpenAndDestroy) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) {
        // Each round has its own handle, so the threads share the file and the library's own state
        // but no handle.
        VeqModel* m = nullptr;
        ASSERT_EQ(veq_model_create_from_file(&m, fixture("valid_16k.veqmodel").c_str()), VEQ_SUCCESS);
        veq_model_destroy(m);
      }
    });
  }
  fixture_dir();
  for (auto& th : threads) th.join();
}

}  // namespace
