// The one list of network architectures: the decoded variant (ModelNetwork), its records, the
// network a runner builds from them and the runner kinds that run it all follow from it.
//
// One row per ModelNetwork variant, in wire order: a row's position is the index a model file
// stores, so rows are only ever appended (shipped files and the Python writer,
// python/veqtools/schema.py, number the variants so).
//
//   NET(Name, Config, Params, Net, Runners)
//     Name     the ModelNetwork variant, holding the records (veqmodel/network_records.h)
//     Config   its configuration record, or void when it has none; decoded first
//     Params   its parameter record
//     Net      the network built from them (runner/model_storage.h), by Net::build(net, config,
//              params) or Net::build(net, params)
//     Runners  the runner kinds that run it (runner/runner.cc: kEnhancement, kTse, kVad, kAnalysis,
//              kEnrollment)
//   NONE(Name) the variant without a network: no records; an enhancement model passes frames
//              through unchanged.
//
// Adding a network: its records, its folder in murel, one NET row here and its Python schema entry
// (README, "Adding a network"); a per-hop runner listed in its row calls it through one overload.
#pragma once

#include <type_traits>

#define VEQMODEL_NETWORKS(NET, NONE)                                                                                    \
  NET(AudioInsightCrnn, murel::AudioInsightCrnnConfig, murel::AudioInsightCrnnParams, murel::AudioInsightCrnn,        \
      kAnalysis)                                                                                                       \
  NONE(Passthrough)                                                                                                    \
  NET(Dfn, murel::DeepFilterNetConfig, murel::DeepFilterNetParams, murel::DeepFilterNet, kEnhancement | kTse)          \
  NET(DfnVad, murel::DfnVadConfig, murel::DfnVadParams, murel::DfnVad, kVad)                                           \
  NET(FastEnhancer, murel::FastEnhancerConfig, murel::FastEnhancerParams, murel::FastEnhancer, kEnhancement)           \
  NET(ObservabilityUnet, murel::ObservabilityUnetConfig, murel::ObservabilityUnetParams, murel::ObservabilityUnet,    \
      kAnalysis)                                                                                                       \
  NET(TitaNet, void, murel::TitaNetParams, murel::TitaNet, kEnrollment)                                               \
  NET(Dfn3, murel::DeepFilterNet3Config, murel::DeepFilterNet3Params, murel::DeepFilterNet3, kEnhancement | kVad)

namespace veqmodel::network_list {

// The list's rows as a std::variant without a trailing comma: expand the rows as `, T` after a
// leading placeholder and drop it here.
template <template <class...> class List, class Placeholder, class... T>
struct AfterFirst {
  using type = List<T...>;
};
template <template <class...> class List, class... T>
using after_first_t = typename AfterFirst<List, T...>::type;

// Whether T itself (rather than a box of it) is one of the variant's alternatives.
template <class T, class Variant>
inline constexpr bool holds_by_value = false;
template <class T, template <class...> class List, class... A>
inline constexpr bool holds_by_value<T, List<A...>> = (std::is_same_v<T, A> || ...);

}  // namespace veqmodel::network_list
