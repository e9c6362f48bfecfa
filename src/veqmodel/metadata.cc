/*
 * Binds the metadata records to the generic record reader: the enums' wire descriptions come
 * first, then the two entry points that forward to it.
 */
#include "veqmodel/metadata.h"

#include "veqmodel/record_reader.h"

namespace veqmodel {

template <>
struct EnumWire<WindowType> {
  // Keep in step with the enumerators of WindowType.
  static constexpr uint32_t kCount = 2;
  static constexpr std::string_view kName = "WindowType";
};
template <>
struct EnumWire<WindowSymmetry> {
  static constexpr uint32_t kCount = 2;
  static constexpr std::string_view kName = "WindowSymmetry";
};

DecodeStatus decode_stft_config(SectionReader& r, StftConfig& out) { return decode_value(r, out); }

DecodeStatus decode_model_metadata(SectionReader& r, ModelMetadata& out) {
  return decode_variant(r, out.value, "ModelMetadata");
}

}  // namespace veqmodel
