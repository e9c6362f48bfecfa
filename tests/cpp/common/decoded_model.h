// A writer-made model file read into a 64-byte-aligned block (the container requires it) and
// decoded, for tests that build networks straight from the records.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/aligned_block.h"
#include "veqmodel/container.h"

namespace veq_testing {

struct DecodedModel {
  veq::AlignedBlock bytes;
  std::optional<veqmodel::ModelSection> section;
};

// nullptr (with a test failure) when the file is empty or does not decode.
inline std::unique_ptr<DecodedModel> load_decoded_model(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(raw.empty()) << path;
  if (raw.empty()) return nullptr;
  auto m = std::make_unique<DecodedModel>();
  auto block = veq::AlignedBlock::allocate(raw.size(), 1);
  EXPECT_TRUE(block.ok());
  if (!block.ok()) return nullptr;
  m->bytes = std::move(block).value();
  std::memcpy(m->bytes.data(), raw.data(), raw.size());
  auto decoded = veqmodel::decode_model_container(m->bytes.data(), raw.size());
  EXPECT_TRUE(decoded.ok()) << path << ": " << (decoded.ok() ? "" : decoded.error().to_string());
  if (!decoded.ok()) return nullptr;
  m->section.emplace(std::move(decoded).value());
  return m;
}

}  // namespace veq_testing
