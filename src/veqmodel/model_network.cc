#include "veqmodel/model_network.h"

#include <new>

#include "veqmodel/tensor_record.h"

namespace veqmodel {

using namespace murel;

namespace {

template <class T, size_t N, class F>
DecodeStatus decode_slots(SectionReader& r, uint64_t& count, SlotList<T, N>& slots, const char* type_name, F&& fn) {
  VEQ_DECODE_TRY(read_varint_u64(r, count));
  for (auto& slot : slots) VEQ_DECODE_TRY(decode_option(r, slot, type_name, fn));
  return {};
}

template <class P>
DecodeStatus decode_option_weight_bias(SectionReader& r, std::optional<P>& out, const char* type_name) {
  return decode_option(r, out, type_name, [](SectionReader& rr, P& p) { return decode_weight_bias(rr, p); });
}

DecodeStatus decode_linear_slot(SectionReader& r, LinearParams& p) { return decode_weight_bias(r, p); }

DecodeStatus decode_bn_slot(SectionReader& r, BatchNorm2dParams& p) { return decode_batch_norm_2d_params(r, p); }

DecodeStatus decode_gru_layer(SectionReader& r, GruLayerParams& p) {
  VEQ_DECODE_TRY(decode_tensor(r, p.weight_ih));
  VEQ_DECODE_TRY(decode_tensor(r, p.weight_hh));
  VEQ_DECODE_TRY(decode_option_tensor(r, p.bias_ih));
  return decode_option_tensor(r, p.bias_hh);
}

DecodeStatus decode_film_fusion_params(SectionReader& r, FilmFusionParams& p) {
  VEQ_DECODE_TRY(decode_weight_bias(r, p.linear1));
  return decode_weight_bias(r, p.linear2);
}

DecodeStatus decode_erb_decoder_params(SectionReader& r, ErbDecoderParams& p) {
  VEQ_DECODE_TRY(decode_squeezed_gru_params(r, p.embedding_gru));
  for (Conv2dNormActParams* c : {&p.skip_conv3, &p.level_conv3, &p.skip_conv2, &p.upsample2, &p.skip_conv1,
                                 &p.upsample1, &p.skip_conv0, &p.mask_conv}) {
    VEQ_DECODE_TRY(decode_conv2d_norm_act_params(r, *c));
  }
  return {};
}

DecodeStatus decode_df_decoder_params(SectionReader& r, DfDecoderParams& p) {
  VEQ_DECODE_TRY(decode_squeezed_gru_params(r, p.df_gru));
  VEQ_DECODE_TRY(decode_conv2d_norm_act_params(r, p.df_skip_conv));
  return decode_grouped_linear_params(r, p.df_output);
}

DecodeStatus decode_dfn_config(SectionReader& r, DeepFilterNetConfig& c) {
  for (uint64_t* v : {&c.fft_size, &c.hop_size, &c.erb_bands, &c.df_bins, &c.df_order, &c.df_lookahead,
                      &c.conv_lookahead}) {
    VEQ_DECODE_TRY(read_varint_u64(r, *v));
  }
  VEQ_DECODE_TRY(decode_usize_pair(r, c.input_kernel));
  VEQ_DECODE_TRY(decode_usize_pair(r, c.kernel));
  VEQ_DECODE_TRY(read_varint_u64(r, c.channels));
  VEQ_DECODE_TRY(read_bool(r, c.separable));
  VEQ_DECODE_TRY(decode_upsample_conv(r, c.upsample));
  for (uint64_t* v : {&c.embedding_size, &c.encoder_gru_layers, &c.erb_gru_layers, &c.df_gru_layers,
                      &c.linear_groups}) {
    VEQ_DECODE_TRY(read_varint_u64(r, *v));
  }
  VEQ_DECODE_TRY(decode_option_activation(r, c.erb_activation));
  VEQ_DECODE_TRY(decode_option_activation(r, c.df_activation));
  VEQ_DECODE_TRY(decode_option_vad_config(r, c.vad));
  return decode_option_speaker_fusion_config(r, c.speaker_fusion);
}

DecodeStatus decode_dfn_params(SectionReader& r, DeepFilterNetParams& p) {
  VEQ_DECODE_TRY(decode_tensor(r, p.erb_filterbank));
  VEQ_DECODE_TRY(decode_dfn_encoder_params(r, p.encoder));
  VEQ_DECODE_TRY(decode_erb_decoder_params(r, p.erb_decoder));
  VEQ_DECODE_TRY(decode_df_decoder_params(r, p.df_decoder));
  VEQ_DECODE_TRY(decode_option(r, p.vad_decoder, "Option<VadDecoderParams>", decode_vad_decoder_params));
  VEQ_DECODE_TRY(decode_option(r, p.film, "Option<FilmFusionParams>", decode_film_fusion_params));
  return decode_tensor(r, p.erb_inverse);
}

DecodeStatus decode_dfn_vad_config(SectionReader& r, DfnVadConfig& c) {
  for (uint64_t* v : {&c.fft_size, &c.hop_size, &c.erb_bands, &c.df_bins, &c.df_order, &c.df_lookahead,
                      &c.conv_lookahead}) {
    VEQ_DECODE_TRY(read_varint_u64(r, *v));
  }
  VEQ_DECODE_TRY(decode_usize_pair(r, c.input_kernel));
  VEQ_DECODE_TRY(decode_usize_pair(r, c.kernel));
  VEQ_DECODE_TRY(read_varint_u64(r, c.channels));
  VEQ_DECODE_TRY(read_bool(r, c.separable));
  for (uint64_t* v : {&c.embedding_size, &c.encoder_gru_layers, &c.linear_groups}) {
    VEQ_DECODE_TRY(read_varint_u64(r, *v));
  }
  return decode_vad_config(r, c.vad);
}

DecodeStatus decode_dfn_vad_params(SectionReader& r, DfnVadParams& p) {
  VEQ_DECODE_TRY(decode_tensor(r, p.erb_filterbank));
  VEQ_DECODE_TRY(decode_dfn_encoder_params(r, p.encoder));
  return decode_vad_decoder_params(r, p.vad_decoder);
}

DecodeStatus decode_fast_enhancer_config(SectionReader& r, FastEnhancerConfig& c) {
  for (uint64_t* v : {&c.fft_size, &c.channels, &c.input_kernel, &c.input_stride, &c.decoder_kernel,
                      &c.decoder_layers, &c.encoder_kernel, &c.encoder_lookahead, &c.encoder_layers,
                      &c.lookahead_layers, &c.filter_order, &c.rnn_former_blocks, &c.rnn_former_channels,
                      &c.rnn_former_bins, &c.freq_hidden_size}) {
    VEQ_DECODE_TRY(read_varint_u64(r, *v));
  }
  return decode_activation(r, c.activation);
}

DecodeStatus decode_rnn_former_block(SectionReader& r, RnnFormerBlockParams& b) {
  VEQ_DECODE_TRY(decode_gru_params(r, b.gru));
  for (LinearParams* l : {&b.gru_linear, &b.freq_linear1, &b.freq_linear2, &b.channel_linear}) {
    VEQ_DECODE_TRY(decode_weight_bias(r, *l));
  }
  return {};
}

DecodeStatus decode_decoder_layer(SectionReader& r, DecoderLayerParams& d) {
  VEQ_DECODE_TRY(decode_conv2d_norm_act_params(r, d.merge_conv));
  return decode_conv2d_norm_act_params(r, d.freq_conv);
}

DecodeStatus decode_fast_enhancer_params(SectionReader& r, FastEnhancerParams& p) {
  FastEnhancerEncoderParams& e = p.encoder;
  VEQ_DECODE_TRY(read_varint_u64(r, e.layer_count));
  VEQ_DECODE_TRY(decode_conv2d_norm_act_params(r, e.first_layer));
  for (auto& slot : e.layers) {
    VEQ_DECODE_TRY(decode_option(r, slot, "Option<Conv2dNormActParams>", decode_conv2d_norm_act_params));
  }
  RnnFormerParams& f = p.rnn_former;
  VEQ_DECODE_TRY(decode_weight_bias(r, f.freq_in));
  VEQ_DECODE_TRY(decode_weight_bias(r, f.freq_out));
  VEQ_DECODE_TRY(decode_conv2d_norm_act_params(r, f.conv_in));
  VEQ_DECODE_TRY(decode_conv2d_norm_act_params(r, f.conv_out));
  VEQ_DECODE_TRY(decode_slots(r, f.block_count, f.blocks, "Option<RnnFormerBlockParams>", decode_rnn_former_block));
  FastEnhancerDecoderParams& d = p.decoder;
  VEQ_DECODE_TRY(read_varint_u64(r, d.layer_count));
  VEQ_DECODE_TRY(decode_decoder_layer(r, d.output_layer));
  for (auto& slot : d.layers) {
    VEQ_DECODE_TRY(decode_option(r, slot, "Option<DecoderLayerParams>", decode_decoder_layer));
  }
  return {};
}

DecodeStatus decode_unet_config(SectionReader& r, ObservabilityUnetConfig& c) {
  VEQ_DECODE_TRY(read_varint_u64(r, c.fft_size));
  VEQ_DECODE_TRY(read_varint_u64(r, c.hop_size));
  VEQ_DECODE_TRY(read_varint_u64(r, c.base_channels));
  VEQ_DECODE_TRY(decode_usize_pair(r, c.kernel));
  VEQ_DECODE_TRY(read_varint_u64(r, c.stage_count));
  VEQ_DECODE_TRY(read_varint_u64(r, c.head1_size));
  VEQ_DECODE_TRY(read_varint_u64(r, c.head2_size));
  VEQ_DECODE_TRY(decode_attention_pool_config(r, c.head1));
  return decode_attention_pool_config(r, c.head2);
}

DecodeStatus decode_unet_params(SectionReader& r, ObservabilityUnetParams& p) {
  VEQ_DECODE_TRY(decode_slots(r, p.stage_count, p.stages, "Option<UnetEncoderStageParams>",
                              decode_unet_encoder_stage_params));
  VEQ_DECODE_TRY(decode_unet_encoder_stage_params(r, p.bottleneck));
  VEQ_DECODE_TRY(decode_weight_bias(r, p.projection));
  VEQ_DECODE_TRY(decode_attention_pool_params(r, p.head1));
  return decode_attention_pool_params(r, p.head2);
}

DecodeStatus decode_crnn_config(SectionReader& r, AudioInsightCrnnConfig& c) {
  for (uint64_t* v : {&c.segment_frames, &c.segment_hop, &c.channels1, &c.channels2, &c.channels3}) {
    VEQ_DECODE_TRY(read_varint_u64(r, *v));
  }
  for (UsizePair* v : {&c.kernel, &c.pool1_size, &c.pool2_size, &c.pool3_size}) {
    VEQ_DECODE_TRY(decode_usize_pair(r, *v));
  }
  for (uint64_t* v : {&c.gru_layers, &c.gru_hidden_size, &c.head1_size, &c.head2_size}) {
    VEQ_DECODE_TRY(read_varint_u64(r, *v));
  }
  VEQ_DECODE_TRY(decode_attention_pool_config(r, c.head1));
  return decode_attention_pool_config(r, c.head2);
}

DecodeStatus decode_crnn_params(SectionReader& r, AudioInsightCrnnParams& p) {
  const std::pair<Conv2dParams*, BatchNorm2dParams*> layers[] = {
      {&p.conv1, &p.bn1}, {&p.conv2, &p.bn2}, {&p.conv3, &p.bn3},
      {&p.conv4, &p.bn4}, {&p.conv5, &p.bn5}, {&p.conv6, &p.bn6}};
  for (const auto& [conv, bn] : layers) {
    VEQ_DECODE_TRY(decode_weight_bias(r, *conv));
    VEQ_DECODE_TRY(decode_batch_norm_2d_params(r, *bn));
  }
  VEQ_DECODE_TRY(decode_gru_params(r, p.gru));
  VEQ_DECODE_TRY(decode_attention_pool_params(r, p.head1));
  return decode_attention_pool_params(r, p.head2);
}

DecodeStatus decode_jasper_conv_block(SectionReader& r, JasperConvBlockParams& b) {
  VEQ_DECODE_TRY(decode_weight_bias(r, b.depthwise));
  VEQ_DECODE_TRY(decode_weight_bias(r, b.pointwise));
  return decode_batch_norm_2d_params(r, b.norm);
}

DecodeStatus decode_jasper_residual(SectionReader& r, JasperResidualParams& b) {
  VEQ_DECODE_TRY(decode_weight_bias(r, b.conv));
  return decode_batch_norm_2d_params(r, b.norm);
}

DecodeStatus decode_jasper_block(SectionReader& r, JasperBlockParams& b) {
  VEQ_DECODE_TRY(decode_slots(r, b.repeat_count, b.repeats, "Option<JasperConvBlockParams>", decode_jasper_conv_block));
  VEQ_DECODE_TRY(decode_weight_bias(r, b.se_linear1));
  VEQ_DECODE_TRY(decode_weight_bias(r, b.se_linear2));
  return decode_option(r, b.residual, "Option<JasperResidualParams>", decode_jasper_residual);
}

DecodeStatus decode_titanet_params(SectionReader& r, TitaNetParams& p) {
  VEQ_DECODE_TRY(decode_tensor(r, p.mel_filterbank));
  VEQ_DECODE_TRY(decode_slots(r, p.block_count, p.blocks, "Option<JasperBlockParams>", decode_jasper_block));
  VEQ_DECODE_TRY(decode_weight_bias(r, p.pool_conv));
  VEQ_DECODE_TRY(decode_batch_norm_2d_params(r, p.pool_conv_norm));
  VEQ_DECODE_TRY(decode_weight_bias(r, p.attention_conv));
  VEQ_DECODE_TRY(decode_batch_norm_2d_params(r, p.pool_norm));
  return decode_weight_bias(r, p.projection);
}

// Decodes straight into the variant's heap block: the records are large, and a failure
// releases the block with everything decoded so far.
template <class V, class F>
DecodeStatus decode_boxed(SectionReader& r, ModelNetwork& out, F&& fn) {
  std::unique_ptr<V> block(new (std::nothrow) V());
  if (!block) return SectionDecodeError::with_message("out of memory for the model network records");
  VEQ_DECODE_TRY(fn(r, *block));
  out.value = std::move(block);
  return {};
}

}  // namespace

DecodeStatus decode_usize_pair(SectionReader& r, UsizePair& out) {
  VEQ_DECODE_TRY(read_varint_u64(r, out.first));
  return read_varint_u64(r, out.second);
}

DecodeStatus decode_activation(SectionReader& r, Activation& out) {
  uint32_t index = 0;
  VEQ_DECODE_TRY(read_enum_index(r, kActivationCount, "Activation", index));
  out = static_cast<Activation>(index);
  return {};
}

DecodeStatus decode_option_activation(SectionReader& r, std::optional<Activation>& out) {
  return decode_option(r, out, "Option<Activation>", decode_activation);
}

DecodeStatus decode_upsample_conv(SectionReader& r, UpsampleConv& out) {
  uint32_t index = 0;
  VEQ_DECODE_TRY(read_enum_index(r, kUpsampleConvCount, "UpsampleConv", index));
  out = static_cast<UpsampleConv>(index);
  return {};
}

DecodeStatus decode_vad_config(SectionReader& r, deep_filter_net::VadConfig& out) {
  VEQ_DECODE_TRY(read_varint_u64(r, out.input_size));
  VEQ_DECODE_TRY(read_varint_u64(r, out.channels));
  VEQ_DECODE_TRY(decode_usize_pair(r, out.kernel));
  VEQ_DECODE_TRY(read_varint_u64(r, out.extra_blocks));
  return read_varint_u64(r, out.lookahead);
}

DecodeStatus decode_option_vad_config(SectionReader& r, std::optional<deep_filter_net::VadConfig>& out) {
  return decode_option(r, out, "Option<deep_filter_net::VadConfig>",
                       [](SectionReader& rr, deep_filter_net::VadConfig& v) { return decode_vad_config(rr, v); });
}

DecodeStatus decode_option_speaker_fusion_config(SectionReader& r, std::optional<SpeakerFusionConfig>& out) {
  return decode_option(r, out, "Option<SpeakerFusionConfig>", [](SectionReader& rr, SpeakerFusionConfig& s) {
    VEQ_DECODE_TRY(read_varint_u64(rr, s.feature_size));
    VEQ_DECODE_TRY(read_varint_u64(rr, s.speaker_size));
    return decode_option_usize(rr, s.hidden_size);
  });
}

DecodeStatus decode_attention_pool_config(SectionReader& r, AttentionPoolConfig& out) {
  VEQ_DECODE_TRY(decode_option_usize_triple(r, out.hidden_sizes));
  VEQ_DECODE_TRY(decode_activation(r, out.hidden_activation));
  VEQ_DECODE_TRY(decode_activation(r, out.output_activation));
  return read_f32(r, out.temperature);
}

DecodeStatus decode_attention_pool_params(SectionReader& r, AttentionPoolParams& out) {
  VEQ_DECODE_TRY(decode_option_tensor(r, out.norm_weight));
  VEQ_DECODE_TRY(decode_option_tensor(r, out.norm_bias));
  VEQ_DECODE_TRY(decode_weight_bias(r, out.attention));
  VEQ_DECODE_TRY(decode_slots(r, out.hidden_count, out.hidden, "Option<LinearParams>", decode_linear_slot));
  return decode_weight_bias(r, out.output);
}

DecodeStatus decode_gru_params(SectionReader& r, GruParams& out) {
  return decode_slots(r, out.layer_count, out.layers, "Option<GruLayerParams>", decode_gru_layer);
}

DecodeStatus decode_conv2d_norm_act_params(SectionReader& r, Conv2dNormActParams& out) {
  VEQ_DECODE_TRY(decode_weight_bias(r, out.conv));
  VEQ_DECODE_TRY(decode_option_weight_bias(r, out.pointwise, "Option<Conv2dParams>"));
  return decode_option(r, out.norm, "Option<BatchNorm2dParams>", decode_bn_slot);
}

DecodeStatus decode_grouped_linear_params(SectionReader& r, GroupedLinearParams& out) {
  return decode_slots(r, out.group_count, out.groups, "Option<LinearParams>", decode_linear_slot);
}

DecodeStatus decode_squeezed_gru_params(SectionReader& r, SqueezedGruParams& out) {
  VEQ_DECODE_TRY(decode_grouped_linear_params(r, out.input));
  VEQ_DECODE_TRY(decode_gru_params(r, out.gru));
  return decode_option(r, out.output, "Option<GroupedLinearParams>", decode_grouped_linear_params);
}

DecodeStatus decode_dfn_encoder_params(SectionReader& r, DfnEncoderParams& out) {
  for (Conv2dNormActParams* c : {&out.erb_conv0, &out.erb_conv1, &out.erb_conv2, &out.erb_conv3, &out.df_conv0,
                                 &out.df_conv1}) {
    VEQ_DECODE_TRY(decode_conv2d_norm_act_params(r, *c));
  }
  VEQ_DECODE_TRY(decode_grouped_linear_params(r, out.df_embedding));
  return decode_squeezed_gru_params(r, out.embedding_gru);
}

DecodeStatus decode_vad_decoder_params(SectionReader& r, VadDecoderParams& out) {
  VEQ_DECODE_TRY(decode_conv2d_norm_act_params(r, out.first_block));
  VEQ_DECODE_TRY(decode_weight_bias(r, out.frequency_linear));
  VEQ_DECODE_TRY(decode_weight_bias(r, out.channel_linear));
  return decode_slots(r, out.block_count, out.further_blocks, "Option<Conv2dNormActParams>",
                      decode_conv2d_norm_act_params);
}

DecodeStatus decode_unet_encoder_stage_params(SectionReader& r, UnetEncoderStageParams& out) {
  VEQ_DECODE_TRY(decode_weight_bias(r, out.conv1));
  VEQ_DECODE_TRY(decode_batch_norm_2d_params(r, out.bn1));
  VEQ_DECODE_TRY(decode_weight_bias(r, out.conv2));
  return decode_batch_norm_2d_params(r, out.bn2);
}

DecodeStatus decode_model_network(SectionReader& r, ModelNetwork& out) {
  uint32_t index = 0;
  VEQ_DECODE_TRY(read_enum_index(r, kModelNetworkCount, "ModelNetwork", index));
  switch (index) {
    case 0:
      return decode_boxed<ModelNetwork::AudioInsightCrnn>(r, out, [](SectionReader& rr, auto& n) {
        VEQ_DECODE_TRY(decode_crnn_config(rr, n.config));
        return decode_crnn_params(rr, n.params);
      });
    case 1:
      out.value = ModelNetwork::Passthrough{};
      return {};
    case 2:
      return decode_boxed<ModelNetwork::Dfn>(r, out, [](SectionReader& rr, auto& n) {
        VEQ_DECODE_TRY(decode_dfn_config(rr, n.config));
        return decode_dfn_params(rr, n.params);
      });
    case 3:
      return decode_boxed<ModelNetwork::DfnVad>(r, out, [](SectionReader& rr, auto& n) {
        VEQ_DECODE_TRY(decode_dfn_vad_config(rr, n.config));
        return decode_dfn_vad_params(rr, n.params);
      });
    case 4:
      return decode_boxed<ModelNetwork::FastEnhancer>(r, out, [](SectionReader& rr, auto& n) {
        VEQ_DECODE_TRY(decode_fast_enhancer_config(rr, n.config));
        return decode_fast_enhancer_params(rr, n.params);
      });
    case 5:
      return decode_boxed<ModelNetwork::ObservabilityUnet>(r, out, [](SectionReader& rr, auto& n) {
        VEQ_DECODE_TRY(decode_unet_config(rr, n.config));
        return decode_unet_params(rr, n.params);
      });
    default:
      return decode_boxed<ModelNetwork::TitaNet>(
          r, out, [](SectionReader& rr, auto& n) { return decode_titanet_params(rr, n.params); });
  }
}

}  // namespace veqmodel
