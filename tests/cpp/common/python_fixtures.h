// Test fixtures written by Python scripts (models from the test-side writer, reference outputs):
// each script runs once per call into a private per-process folder that is removed at exit.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

// Runs `python3 <source>/<script> <folder> <args>` and returns the folder. The scripts import the
// development package (python/veqtools) and the tools from the source tree, installed or not.
inline std::string run_fixture_script(const std::string& tag, const std::string& script, const std::string& args = "") {
  // Per process, so that test executables running side by side do not share files.
  const std::string out = std::string(::testing::TempDir()) + "veq_" + tag + "_" + std::to_string(getpid());
  const std::string src = VEQ_SOURCE_DIR;
  const std::string cmd = "PYTHONPATH=\"" + src + "/python:" + src + "/tools${PYTHONPATH:+:$PYTHONPATH}\" python3 " + src + "/" +
                          script + " " + out + (args.empty() ? "" : " " + args);
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  fixture_dirs().paths.push_back(out);
  return out;
}

}  // namespace veq_testing
