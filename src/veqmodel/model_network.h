// The decoded network: one variant per architecture, each holding its configuration and
// parameter records in one heap block of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <variant>

#include "murel/records.h"
#include "veqmodel/section_reader.h"

namespace veqmodel {

struct ModelNetwork {
  struct AudioInsightCrnn {
    murel::AudioInsightCrnnConfig config;
    murel::AudioInsightCrnnParams params;
    static constexpr auto fields() { return std::tuple{&AudioInsightCrnn::config, &AudioInsightCrnn::params}; }
  };
  struct Passthrough {
    static constexpr auto fields() { return std::tuple{}; }
  };
  struct Dfn {
    murel::DeepFilterNetConfig config;
    murel::DeepFilterNetParams params;
    static constexpr auto fields() { return std::tuple{&Dfn::config, &Dfn::params}; }
  };
  struct DfnVad {
    murel::DfnVadConfig config;
    murel::DfnVadParams params;
    static constexpr auto fields() { return std::tuple{&DfnVad::config, &DfnVad::params}; }
  };
  struct FastEnhancer {
    murel::FastEnhancerConfig config;
    murel::FastEnhancerParams params;
    static constexpr auto fields() { return std::tuple{&FastEnhancer::config, &FastEnhancer::params}; }
  };
  struct ObservabilityUnet {
    murel::ObservabilityUnetConfig config;
    murel::ObservabilityUnetParams params;
    static constexpr auto fields() { return std::tuple{&ObservabilityUnet::config, &ObservabilityUnet::params}; }
  };
  struct TitaNet {
    murel::TitaNetParams params;
    static constexpr auto fields() { return std::tuple{&TitaNet::params}; }
  };
  struct Dfn3 {
    murel::DeepFilterNet3Config config;
    murel::DeepFilterNet3Params params;
    static constexpr auto fields() { return std::tuple{&Dfn3::config, &Dfn3::params}; }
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
