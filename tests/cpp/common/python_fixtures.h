// Test fixtures written by Python scripts (models from the test-side writer, reference outputs).
// Under ctest, which runs every case in a process of its own, a script's output is kept in the
// build folder (VEQ_FIXTURE_DIR) and shared by the cases, keyed by the scripts' and the writer's
// source; run directly, a test executable writes each into a private per-process folder that is
// removed at exit.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace veq_testing {

class FixtureDirs {
 public:
  ~FixtureDirs() {
    for (const auto& p : paths) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  }
  std::vector<std::string> paths;
};

inline FixtureDirs& fixture_dirs() {
  static FixtureDirs dirs;
  return dirs;
}

// FNV-1a over the script, its arguments and every Python file under python/, tools/ and tests/ (what the
// scripts import), so that a kept output is never used after any of them changed.
inline std::string fixture_key(const std::string& script, const std::string& args) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](const std::string& bytes) {
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  };
  auto mix_file = [&mix](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    mix(p.string());
    mix(std::string(std::istreambuf_iterator<char>(in), {}));
  };
  mix(script + '\n' + args);
  std::vector<std::filesystem::path> files;
  for (const char* dir : {"python", "tools", "tests"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(VEQ_SOURCE_DIR) / dir)) {
      if (e.is_regular_file() && e.path().extension() == ".py") files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& p : files) mix_file(p);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

inline bool write_fixture(const std::string& script, const std::string& out, const std::string& args) {
  // The scripts import the development package (python/veqtools) and the tests' reference package
  // (tests/python/reference) from the source tree, installed or not.
  const std::string src = VEQ_SOURCE_DIR;
  const std::string cmd = "PYTHONPATH=\"" + src + "/python:" + src + "/tests/python${PYTHONPATH:+:$PYTHONPATH}\" python3 " + src + "/" +
                          script + " " + out + (args.empty() ? "" : " " + args);
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  return rc == 0;
}

// Runs `python3 <source>/<script> <folder> <args>` and returns the folder.
inline std::string run_fixture_script(const std::string& tag, const std::string& script, const std::string& args = "") {
  if (const char* shared = std::getenv("VEQ_FIXTURE_DIR"); shared != nullptr && *shared != '\0') {
    // One writer at a time per output; the others wait for it and read what it wrote.
    const std::string out = std::string(shared) + "/" + tag + "_" + fixture_key(script, args);
    std::filesystem::create_directories(shared);
    const int lock = ::open((out + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    EXPECT_GE(lock, 0) << out;
    if (lock >= 0) ::flock(lock, LOCK_EX);
    if (!std::filesystem::exists(out + "/.complete")) {
      std::error_code ec;
      std::filesystem::remove_all(out, ec);
      if (write_fixture(script, out, args)) std::ofstream(out + "/.complete").put('\n');
    }
    if (lock >= 0) ::close(lock);
    return out;
  }
  // Per process, so that test executables running side by side do not share files.
  const std::string out = std::string(::testing::TempDir()) + "veq_" + tag + "_" + std::to_string(getpid());
  write_fixture(script, out, args);
  fixture_dirs().paths.push_back(out);
  return out;
}

}  // namespace veq_testing
