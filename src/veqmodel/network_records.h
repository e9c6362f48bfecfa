// The configuration and parameter records of each network architecture that a model section
// decodes to (ModelNetwork's alternatives), from the rows of VEQMODEL_NETWORKS.
#pragma once

#include "murel/records.h"
#include "veqmodel/model_network.h"

namespace veqmodel {

// An architecture's configuration and its parameter records, decoded in that order.
template <class Config, class Params>
struct NetworkRecords {
  using ConfigRecord = Config;
  using ParamsRecord = Params;
  Config config;
  Params params;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = NetworkRecords;
    return visit(MUREL_FIELD(config), MUREL_FIELD(params));
  }
};

// An architecture without configuration: its parameter records alone.
template <class Params>
struct NetworkRecords<void, Params> {
  using ConfigRecord = void;
  using ParamsRecord = Params;
  Params params;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = NetworkRecords;
    return visit(MUREL_FIELD(params));
  }
};

#define VEQMODEL_DEFINE_RECORDS(Name, Config, Params, ...) \
  struct ModelNetwork::Name : NetworkRecords<Config, Params> {};
#define VEQMODEL_NO_RECORDS(Name)
VEQMODEL_NETWORKS(VEQMODEL_DEFINE_RECORDS, VEQMODEL_NO_RECORDS)
#undef VEQMODEL_DEFINE_RECORDS
#undef VEQMODEL_NO_RECORDS

}  // namespace veqmodel
