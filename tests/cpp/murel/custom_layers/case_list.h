// The case lists the Python reference scripts write: one case per line of cases.txt.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../common/python_fixtures.h"

namespace case_list {

// The folder the reference script writes under `tag`, run at the first call in each process.
inline const std::string& script_folder(const std::string& tag, const std::string& script) {
  static std::map<std::string, std::string> folders;
  auto it = folders.find(tag);
  if (it == folders.end()) it = folders.emplace(tag, veq_testing::run_fixture_script(tag, script)).first;
  return it->second;
}

// `parse(line_stream, case)` fills a case from one line and says whether to keep it.
template <class Case, class Parse>
std::vector<Case> read_cases(const std::string& dir, Parse&& parse) {
  std::ifstream f(dir + "/cases.txt");
  std::vector<Case> out;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    Case c;
    if (parse(s, c)) out.push_back(c);
  }
  return out;
}

}  // namespace case_list
