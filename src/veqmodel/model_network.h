// The decoded network: one variant per architecture, each holding its configuration and
// parameter records in one heap block of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "veqmodel/network_list.h"
#include "veqmodel/section_reader.h"

namespace veqmodel {

struct ModelNetwork {
  // One variant per row of VEQMODEL_NETWORKS. The records of each: veqmodel/network_records.h;
  // only code that reads them compiles against the tensor and record types.
#define VEQMODEL_DECLARE_NETWORK(Name, ...) struct Name;
#define VEQMODEL_DEFINE_EMPTY(Name)                             \
  struct Name {                                                 \
    template <class V>                                          \
    static constexpr auto fields(V&& visit) { return visit(); } \
  };
  VEQMODEL_NETWORKS(VEQMODEL_DECLARE_NETWORK, VEQMODEL_DEFINE_EMPTY)
#undef VEQMODEL_DECLARE_NETWORK
#undef VEQMODEL_DEFINE_EMPTY

  ModelNetwork();
  ~ModelNetwork();
  ModelNetwork(ModelNetwork&&) noexcept;
  ModelNetwork& operator=(ModelNetwork&&) noexcept;

  // Alternative index = wire index: a variant with records holds them in a heap block of its
  // own, the one without holds nothing. A new network holds Passthrough.
#define VEQMODEL_BOXED(Name, ...) , std::unique_ptr<Name>
#define VEQMODEL_EMPTY(Name) , Name
  network_list::after_first_t<std::variant, void VEQMODEL_NETWORKS(VEQMODEL_BOXED, VEQMODEL_EMPTY)> value;
#undef VEQMODEL_BOXED
#undef VEQMODEL_EMPTY

  uint32_t index() const { return static_cast<uint32_t>(value.index()); }
  // The variant's records, or null when the network is of another variant.
  template <class T>
  const T* get() const {
    if constexpr (network_list::holds_by_value<T, decltype(value)>) {
      return std::get_if<T>(&value);
    } else {
      const auto* p = std::get_if<std::unique_ptr<T>>(&value);
      return p != nullptr ? p->get() : nullptr;
    }
  }
};

inline constexpr uint32_t kModelNetworkCount = std::variant_size_v<decltype(ModelNetwork::value)>;

// The variant's name ("Dfn", "Passthrough", ...), or "unknown" past the last.
const char* model_network_name(uint32_t index);

DecodeStatus decode_model_network(SectionReader& r, ModelNetwork& out);

}  // namespace veqmodel
