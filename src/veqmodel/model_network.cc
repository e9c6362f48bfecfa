/*
 * Holds the ModelNetwork members that need complete record types: the header only declares the
 * boxed variants, and network_records.h defines them, so destruction and moves are compiled here.
 */
#include "veqmodel/model_network.h"

#include <iterator>

#include "veqmodel/network_records.h"
#include "veqmodel/record_reader.h"

namespace veqmodel {

ModelNetwork::ModelNetwork() : value(Passthrough{}) {}
ModelNetwork::~ModelNetwork() = default;
ModelNetwork::ModelNetwork(ModelNetwork&&) noexcept = default;
ModelNetwork& ModelNetwork::operator=(ModelNetwork&&) noexcept = default;

const char* model_network_name(uint32_t index) {
#define VEQMODEL_NAME(Name, ...) #Name,
  static constexpr const char* kNames[] = {VEQMODEL_NETWORKS(VEQMODEL_NAME, VEQMODEL_NAME)};
#undef VEQMODEL_NAME
  // Names and variant alternatives expand from the same rows, so an index fits both.
  static_assert(std::size(kNames) == kModelNetworkCount);
  return index < kModelNetworkCount ? kNames[index] : "unknown";
}

DecodeStatus decode_model_network(SectionReader& r, ModelNetwork& out) {
  return decode_variant(r, out.value, "ModelNetwork");
}

}  // namespace veqmodel
