#include "veqmodel/metadata.h"

namespace veqmodel {

DecodeStatus decode_stft_config(SectionReader& r, StftConfig& out) {
  uint32_t index = 0;
  VEQ_DECODE_TRY(read_varint_u32(r, out.sample_rate));
  VEQ_DECODE_TRY(read_varint_u64(r, out.fft_size));
  VEQ_DECODE_TRY(read_varint_u64(r, out.window_size));
  VEQ_DECODE_TRY(read_enum_index(r, 1, "WindowType", index));
  out.window_type = static_cast<WindowType>(index);
  VEQ_DECODE_TRY(read_enum_index(r, 2, "WindowSymmetry", index));
  out.window_symmetry = static_cast<WindowSymmetry>(index);
  return read_varint_u64(r, out.hop_size);
}

DecodeStatus decode_vad_config(SectionReader& r, VadConfig& out) {
  VEQ_DECODE_TRY(read_f32(r, out.sensitivity));
  VEQ_DECODE_TRY(decode_duration(r, out.minimum_speech_duration));
  return decode_duration(r, out.speech_hold_duration);
}

DecodeStatus decode_option_vad_config(SectionReader& r, std::optional<VadConfig>& out) {
  return decode_option(r, out, "Option<VadConfig>", decode_vad_config);
}

static DecodeStatus decode_dynamic_oa_config(SectionReader& r, DynamicOaConfig& out) {
  VEQ_DECODE_TRY(decode_duration(r, out.smoothing_time));
  VEQ_DECODE_TRY(decode_duration(r, out.onset_time));
  VEQ_DECODE_TRY(decode_duration(r, out.hold_time));
  VEQ_DECODE_TRY(read_f32(r, out.vad_threshold_low_clip));
  VEQ_DECODE_TRY(read_f32(r, out.vad_threshold_max));
  VEQ_DECODE_TRY(read_f32(r, out.max_dry_wet));
  VEQ_DECODE_TRY(read_f32(r, out.routing_threshold));
  return decode_duration(r, out.routing_time);
}

DecodeStatus decode_option_dynamic_oa_config(SectionReader& r, std::optional<DynamicOaConfig>& out) {
  return decode_option(r, out, "Option<DynamicOaConfig>", decode_dynamic_oa_config);
}

DecodeStatus decode_f32_triple(SectionReader& r, std::array<float, 3>& out) {
  for (float& v : out) VEQ_DECODE_TRY(read_f32(r, v));
  return {};
}

DecodeStatus decode_option_streaming_config(SectionReader& r, std::optional<StreamingConfig>& out) {
  return decode_option(r, out, "Option<StreamingConfig>", [](SectionReader& rr, StreamingConfig& s) {
    VEQ_DECODE_TRY(read_varint_u64(rr, s.value_a));
    return read_varint_u64(rr, s.value_b);
  });
}

namespace {

template <class T>
DecodeStatus decode_enhancement_tail(SectionReader& r, T& m) {
  VEQ_DECODE_TRY(decode_option_f32(r, m.default_enhancement_level));
  VEQ_DECODE_TRY(decode_option_f32(r, m.enhancement_level_scale));
  VEQ_DECODE_TRY(decode_option_vad_config(r, m.vad));
  return decode_option_dynamic_oa_config(r, m.mixer);
}

}  // namespace

DecodeStatus decode_model_metadata(SectionReader& r, ModelMetadata& out) {
  uint32_t index = 0;
  VEQ_DECODE_TRY(read_enum_index(r, kModelMetadataCount, "ModelMetadata", index));
  switch (index) {
    case 0: {
      auto& m = out.value.emplace<ModelMetadata::Enhancement>();
      VEQ_DECODE_TRY(decode_stft_config(r, m.stft));
      VEQ_DECODE_TRY(read_varint_u64(r, m.lookahead));
      return decode_enhancement_tail(r, m);
    }
    case 1: {
      auto& m = out.value.emplace<ModelMetadata::TseEnhancement>();
      VEQ_DECODE_TRY(decode_stft_config(r, m.stft));
      VEQ_DECODE_TRY(read_varint_u64(r, m.lookahead));
      VEQ_DECODE_TRY(read_varint_u64(r, m.embedding_key));
      return decode_enhancement_tail(r, m);
    }
    case 2: {
      auto& m = out.value.emplace<ModelMetadata::Vad>();
      VEQ_DECODE_TRY(decode_stft_config(r, m.stft));
      VEQ_DECODE_TRY(read_varint_u64(r, m.lookahead));
      return decode_vad_config(r, m.vad);
    }
    case 3: {
      auto& m = out.value.emplace<ModelMetadata::Analysis>();
      VEQ_DECODE_TRY(decode_stft_config(r, m.stft));
      VEQ_DECODE_TRY(read_varint_u64(r, m.max_frames));
      VEQ_DECODE_TRY(read_varint_u64(r, m.min_frames));
      VEQ_DECODE_TRY(decode_f32_triple(r, m.risk_weights));
      return decode_option_streaming_config(r, m.streaming);
    }
    case 4:
      out.value.emplace<ModelMetadata::FixedRateEnhancement>();
      return {};
    default:
      break;
  }
  auto& m = out.value.emplace<ModelMetadata::Enrollment>();
  VEQ_DECODE_TRY(decode_stft_config(r, m.stft));
  VEQ_DECODE_TRY(read_varint_u64(r, m.window_frames));
  VEQ_DECODE_TRY(read_varint_u64(r, m.runner_value_a));
  VEQ_DECODE_TRY(read_varint_u64(r, m.runner_value_b));
  return read_varint_u64(r, m.spare_value);
}

}  // namespace veqmodel
