// Canonical text dump of a decoded ModelSection: one "path = value" line per leaf, in wire
// order, in the same format as the Python writer's dump, so a round trip compares line by line.
// Records are walked through their fields() lists, so a field added to a record (and to the
// writer's dataclass of the same name) is dumped with no change here. The walk is instantiated
// for every record type, once, in section_dump.cc.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "veqmodel/container.h"

namespace murel {
class Tensor;
}

namespace veqmodel_test {

class SectionDumper {
 public:
  explicit SectionDumper(const uint8_t* weights_base) : base_(weights_base) {}

  std::vector<std::string> lines;

  void section(const veqmodel::ModelSection& s);

 private:
  template <class... A>
  static std::string fmt(const char* f, A... a);
  void leaf(const std::string& path, const std::string& v);
  void tensor(const std::string& p, const murel::Tensor& t);
  template <class... A>
  void variant(const std::string& p, const std::variant<A...>& v);
  template <class T>
  void value(const std::string& p, const T& v);

  const uint8_t* base_;
};

}  // namespace veqmodel_test
