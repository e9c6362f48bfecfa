// The full-stack fuzzer mutates its seeds (the veqmodel fixtures, prefixed with the setting byte):
// a seed whose model the C interface refuses fuzzes nothing past creation. Every network seed must
// run its network's hop there, through the handle its model kind is for.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "full_stack.h"

namespace {

std::vector<uint8_t> seed(const std::string& name) {
  std::ifstream f(std::string(VEQMODEL_FIXTURE_DIR) + "/" + name + ".veqmodel", std::ios::binary);
  std::vector<uint8_t> bytes{0};  // setting 0: 16 kHz blocks of 160
  bytes.insert(bytes.end(), std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return bytes;
}

TEST(FuzzSeeds, EveryNetworkSeedRunsItsHop) {
  enum Handle { Processor, Vad, Analyzer };
  struct Case {
    const char* seed;
    Handle handle;
  } cases[] = {
      {"net_dfn", Processor},          {"net_dfn3", Processor},        {"net_dfn3_bare", Processor},
      {"net_dfn_film_hidden", Processor}, {"net_fast_enhancer", Processor}, {"net_passthrough", Processor},
      {"net_dfn_vad", Vad},            {"net_dfn3_vad", Vad},          {"net_audio_insight_crnn", Analyzer},
      {"net_observability_unet", Analyzer}, {"net_dfn3_bf16", Processor}, {"net_dfn3_q8", Processor},
      {"net_dfn_q8", Processor},       {"net_dfn_vad_bf16", Vad},      {"net_dfn_overflowing", Processor},
  };
  // Not listed: net_titanet (enrollment, which the C interface does not offer) and net_dfn_film (a
  // speaker-conditioned network in an enhancement model, refused by design).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const std::vector<uint8_t> bytes = seed(c.seed);
    ASSERT_GT(bytes.size(), 1u);
    const full_stack::Reach r = full_stack::run(bytes.data(), bytes.size());
    ASSERT_TRUE(r.loaded);
    EXPECT_TRUE(c.handle == Processor ? r.processor : c.handle == Vad ? r.vad : r.analyzer);
    EXPECT_FALSE(r.non_finite);
  }
}

// The fuzzers take at most -max_len bytes of an input (tools/run_fuzzers.sh: 262144): a longer
// seed is cut, and mutation never reaches its weight region, where the narrow matrices' block
// scales and the norms' parameters lie.
TEST(FuzzSeeds, NarrowAndNormSeedsFitTheFuzzersLength) {
  for (const char* name : {"net_dfn3_bf16", "net_dfn3_q8", "net_dfn_q8", "net_dfn_vad_bf16", "net_dfn", "net_dfn_vad",
                           "weights_inf"}) {
    EXPECT_LE(seed(name).size(), 1u + 262144u) << name;
  }
}

}  // namespace
