// The decoded network: one variant per architecture, each holding its configuration and
// parameter records in one heap block of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "veqmodel/section_reader.h"

namespace veqmodel {

struct ModelNetwork {
  // The records of each architecture: veqmodel/network_records.h. Only code that reads them
  // compiles against the tensor and record types.
  struct AudioInsightCrnn;
  struct Passthrough {
    template <class V>
    static constexpr auto fields(V&& visit) { return visit(); }
  };
  struct Dfn;
  struct DfnVad;
  struct FastEnhancer;
  struct ObservabilityUnet;
  struct TitaNet;
  struct Dfn3;

  ModelNetwork();
  ~ModelNetwork();
  ModelNetwork(ModelNetwork&&) noexcept;
  ModelNetwork& operator=(ModelNetwork&&) noexcept;

  // Alternative index = wire index. A new network holds Passthrough.
  std::variant<std::unique_ptr<AudioInsightCrnn>, Passthrough, std::unique_ptr<Dfn>, std::unique_ptr<DfnVad>,
               std::unique_ptr<FastEnhancer>, std::unique_ptr<ObservabilityUnet>, std::unique_ptr<TitaNet>,
               std::unique_ptr<Dfn3>>
      value;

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
