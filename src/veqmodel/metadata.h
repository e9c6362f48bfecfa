// The model description: one variant per model kind, decoded from the model section. Fields are
// in file order, and fields() lists them so.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "murel/field.h"
#include "veqmodel/section_reader.h"

namespace veqmodel {

// A new enumerator also needs kCount raised in the EnumWire specialization in metadata.cc.
enum class WindowType : uint8_t { Hann = 0, Vorbis = 1 };
enum class WindowSymmetry : uint8_t { Periodic = 0, Symmetric = 1 };

// Five of the six metadata variants begin with this record; FixedRateEnhancementMetadata is the
// exception.
struct StftConfig {
  uint32_t sample_rate = 0;
  uint64_t fft_size = 0;
  uint64_t window_size = 0;
  WindowType window_type = WindowType::Hann;
  WindowSymmetry window_symmetry = WindowSymmetry::Periodic;
  uint64_t hop_size = 0;
  // Passes the members to visit in one call and returns its result. The order here is the order of
  // reading, so moving or leaving out a member makes the ones after it take the wrong bytes.
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = StftConfig;
    return visit(MUREL_FIELD(sample_rate), MUREL_FIELD(fft_size), MUREL_FIELD(window_size),
        MUREL_FIELD(window_type), MUREL_FIELD(window_symmetry), MUREL_FIELD(hop_size));
  }
};

// Defaults of the voice-detection parameters.
struct VadConfig {
  float sensitivity = 0.0f;
  Duration minimum_speech_duration;
  Duration speech_hold_duration;
  // The records held in a std::optional below carry a kName; StftConfig, which is held directly,
  // has none.
  static constexpr char kName[] = "VadConfig";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = VadConfig;
    return visit(MUREL_FIELD(sensitivity), MUREL_FIELD(minimum_speech_duration),
        MUREL_FIELD(speech_hold_duration));
  }
};

// Settings of the smart mixer.
struct DynamicOaConfig {
  Duration smoothing_time;
  Duration onset_time;
  Duration hold_time;
  float vad_threshold_low_clip = 0.0f;
  float vad_threshold_max = 0.0f;
  float max_dry_wet = 0.0f;
  float routing_threshold = 0.0f;
  Duration routing_time;
  static constexpr char kName[] = "DynamicOaConfig";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = DynamicOaConfig;
    return visit(MUREL_FIELD(smoothing_time), MUREL_FIELD(onset_time), MUREL_FIELD(hold_time),
        MUREL_FIELD(vad_threshold_low_clip), MUREL_FIELD(vad_threshold_max), MUREL_FIELD(max_dry_wet),
        MUREL_FIELD(routing_threshold), MUREL_FIELD(routing_time));
  }
};

// AnalysisMetadata holds this as an optional, so code that reads it must first check that it is
// present.
struct StreamingConfig {
  uint64_t value_a = 0;
  uint64_t value_b = 0;
  static constexpr char kName[] = "StreamingConfig";
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = StreamingConfig;
    return visit(MUREL_FIELD(value_a), MUREL_FIELD(value_b));
  }
};

// The variants of ModelMetadata, one per model kind.
struct EnhancementMetadata {
  StftConfig stft;
  uint64_t lookahead = 0;
  // Empty is distinct from 0.0f: it means that the model has no value of its own, so test it
  // before reading.
  std::optional<float> default_enhancement_level;
  std::optional<float> enhancement_level_scale;
  std::optional<VadConfig> vad;
  std::optional<DynamicOaConfig> mixer;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = EnhancementMetadata;
    return visit(MUREL_FIELD(stft), MUREL_FIELD(lookahead), MUREL_FIELD(default_enhancement_level),
        MUREL_FIELD(enhancement_level_scale), MUREL_FIELD(vad), MUREL_FIELD(mixer));
  }
};
// EnhancementMetadata with embedding_key inserted after lookahead. The two layouts part at the
// third field, so a change to the shared fields has to be made in both.
struct TseEnhancementMetadata {
  StftConfig stft;
  uint64_t lookahead = 0;
  uint64_t embedding_key = 0;
  std::optional<float> default_enhancement_level;
  std::optional<float> enhancement_level_scale;
  std::optional<VadConfig> vad;
  std::optional<DynamicOaConfig> mixer;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = TseEnhancementMetadata;
    return visit(MUREL_FIELD(stft), MUREL_FIELD(lookahead), MUREL_FIELD(embedding_key),
        MUREL_FIELD(default_enhancement_level), MUREL_FIELD(enhancement_level_scale), MUREL_FIELD(vad),
        MUREL_FIELD(mixer));
  }
};
// Here vad is required, whereas the enhancement variants hold it as an optional.
struct VadMetadata {
  StftConfig stft;
  uint64_t lookahead = 0;
  VadConfig vad;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = VadMetadata;
    return visit(MUREL_FIELD(stft), MUREL_FIELD(lookahead), MUREL_FIELD(vad));
  }
};
struct AnalysisMetadata {
  StftConfig stft;
  // The maximum comes before the minimum, here and in fields(); swapping them would exchange the
  // two limits.
  uint64_t max_frames = 0;
  uint64_t min_frames = 0;
  std::array<float, 3> risk_weights{};
  std::optional<StreamingConfig> streaming;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = AnalysisMetadata;
    return visit(MUREL_FIELD(stft), MUREL_FIELD(max_frames), MUREL_FIELD(min_frames), MUREL_FIELD(risk_weights),
        MUREL_FIELD(streaming));
  }
};
// Has no fields, so visit is called with no arguments. It is also what a new ModelMetadata holds
// until something is decoded into it.
struct FixedRateEnhancementMetadata {
  template <class V>
  static constexpr auto fields(V&& visit) { return visit(); }
};
struct EnrollmentMetadata {
  StftConfig stft;
  uint64_t window_frames = 0;
  uint64_t runner_value_a = 0;
  uint64_t runner_value_b = 0;
  // Must stay in fields() even if no caller wants it: it is the last field of the last record in
  // the section, so without it bytes would remain unread and decode_model_container would fail
  // with kTrailingSectionBytes.
  uint64_t spare_value = 0;
  template <class V>
  static constexpr auto fields(V&& visit) {
    using R = EnrollmentMetadata;
    return visit(MUREL_FIELD(stft), MUREL_FIELD(window_frames), MUREL_FIELD(runner_value_a),
        MUREL_FIELD(runner_value_b), MUREL_FIELD(spare_value));
  }
};

// Reordering the alternatives would change which record a stored index selects, so new kinds go at
// the end.
struct ModelMetadata {
  using Enhancement = EnhancementMetadata;
  using TseEnhancement = TseEnhancementMetadata;
  using Vad = VadMetadata;
  using Analysis = AnalysisMetadata;
  using FixedRateEnhancement = FixedRateEnhancementMetadata;
  using Enrollment = EnrollmentMetadata;

  // Alternative index = wire index = model kind.
  std::variant<Enhancement, TseEnhancement, Vad, Analysis, FixedRateEnhancement, Enrollment> value{
      FixedRateEnhancement{}};

  // Runs from 0 for Enhancement to 5 for Enrollment; a default-constructed object gives 4.
  uint32_t kind() const { return static_cast<uint32_t>(value.index()); }
  // Null when another kind is held. The pointer refers into value, so it lasts only until value is
  // reassigned or destroyed.
  template <class T>
  const T* get() const { return std::get_if<T>(&value); }
};

// Written by hand, unlike kModelNetworkCount, so it must be raised along with the variant.
inline constexpr uint32_t kModelMetadataCount = 6;

DecodeStatus decode_stft_config(SectionReader& r, StftConfig& out);
DecodeStatus decode_model_metadata(SectionReader& r, ModelMetadata& out);

}  // namespace veqmodel
