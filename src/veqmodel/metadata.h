// The model description: one variant per model kind, decoded from the model section.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "veqmodel/section_reader.h"

namespace veqmodel {

enum class WindowType : uint8_t { Hann = 0 };
enum class WindowSymmetry : uint8_t { Periodic = 0, Symmetric = 1 };

struct StftConfig {
  uint32_t sample_rate = 0;
  uint64_t fft_size = 0;
  uint64_t window_size = 0;
  WindowType window_type = WindowType::Hann;
  WindowSymmetry window_symmetry = WindowSymmetry::Periodic;
  uint64_t hop_size = 0;
};

// Defaults of the voice-detection parameters.
struct VadConfig {
  float sensitivity = 0.0f;
  Duration minimum_speech_duration;
  Duration speech_hold_duration;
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
};

struct StreamingConfig {
  uint64_t value_a = 0;
  uint64_t value_b = 0;
};

// The variants of ModelMetadata, one per model kind.
struct EnhancementMetadata {
  StftConfig stft;
  uint64_t lookahead = 0;
  std::optional<float> default_enhancement_level;
  std::optional<float> enhancement_level_scale;
  std::optional<VadConfig> vad;
  std::optional<DynamicOaConfig> mixer;
};
struct TseEnhancementMetadata {
  StftConfig stft;
  uint64_t lookahead = 0;
  uint64_t embedding_key = 0;
  std::optional<float> default_enhancement_level;
  std::optional<float> enhancement_level_scale;
  std::optional<VadConfig> vad;
  std::optional<DynamicOaConfig> mixer;
};
struct VadMetadata {
  StftConfig stft;
  uint64_t lookahead = 0;
  VadConfig vad;
};
struct AnalysisMetadata {
  StftConfig stft;
  uint64_t max_frames = 0;
  uint64_t min_frames = 0;
  std::array<float, 3> risk_weights{};
  std::optional<StreamingConfig> streaming;
};
struct FixedRateEnhancementMetadata {};
struct EnrollmentMetadata {
  StftConfig stft;
  uint64_t window_frames = 0;
  uint64_t runner_value_a = 0;
  uint64_t runner_value_b = 0;
  uint64_t spare_value = 0;
};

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

  uint32_t kind() const { return static_cast<uint32_t>(value.index()); }
  template <class T>
  const T* get() const { return std::get_if<T>(&value); }
};

inline constexpr uint32_t kModelMetadataCount = 6;

DecodeStatus decode_stft_config(SectionReader& r, StftConfig& out);
DecodeStatus decode_vad_config(SectionReader& r, VadConfig& out);
DecodeStatus decode_option_vad_config(SectionReader& r, std::optional<VadConfig>& out);
DecodeStatus decode_option_dynamic_oa_config(SectionReader& r, std::optional<DynamicOaConfig>& out);
DecodeStatus decode_f32_triple(SectionReader& r, std::array<float, 3>& out);
DecodeStatus decode_option_streaming_config(SectionReader& r, std::optional<StreamingConfig>& out);
DecodeStatus decode_model_metadata(SectionReader& r, ModelMetadata& out);

}  // namespace veqmodel
