// Canonical text dump of a decoded ModelSection: one "path = value" line per leaf, in wire
// order, in the same format as the Python writer's dump, so a round trip compares line by line.
#pragma once

#include <zlib.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "veqmodel/container.h"

namespace veqmodel_test {

using namespace murel;
using namespace veqmodel;

class SectionDumper {
 public:
  explicit SectionDumper(const uint8_t* weights_base) : base_(weights_base) {}

  std::vector<std::string> lines;

  void section(const ModelSection& s) {
    std::string hex;
    for (unsigned char c : s.id) hex += fmt("%02x", c);
    leaf("id", hex);
    u64("bump_arena_size", s.bump_arena_size);
    u64("stack_arena_size", s.stack_arena_size);
    u64("heap_arena_size", s.heap_arena_size);
    network(s.network);
    metadata(s.metadata);
  }

 private:
  const uint8_t* base_;

  template <class... A>
  static std::string fmt(const char* f, A... a) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a...);
    return buf;
  }
  static std::string sub(const std::string& p, const char* name) { return p + "." + name; }
  static std::string idx(const std::string& p, size_t i) { return p + "[" + std::to_string(i) + "]"; }

  void leaf(const std::string& path, const std::string& v) { lines.push_back(path + " = " + v); }
  void u64(const std::string& p, uint64_t v) { leaf(p, std::to_string(v)); }
  void f32(const std::string& p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    leaf(p, fmt("f32:%08x", bits));
  }
  void flag(const std::string& p, bool v) { leaf(p, v ? "1" : "0"); }
  void act(const std::string& p, Activation a) { u64(p, static_cast<uint64_t>(a)); }
  void pair(const std::string& p, const UsizePair& v) {
    leaf(p, fmt("(%" PRIu64 ", %" PRIu64 ")", v.first, v.second));
  }
  void duration(const std::string& p, const Duration& d) {
    u64(sub(p, "secs"), d.secs);
    u64(sub(p, "nanos"), d.nanos);
  }

  void tensor(const std::string& p, const Tensor& t) {
    const uint8_t* d = reinterpret_cast<const uint8_t*>(t.data());
    const uint64_t off = static_cast<uint64_t>(d - base_);
    const uint32_t crc = static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), d, static_cast<uInt>(t.len() * 4)));
    const uint64_t* s = t.shape4();
    const uint64_t* st = t.strides4();
    leaf(p, fmt("tensor off=%" PRIu64 " len=%" PRIu64 " ndim=%" PRIu64 " shape=%" PRIu64 ",%" PRIu64 ",%" PRIu64
                ",%" PRIu64 " strides=%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 " crc=%08x",
                off, t.len(), t.ndim(), s[0], s[1], s[2], s[3], st[0], st[1], st[2], st[3], crc));
  }

  template <class T, class F>
  void opt(const std::string& p, const std::optional<T>& v, F&& f) {
    if (v) f(p, *v);
    else leaf(p, "none");
  }
  void opt_tensor(const std::string& p, const std::optional<Tensor>& v) {
    opt(p, v, [&](const std::string& q, const Tensor& t) { tensor(q, t); });
  }
  template <class T, size_t N, class F>
  void slots(const std::string& p, const SlotList<T, N>& s, F&& f) {
    for (size_t i = 0; i < N; ++i) opt(idx(p, i), s[i], f);
  }

  template <class P>
  void wb(const std::string& p, const P& v) {
    tensor(sub(p, "weight"), v.weight);
    opt_tensor(sub(p, "bias"), v.bias);
  }
  void bn(const std::string& p, const BatchNorm2dParams& v) {
    tensor(sub(p, "weight"), v.weight);
    tensor(sub(p, "bias"), v.bias);
    tensor(sub(p, "running_mean"), v.running_mean);
    tensor(sub(p, "running_var"), v.running_var);
  }
  void gru(const std::string& p, const GruParams& v) {
    u64(sub(p, "layer_count"), v.layer_count);
    slots(sub(p, "layers"), v.layers, [&](const std::string& q, const GruLayerParams& l) {
      tensor(sub(q, "weight_ih"), l.weight_ih);
      tensor(sub(q, "weight_hh"), l.weight_hh);
      opt_tensor(sub(q, "bias_ih"), l.bias_ih);
      opt_tensor(sub(q, "bias_hh"), l.bias_hh);
    });
  }
  void cna(const std::string& p, const Conv2dNormActParams& v) {
    wb(sub(p, "conv"), v.conv);
    opt(sub(p, "pointwise"), v.pointwise, [&](const std::string& q, const Conv2dParams& c) { wb(q, c); });
    opt(sub(p, "norm"), v.norm, [&](const std::string& q, const BatchNorm2dParams& b) { bn(q, b); });
  }
  void glin(const std::string& p, const GroupedLinearParams& v) {
    u64(sub(p, "group_count"), v.group_count);
    slots(sub(p, "groups"), v.groups, [&](const std::string& q, const LinearParams& l) { wb(q, l); });
  }
  void sgru(const std::string& p, const SqueezedGruParams& v) {
    glin(sub(p, "input"), v.input);
    gru(sub(p, "gru"), v.gru);
    opt(sub(p, "output"), v.output, [&](const std::string& q, const GroupedLinearParams& g) { glin(q, g); });
  }
  void apool_cfg(const std::string& p, const AttentionPoolConfig& v) {
    for (size_t i = 0; i < 3; ++i) {
      opt(idx(sub(p, "hidden_sizes"), i), v.hidden_sizes[i], [&](const std::string& q, uint64_t h) { u64(q, h); });
    }
    act(sub(p, "hidden_activation"), v.hidden_activation);
    act(sub(p, "output_activation"), v.output_activation);
    f32(sub(p, "temperature"), v.temperature);
  }
  void apool(const std::string& p, const AttentionPoolParams& v) {
    opt_tensor(sub(p, "norm_weight"), v.norm_weight);
    opt_tensor(sub(p, "norm_bias"), v.norm_bias);
    wb(sub(p, "attention"), v.attention);
    u64(sub(p, "hidden_count"), v.hidden_count);
    slots(sub(p, "hidden"), v.hidden, [&](const std::string& q, const LinearParams& l) { wb(q, l); });
    wb(sub(p, "output"), v.output);
  }
  void vad_head(const std::string& p, const deep_filter_net::VadConfig& v) {
    u64(sub(p, "input_size"), v.input_size);
    u64(sub(p, "channels"), v.channels);
    pair(sub(p, "kernel"), v.kernel);
    u64(sub(p, "extra_blocks"), v.extra_blocks);
    u64(sub(p, "lookahead"), v.lookahead);
  }
  void encoder(const std::string& p, const DfnEncoderParams& v) {
    cna(sub(p, "erb_conv0"), v.erb_conv0);
    cna(sub(p, "erb_conv1"), v.erb_conv1);
    cna(sub(p, "erb_conv2"), v.erb_conv2);
    cna(sub(p, "erb_conv3"), v.erb_conv3);
    cna(sub(p, "df_conv0"), v.df_conv0);
    cna(sub(p, "df_conv1"), v.df_conv1);
    glin(sub(p, "df_embedding"), v.df_embedding);
    sgru(sub(p, "embedding_gru"), v.embedding_gru);
  }
  void vad_decoder(const std::string& p, const VadDecoderParams& v) {
    cna(sub(p, "first_block"), v.first_block);
    wb(sub(p, "frequency_linear"), v.frequency_linear);
    wb(sub(p, "channel_linear"), v.channel_linear);
    u64(sub(p, "block_count"), v.block_count);
    slots(sub(p, "further_blocks"), v.further_blocks,
          [&](const std::string& q, const Conv2dNormActParams& c) { cna(q, c); });
  }
  template <class C>
  void dfn_common_config(const std::string& p, const C& c) {
    u64(sub(p, "fft_size"), c.fft_size);
    u64(sub(p, "hop_size"), c.hop_size);
    u64(sub(p, "erb_bands"), c.erb_bands);
    u64(sub(p, "df_bins"), c.df_bins);
    u64(sub(p, "df_order"), c.df_order);
    u64(sub(p, "df_lookahead"), c.df_lookahead);
    u64(sub(p, "conv_lookahead"), c.conv_lookahead);
    pair(sub(p, "input_kernel"), c.input_kernel);
    pair(sub(p, "kernel"), c.kernel);
    u64(sub(p, "channels"), c.channels);
    flag(sub(p, "separable"), c.separable);
  }
  void unet_stage(const std::string& p, const UnetEncoderStageParams& v) {
    wb(sub(p, "conv1"), v.conv1);
    bn(sub(p, "bn1"), v.bn1);
    wb(sub(p, "conv2"), v.conv2);
    bn(sub(p, "bn2"), v.bn2);
  }
  void decoder_layer(const std::string& p, const DecoderLayerParams& v) {
    cna(sub(p, "merge_conv"), v.merge_conv);
    cna(sub(p, "freq_conv"), v.freq_conv);
  }

  void network(const ModelNetwork& n) {
    u64("network.variant", n.index());
    const std::string c = "network.config";
    const std::string p = "network.params";
    if (const auto* v = n.get<ModelNetwork::Dfn>()) {
      dfn_common_config(c, v->config);
      u64(sub(c, "upsample"), static_cast<uint64_t>(v->config.upsample));
      u64(sub(c, "embedding_size"), v->config.embedding_size);
      u64(sub(c, "encoder_gru_layers"), v->config.encoder_gru_layers);
      u64(sub(c, "erb_gru_layers"), v->config.erb_gru_layers);
      u64(sub(c, "df_gru_layers"), v->config.df_gru_layers);
      u64(sub(c, "linear_groups"), v->config.linear_groups);
      opt(sub(c, "erb_activation"), v->config.erb_activation, [&](const std::string& q, Activation a) { act(q, a); });
      opt(sub(c, "df_activation"), v->config.df_activation, [&](const std::string& q, Activation a) { act(q, a); });
      opt(sub(c, "vad"), v->config.vad,
          [&](const std::string& q, const deep_filter_net::VadConfig& h) { vad_head(q, h); });
      opt(sub(c, "speaker_fusion"), v->config.speaker_fusion, [&](const std::string& q, const SpeakerFusionConfig& s) {
        u64(sub(q, "feature_size"), s.feature_size);
        u64(sub(q, "speaker_size"), s.speaker_size);
        opt(sub(q, "hidden_size"), s.hidden_size, [&](const std::string& r, uint64_t h) { u64(r, h); });
      });
      const DeepFilterNetParams& pp = v->params;
      tensor(sub(p, "erb_filterbank"), pp.erb_filterbank);
      encoder(sub(p, "encoder"), pp.encoder);
      const std::string e = sub(p, "erb_decoder");
      sgru(sub(e, "embedding_gru"), pp.erb_decoder.embedding_gru);
      cna(sub(e, "skip_conv3"), pp.erb_decoder.skip_conv3);
      cna(sub(e, "level_conv3"), pp.erb_decoder.level_conv3);
      cna(sub(e, "skip_conv2"), pp.erb_decoder.skip_conv2);
      cna(sub(e, "upsample2"), pp.erb_decoder.upsample2);
      cna(sub(e, "skip_conv1"), pp.erb_decoder.skip_conv1);
      cna(sub(e, "upsample1"), pp.erb_decoder.upsample1);
      cna(sub(e, "skip_conv0"), pp.erb_decoder.skip_conv0);
      cna(sub(e, "mask_conv"), pp.erb_decoder.mask_conv);
      const std::string d = sub(p, "df_decoder");
      sgru(sub(d, "df_gru"), pp.df_decoder.df_gru);
      cna(sub(d, "df_skip_conv"), pp.df_decoder.df_skip_conv);
      glin(sub(d, "df_output"), pp.df_decoder.df_output);
      opt(sub(p, "vad_decoder"), pp.vad_decoder, [&](const std::string& q, const VadDecoderParams& x) { vad_decoder(q, x); });
      opt(sub(p, "film"), pp.film, [&](const std::string& q, const FilmFusionParams& f) {
        wb(sub(q, "linear1"), f.linear1);
        wb(sub(q, "linear2"), f.linear2);
      });
      tensor(sub(p, "erb_inverse"), pp.erb_inverse);
    } else if (const auto* v = n.get<ModelNetwork::DfnVad>()) {
      dfn_common_config(c, v->config);
      u64(sub(c, "embedding_size"), v->config.embedding_size);
      u64(sub(c, "encoder_gru_layers"), v->config.encoder_gru_layers);
      u64(sub(c, "linear_groups"), v->config.linear_groups);
      vad_head(sub(c, "vad"), v->config.vad);
      tensor(sub(p, "erb_filterbank"), v->params.erb_filterbank);
      encoder(sub(p, "encoder"), v->params.encoder);
      vad_decoder(sub(p, "vad_decoder"), v->params.vad_decoder);
    } else if (const auto* v = n.get<ModelNetwork::FastEnhancer>()) {
      const FastEnhancerConfig& k = v->config;
      const std::pair<const char*, uint64_t> sizes[] = {
          {"fft_size", k.fft_size}, {"channels", k.channels}, {"input_kernel", k.input_kernel},
          {"input_stride", k.input_stride}, {"decoder_kernel", k.decoder_kernel}, {"decoder_layers", k.decoder_layers},
          {"encoder_kernel", k.encoder_kernel}, {"encoder_lookahead", k.encoder_lookahead},
          {"encoder_layers", k.encoder_layers}, {"lookahead_layers", k.lookahead_layers},
          {"filter_order", k.filter_order}, {"rnn_former_blocks", k.rnn_former_blocks},
          {"rnn_former_channels", k.rnn_former_channels}, {"rnn_former_bins", k.rnn_former_bins},
          {"freq_hidden_size", k.freq_hidden_size}};
      for (const auto& [name, val] : sizes) u64(sub(c, name), val);
      act(sub(c, "activation"), k.activation);
      const FastEnhancerParams& pp = v->params;
      const std::string e = sub(p, "encoder");
      u64(sub(e, "layer_count"), pp.encoder.layer_count);
      cna(sub(e, "first_layer"), pp.encoder.first_layer);
      slots(sub(e, "layers"), pp.encoder.layers, [&](const std::string& q, const Conv2dNormActParams& x) { cna(q, x); });
      const std::string r = sub(p, "rnn_former");
      wb(sub(r, "freq_in"), pp.rnn_former.freq_in);
      wb(sub(r, "freq_out"), pp.rnn_former.freq_out);
      cna(sub(r, "conv_in"), pp.rnn_former.conv_in);
      cna(sub(r, "conv_out"), pp.rnn_former.conv_out);
      u64(sub(r, "block_count"), pp.rnn_former.block_count);
      slots(sub(r, "blocks"), pp.rnn_former.blocks, [&](const std::string& q, const RnnFormerBlockParams& b) {
        gru(sub(q, "gru"), b.gru);
        wb(sub(q, "gru_linear"), b.gru_linear);
        wb(sub(q, "freq_linear1"), b.freq_linear1);
        wb(sub(q, "freq_linear2"), b.freq_linear2);
        wb(sub(q, "channel_linear"), b.channel_linear);
      });
      const std::string d = sub(p, "decoder");
      u64(sub(d, "layer_count"), pp.decoder.layer_count);
      decoder_layer(sub(d, "output_layer"), pp.decoder.output_layer);
      slots(sub(d, "layers"), pp.decoder.layers,
            [&](const std::string& q, const DecoderLayerParams& x) { decoder_layer(q, x); });
    } else if (const auto* v = n.get<ModelNetwork::ObservabilityUnet>()) {
      const ObservabilityUnetConfig& k = v->config;
      u64(sub(c, "fft_size"), k.fft_size);
      u64(sub(c, "hop_size"), k.hop_size);
      u64(sub(c, "base_channels"), k.base_channels);
      pair(sub(c, "kernel"), k.kernel);
      u64(sub(c, "stage_count"), k.stage_count);
      u64(sub(c, "head1_size"), k.head1_size);
      u64(sub(c, "head2_size"), k.head2_size);
      apool_cfg(sub(c, "head1"), k.head1);
      apool_cfg(sub(c, "head2"), k.head2);
      const ObservabilityUnetParams& pp = v->params;
      u64(sub(p, "stage_count"), pp.stage_count);
      slots(sub(p, "stages"), pp.stages, [&](const std::string& q, const UnetEncoderStageParams& s) { unet_stage(q, s); });
      unet_stage(sub(p, "bottleneck"), pp.bottleneck);
      wb(sub(p, "projection"), pp.projection);
      apool(sub(p, "head1"), pp.head1);
      apool(sub(p, "head2"), pp.head2);
    } else if (const auto* v = n.get<ModelNetwork::AudioInsightCrnn>()) {
      const AudioInsightCrnnConfig& k = v->config;
      u64(sub(c, "segment_frames"), k.segment_frames);
      u64(sub(c, "segment_hop"), k.segment_hop);
      u64(sub(c, "channels1"), k.channels1);
      u64(sub(c, "channels2"), k.channels2);
      u64(sub(c, "channels3"), k.channels3);
      pair(sub(c, "kernel"), k.kernel);
      pair(sub(c, "pool1_size"), k.pool1_size);
      pair(sub(c, "pool2_size"), k.pool2_size);
      pair(sub(c, "pool3_size"), k.pool3_size);
      u64(sub(c, "gru_layers"), k.gru_layers);
      u64(sub(c, "gru_hidden_size"), k.gru_hidden_size);
      u64(sub(c, "head1_size"), k.head1_size);
      u64(sub(c, "head2_size"), k.head2_size);
      apool_cfg(sub(c, "head1"), k.head1);
      apool_cfg(sub(c, "head2"), k.head2);
      const AudioInsightCrnnParams& pp = v->params;
      const std::pair<const Conv2dParams*, const BatchNorm2dParams*> layers[] = {
          {&pp.conv1, &pp.bn1}, {&pp.conv2, &pp.bn2}, {&pp.conv3, &pp.bn3},
          {&pp.conv4, &pp.bn4}, {&pp.conv5, &pp.bn5}, {&pp.conv6, &pp.bn6}};
      for (size_t i = 0; i < 6; ++i) {
        wb(p + ".conv" + std::to_string(i + 1), *layers[i].first);
        bn(p + ".bn" + std::to_string(i + 1), *layers[i].second);
      }
      gru(sub(p, "gru"), pp.gru);
      apool(sub(p, "head1"), pp.head1);
      apool(sub(p, "head2"), pp.head2);
    } else if (const auto* v = n.get<ModelNetwork::TitaNet>()) {
      const TitaNetParams& pp = v->params;
      tensor(sub(p, "mel_filterbank"), pp.mel_filterbank);
      u64(sub(p, "block_count"), pp.block_count);
      slots(sub(p, "blocks"), pp.blocks, [&](const std::string& q, const JasperBlockParams& b) {
        u64(sub(q, "repeat_count"), b.repeat_count);
        slots(sub(q, "repeats"), b.repeats, [&](const std::string& r, const JasperConvBlockParams& x) {
          wb(sub(r, "depthwise"), x.depthwise);
          wb(sub(r, "pointwise"), x.pointwise);
          bn(sub(r, "norm"), x.norm);
        });
        wb(sub(q, "se_linear1"), b.se_linear1);
        wb(sub(q, "se_linear2"), b.se_linear2);
        opt(sub(q, "residual"), b.residual, [&](const std::string& r, const JasperResidualParams& x) {
          wb(sub(r, "conv"), x.conv);
          bn(sub(r, "norm"), x.norm);
        });
      });
      wb(sub(p, "pool_conv"), pp.pool_conv);
      bn(sub(p, "pool_conv_norm"), pp.pool_conv_norm);
      wb(sub(p, "attention_conv"), pp.attention_conv);
      bn(sub(p, "pool_norm"), pp.pool_norm);
      wb(sub(p, "projection"), pp.projection);
    } else if (const auto* v = n.get<ModelNetwork::Dfn3>()) {
      dfn3(c, p, v->config, v->params);
    }
  }

  void packed(const std::string& p, const PackedGroupedLinearParams& v) { tensor(sub(p, "weight"), v.weight); }
  void packed_gru(const std::string& p, const PackedSqueezedGruParams& v) {
    packed(sub(p, "input"), v.input);
    gru(sub(p, "gru"), v.gru);
    opt(sub(p, "output"), v.output, [&](const std::string& q, const PackedGroupedLinearParams& g) { packed(q, g); });
  }
  void dfn3(const std::string& c, const std::string& p, const DeepFilterNet3Config& k, const DeepFilterNet3Params& pp) {
    dfn_common_config(c, k);
    const std::pair<const char*, uint64_t> sizes[] = {
        {"df_pathway_kernel", k.df_pathway_kernel}, {"embedding_size", k.embedding_size},
        {"encoder_gru_layers", k.encoder_gru_layers}, {"erb_gru_layers", k.erb_gru_layers},
        {"df_gru_layers", k.df_gru_layers}};
    for (const auto& [name, val] : sizes) u64(sub(c, name), val);
    f32(sub(c, "norm_alpha"), k.norm_alpha);
    opt(sub(c, "lsnr"), k.lsnr, [&](const std::string& q, const LsnrRange& r) {
      f32(sub(q, "min_db"), r.min_db);
      f32(sub(q, "max_db"), r.max_db);
    });
    opt(sub(c, "vad"), k.vad, [&](const std::string& q, const deep_filter_net::VadConfig& h) { vad_head(q, h); });
    tensor(sub(p, "erb_filterbank"), pp.erb_filterbank);
    tensor(sub(p, "erb_inverse"), pp.erb_inverse);
    tensor(sub(p, "erb_norm_start"), pp.erb_norm_start);
    tensor(sub(p, "df_norm_start"), pp.df_norm_start);
    const std::string e = sub(p, "encoder");
    const std::pair<const char*, const Conv2dNormActParams*> convs[] = {
        {"erb_conv0", &pp.encoder.erb_conv0}, {"erb_conv1", &pp.encoder.erb_conv1},
        {"erb_conv2", &pp.encoder.erb_conv2}, {"erb_conv3", &pp.encoder.erb_conv3},
        {"df_conv0", &pp.encoder.df_conv0}, {"df_conv1", &pp.encoder.df_conv1}};
    for (const auto& [name, b] : convs) cna(sub(e, name), *b);
    packed(sub(e, "df_embedding"), pp.encoder.df_embedding);
    packed_gru(sub(e, "embedding_gru"), pp.encoder.embedding_gru);
    opt(sub(e, "lsnr"), pp.encoder.lsnr, [&](const std::string& q, const LinearParams& l) { wb(q, l); });
    const std::string r = sub(p, "erb_decoder");
    const Dfn3ErbDecoderParams& rd = pp.erb_decoder;
    packed_gru(sub(r, "embedding_gru"), rd.embedding_gru);
    const std::pair<const char*, const Conv2dNormActParams*> levels[] = {
        {"skip_conv3", &rd.skip_conv3}, {"level_conv3", &rd.level_conv3}, {"skip_conv2", &rd.skip_conv2},
        {"upsample2", &rd.upsample2}, {"skip_conv1", &rd.skip_conv1}, {"upsample1", &rd.upsample1},
        {"skip_conv0", &rd.skip_conv0}, {"mask_conv", &rd.mask_conv}};
    for (const auto& [name, b] : levels) cna(sub(r, name), *b);
    const std::string d = sub(p, "df_decoder");
    packed_gru(sub(d, "df_gru"), pp.df_decoder.df_gru);
    packed(sub(d, "df_skip"), pp.df_decoder.df_skip);
    cna(sub(d, "df_pathway"), pp.df_decoder.df_pathway);
    packed(sub(d, "df_output"), pp.df_decoder.df_output);
    opt(sub(p, "vad_decoder"), pp.vad_decoder, [&](const std::string& q, const VadDecoderParams& x) { vad_decoder(q, x); });
  }

  void stft(const std::string& p, const StftConfig& s) {
    u64(sub(p, "sample_rate"), s.sample_rate);
    u64(sub(p, "fft_size"), s.fft_size);
    u64(sub(p, "window_size"), s.window_size);
    u64(sub(p, "window_type"), static_cast<uint64_t>(s.window_type));
    u64(sub(p, "window_symmetry"), static_cast<uint64_t>(s.window_symmetry));
    u64(sub(p, "hop_size"), s.hop_size);
  }
  void vad_cfg(const std::string& p, const VadConfig& v) {
    f32(sub(p, "sensitivity"), v.sensitivity);
    duration(sub(p, "minimum_speech_duration"), v.minimum_speech_duration);
    duration(sub(p, "speech_hold_duration"), v.speech_hold_duration);
  }
  template <class M>
  void enhancement_tail(const std::string& p, const M& m) {
    auto of32 = [&](const std::string& q, float f) { f32(q, f); };
    opt(sub(p, "default_enhancement_level"), m.default_enhancement_level, of32);
    opt(sub(p, "enhancement_level_scale"), m.enhancement_level_scale, of32);
    opt(sub(p, "vad"), m.vad, [&](const std::string& q, const VadConfig& v) { vad_cfg(q, v); });
    opt(sub(p, "mixer"), m.mixer, [&](const std::string& q, const DynamicOaConfig& x) {
      duration(sub(q, "smoothing_time"), x.smoothing_time);
      duration(sub(q, "onset_time"), x.onset_time);
      duration(sub(q, "hold_time"), x.hold_time);
      f32(sub(q, "vad_threshold_low_clip"), x.vad_threshold_low_clip);
      f32(sub(q, "vad_threshold_max"), x.vad_threshold_max);
      f32(sub(q, "max_dry_wet"), x.max_dry_wet);
      f32(sub(q, "routing_threshold"), x.routing_threshold);
      duration(sub(q, "routing_time"), x.routing_time);
    });
  }

  void metadata(const ModelMetadata& m) {
    const std::string p = "metadata";
    u64("metadata.variant", m.kind());
    if (const auto* v = m.get<ModelMetadata::Enhancement>()) {
      stft(sub(p, "stft"), v->stft);
      u64(sub(p, "lookahead"), v->lookahead);
      enhancement_tail(p, *v);
    } else if (const auto* v = m.get<ModelMetadata::TseEnhancement>()) {
      stft(sub(p, "stft"), v->stft);
      u64(sub(p, "lookahead"), v->lookahead);
      u64(sub(p, "embedding_key"), v->embedding_key);
      enhancement_tail(p, *v);
    } else if (const auto* v = m.get<ModelMetadata::Vad>()) {
      stft(sub(p, "stft"), v->stft);
      u64(sub(p, "lookahead"), v->lookahead);
      vad_cfg(sub(p, "vad"), v->vad);
    } else if (const auto* v = m.get<ModelMetadata::Analysis>()) {
      stft(sub(p, "stft"), v->stft);
      u64(sub(p, "max_frames"), v->max_frames);
      u64(sub(p, "min_frames"), v->min_frames);
      for (size_t i = 0; i < 3; ++i) f32(idx(sub(p, "risk_weights"), i), v->risk_weights[i]);
      opt(sub(p, "streaming"), v->streaming, [&](const std::string& q, const StreamingConfig& s) {
        u64(sub(q, "value_a"), s.value_a);
        u64(sub(q, "value_b"), s.value_b);
      });
    } else if (const auto* v = m.get<ModelMetadata::Enrollment>()) {
      stft(sub(p, "stft"), v->stft);
      u64(sub(p, "window_frames"), v->window_frames);
      u64(sub(p, "runner_value_a"), v->runner_value_a);
      u64(sub(p, "runner_value_b"), v->runner_value_b);
      u64(sub(p, "spare_value"), v->spare_value);
    }
  }
};

}  // namespace veqmodel_test
