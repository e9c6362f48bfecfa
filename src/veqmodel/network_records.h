// The configuration and parameter records of each network architecture that a model section
// decodes to (ModelNetwork's alternatives).
#pragma once

#include "murel/records.h"
#include "veqmodel/model_network.h"

namespace veqmodel {

struct ModelNetwork::AudioInsightCrnn {
  murel::AudioInsightCrnnConfig config;
  murel::AudioInsightCrnnParams params;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = AudioInsightCrnn;
    return visit(MUREL_FIELD(config), MUREL_FIELD(params));
  }
};

struct ModelNetwork::Dfn {
  murel::DeepFilterNetConfig config;
  murel::DeepFilterNetParams params;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = Dfn;
    return visit(MUREL_FIELD(config), MUREL_FIELD(params));
  }
};

struct ModelNetwork::DfnVad {
  murel::DfnVadConfig config;
  murel::DfnVadParams params;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = DfnVad;
    return visit(MUREL_FIELD(config), MUREL_FIELD(params));
  }
};

struct ModelNetwork::FastEnhancer {
  murel::FastEnhancerConfig config;
  murel::FastEnhancerParams params;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = FastEnhancer;
    return visit(MUREL_FIELD(config), MUREL_FIELD(params));
  }
};

struct ModelNetwork::ObservabilityUnet {
  murel::ObservabilityUnetConfig config;
  murel::ObservabilityUnetParams params;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = ObservabilityUnet;
    return visit(MUREL_FIELD(config), MUREL_FIELD(params));
  }
};

struct ModelNetwork::TitaNet {
  murel::TitaNetParams params;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = TitaNet;
    return visit(MUREL_FIELD(params));
  }
};

struct ModelNetwork::Dfn3 {
  murel::DeepFilterNet3Config config;
  murel::DeepFilterNet3Params params;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = Dfn3;
    return visit(MUREL_FIELD(config), MUREL_FIELD(params));
  }
};

}  // namespace veqmodel
