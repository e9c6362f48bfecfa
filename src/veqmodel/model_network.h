// The decoded network: one variant per architecture, each holding its configuration and
// parameter records in one heap block of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "murel/records.h"
#include "veqmodel/section_reader.h"

namespace veqmodel {

struct ModelNetwork {
  struct AudioInsightCrnn {
    murel::AudioInsightCrnnConfig config;
    murel::AudioInsightCrnnParams params;
  };
  struct Passthrough {};
  struct Dfn {
    murel::DeepFilterNetConfig config;
    murel::DeepFilterNetParams params;
  };
  struct DfnVad {
    murel::DfnVadConfig config;
    murel::DfnVadParams params;
  };
  struct FastEnhancer {
    murel::FastEnhancerConfig config;
    murel::FastEnhancerParams params;
  };
  struct ObservabilityUnet {
    murel::ObservabilityUnetConfig config;
    murel::ObservabilityUnetParams params;
  };
  struct TitaNet {
    murel::TitaNetParams params;
  };

  // Alternative index = wire index.
  std::variant<std::unique_ptr<AudioInsightCrnn>, Passthrough, std::unique_ptr<Dfn>, std::unique_ptr<DfnVad>,
               std::unique_ptr<FastEnhancer>, std::unique_ptr<ObservabilityUnet>, std::unique_ptr<TitaNet>>
      value{Passthrough{}};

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

inline constexpr uint32_t kModelNetworkCount = 7;

DecodeStatus decode_model_network(SectionReader& r, ModelNetwork& out);

DecodeStatus decode_usize_pair(SectionReader& r, murel::UsizePair& out);
DecodeStatus decode_activation(SectionReader& r, murel::Activation& out);
DecodeStatus decode_option_activation(SectionReader& r, std::optional<murel::Activation>& out);
DecodeStatus decode_upsample_conv(SectionReader& r, murel::UpsampleConv& out);
DecodeStatus decode_vad_config(SectionReader& r, murel::deep_filter_net::VadConfig& out);
DecodeStatus decode_option_vad_config(SectionReader& r, std::optional<murel::deep_filter_net::VadConfig>& out);
DecodeStatus decode_option_speaker_fusion_config(SectionReader& r, std::optional<murel::SpeakerFusionConfig>& out);
DecodeStatus decode_attention_pool_config(SectionReader& r, murel::AttentionPoolConfig& out);
DecodeStatus decode_attention_pool_params(SectionReader& r, murel::AttentionPoolParams& out);
DecodeStatus decode_gru_params(SectionReader& r, murel::GruParams& out);
DecodeStatus decode_conv2d_norm_act_params(SectionReader& r, murel::Conv2dNormActParams& out);
DecodeStatus decode_grouped_linear_params(SectionReader& r, murel::GroupedLinearParams& out);
DecodeStatus decode_squeezed_gru_params(SectionReader& r, murel::SqueezedGruParams& out);
DecodeStatus decode_dfn_encoder_params(SectionReader& r, murel::DfnEncoderParams& out);
DecodeStatus decode_vad_decoder_params(SectionReader& r, murel::VadDecoderParams& out);
DecodeStatus decode_unet_encoder_stage_params(SectionReader& r, murel::UnetEncoderStageParams& out);

}  // namespace veqmodel
