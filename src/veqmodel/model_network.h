// The decoded network: one variant per architecture, each holding its configuration and
// parameter records in one heap block of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "murel/records.h"
#include "veqmodel/section_reader.h"

namespace veqmodel {

struct ModelNetwork {
  struct AudioInsightCrnn {
    murel::AudioInsightCrnnConfig config;
    murel::AudioInsightCrnnParams params;
    template <class V>
    static constexpr auto fields(V&& visit) {
      using R = AudioInsightCrnn;
      return visit(MUREL_FIELD(config), MUREL_FIELD(params));
    }
  };
  struct Passthrough {
    template <class V>
    static constexpr auto fields(V&& visit) { return visit(); }
  };
  struct Dfn {
    murel::DeepFilterNetConfig config;
    murel::DeepFilterNetParams params;
    template <class V>
    static constexpr auto fields(V&& visit) {
      using R = Dfn;
      return visit(MUREL_FIELD(config), MUREL_FIELD(params));
    }
  };
  struct DfnVad {
    murel::DfnVadConfig config;
    murel::DfnVadParams params;
    template <class V>
    static constexpr auto fields(V&& visit) {
      using R = DfnVad;
      return visit(MUREL_FIELD(config), MUREL_FIELD(params));
    }
  };
  struct FastEnhancer {
    murel::FastEnhancerConfig config;
    murel::FastEnhancerParams params;
    template <class V>
    static constexpr auto fields(V&& visit) {
      using R = FastEnhancer;
      return visit(MUREL_FIELD(config), MUREL_FIELD(params));
    }
  };
  struct ObservabilityUnet {
    murel::ObservabilityUnetConfig config;
    murel::ObservabilityUnetParams params;
    template <class V>
    static constexpr auto fields(V&& visit) {
      using R = ObservabilityUnet;
      return visit(MUREL_FIELD(config), MUREL_FIELD(params));
    }
  };
  struct TitaNet {
    murel::TitaNetParams params;
    template <class V>
    static constexpr auto fields(V&& visit) {
      using R = TitaNet;
      return visit(MUREL_FIELD(params));
    }
  };
  struct Dfn3 {
    murel::DeepFilterNet3Config config;
    murel::DeepFilterNet3Params params;
    template <class V>
    static constexpr auto fields(V&& visit) {
      using R = Dfn3;
      return visit(MUREL_FIELD(config), MUREL_FIELD(params));
    }
  };

  // Alternative index = wire index.
  std::variant<std::unique_ptr<AudioInsightCrnn>, Passthrough, std::unique_ptr<Dfn>, std::unique_ptr<DfnVad>,
               std::unique_ptr<FastEnhancer>, std::unique_ptr<ObservabilityUnet>, std::unique_ptr<TitaNet>,
               std::unique_ptr<Dfn3>>
      value{Passthrough{}};

  uint32_t index() const { return static_cast<uint32_t>(value.index()); }
  // The variant's records, or null when the network is of another variant.
  template <class T>
  const T* get() const {
    if constexpr (std::is_same_v<T, Passthrough>) {
      return std::get_if<Passthrough>(&value);
    } else {
      const auto* p = std::get_if<std::unique_ptr<T>>(&value);
      return p != nullptr ? p->get() : nullptr;
    }
  }
};

inline constexpr uint32_t kModelNetworkCount = 8;

DecodeStatus decode_model_network(SectionReader& r, ModelNetwork& out);

}  // namespace veqmodel
