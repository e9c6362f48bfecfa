// The case lists the Python reference scripts write: one case per line of cases.txt.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace case_list {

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
