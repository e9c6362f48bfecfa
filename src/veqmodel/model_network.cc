#include "veqmodel/model_network.h"

#include "veqmodel/record_reader.h"

namespace veqmodel {

DecodeStatus decode_model_network(SectionReader& r, ModelNetwork& out) {
  return decode_variant(r, out.value, "ModelNetwork");
}

}  // namespace veqmodel
