// The configuration and parameter records of each network architecture that a model section
// decodes to (ModelNetwork's alternatives).
#pragma once

#include "murel/records.h"
#include "veqmodel/model_network.h"

namespace veqmodel {

// An architecture's configuration and its parameter records, decoded in that order.
template <class Config, class Params>
struct ConfigAndParams {
  Config config;
  Params params;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = ConfigAndParams;
    return visit(MUREL_FIELD(config), MUREL_FIELD(params));
  }
};

struct ModelNetwork::AudioInsightCrnn
    : ConfigAndParams<murel::AudioInsightCrnnConfig, murel::AudioInsightCrnnParams> {};
struct ModelNetwork::Dfn : ConfigAndParams<murel::DeepFilterNetConfig, murel::DeepFilterNetParams> {};
struct ModelNetwork::DfnVad : ConfigAndParams<murel::DfnVadConfig, murel::DfnVadParams> {};
struct ModelNetwork::FastEnhancer : ConfigAndParams<murel::FastEnhancerConfig, murel::FastEnhancerParams> {};
struct ModelNetwork::ObservabilityUnet
    : ConfigAndParams<murel::ObservabilityUnetConfig, murel::ObservabilityUnetParams> {};

struct ModelNetwork::TitaNet {
  murel::TitaNetParams params;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = TitaNet;
    return visit(MUREL_FIELD(params));
  }
};

struct ModelNetwork::Dfn3 : ConfigAndParams<murel::DeepFilterNet3Config, murel::DeepFilterNet3Params> {};

}  // namespace veqmodel
