#include "veqmodel/model_network.h"

#include "veqmodel/network_records.h"
#include "veqmodel/record_reader.h"

namespace veqmodel {

ModelNetwork::ModelNetwork() : value(Passthrough{}) {}
ModelNetwork::~ModelNetwork() = default;
ModelNetwork::ModelNetwork(ModelNetwork&&) noexcept = default;
ModelNetwork& ModelNetwork::operator=(ModelNetwork&&) noexcept = default;

DecodeStatus decode_model_network(SectionReader& r, ModelNetwork& out) {
  return decode_variant(r, out.value, "ModelNetwork");
}

}  // namespace veqmodel
