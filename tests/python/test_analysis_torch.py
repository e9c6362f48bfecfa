"""The PyTorch mirror of the analysis network (veqtools.train.analysis_torch) computes what the engine
computes: same input frames (the collector's transform and its analysis noise floor), same layers,
same score combination, on random weights and several network shapes."""

import argparse
import dataclasses
import os

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import veq_sdk  # noqa: E402
from conftest import ROOT  # noqa: E402

from veqtools import analysis_labels as lab  # noqa: E402
from veqtools.train import analysis_torch as at  # noqa: E402
from veqtools.veqmodel import write_model  # noqa: E402

RATE = 16000


def randomised(config, seed):
    """A network in eval mode with random weights and batch-norm statistics far from the defaults."""
    torch.manual_seed(seed)
    net = at.Crnn(config)
    with torch.no_grad():
        for m in net.norms:
            m.running_mean.uniform_(-0.2, 0.2)
            m.running_var.uniform_(0.3, 2.0)
            m.weight.uniform_(0.5, 1.5)
            m.bias.uniform_(-0.3, 0.3)
        for h in (net.head1, net.head2):
            h.norm.weight.uniform_(0.5, 1.5)
            h.norm.bias.uniform_(-0.3, 0.3)
    return net.eval()


def audio_cases(rate=RATE):
    rng = np.random.default_rng(3)
    t = np.arange(5 * rate) / rate
    tone = (0.3 * np.sin(2 * np.pi * 440 * t) * (t % 1 < 0.6)).astype(np.float32)
    return {
        "noise": (rng.standard_normal(5 * rate) * 0.1).astype(np.float32),
        "gated tone": tone,
        "silence": np.zeros(5 * rate, np.float32),  # the engine's noise floor alone
        "short": (rng.standard_normal(3 * rate) * 0.2).astype(np.float32),  # padded with zeros
    }


CONFIGS = {
    "shipped": at.CrnnConfig(),
    "overlapping segments": dataclasses.replace(at.CrnnConfig(), segment_frames=64, segment_hop=48, channels1=3,
                                                channels2=5, channels3=6, kernel=(5, 3), pool1_size=(40, 30),
                                                pool2_size=(20, 11), pool3_size=(7, 4), gru_layers=1,
                                                gru_hidden_size=12, head_hidden=9, risk_weights=(0.2, 0.7, 0.1)),
    # A model that sees up to 12 kHz: the collector works at the model's rate, its floor filtered for it.
    "24 kHz": dataclasses.replace(at.CrnnConfig(), **at.BANDS[24000], channels1=4, channels2=8, channels3=8),
    # First-pool cells of two bins (--pool1): the pools are adaptive, so the later layers keep their shapes.
    "fine first pool": dataclasses.replace(at.CrnnConfig(), channels1=4, channels2=8, channels3=8,
                                           pool1_size=(128, 50)),
}


@pytest.mark.parametrize("name", sorted(CONFIGS))
def test_mirror_matches_the_engine(tmp_path, name):
    config = CONFIGS[name]
    net = randomised(config, seed=len(name))
    path = tmp_path / "analysis.veqmodel"
    write_model(str(path), at.section(net))
    model = veq_sdk.Model.from_file(str(path))
    fa = veq_sdk.FileAnalyzer(model)
    rate, hop = config.sample_rate, config.hop_size
    # Input at another rate goes through the collector's transform at that rate (its floor too): a
    # narrower input leaves the model's top bins empty, a wider one loses its own.
    for device in sorted({rate, 16000, 24000, 44100}):
        for case, x in audio_cases(device).items():
            engine = np.array([getattr(fa.analyze(x, device)[0], f) for f in lab.SCORES])
            padded = np.zeros(5 * device, np.float32)
            padded[:x.size] = x
            with torch.no_grad():
                heard = torch.from_numpy(padded + lab.engine_floor(padded.size, device))[None]
                mags = at.magnitudes(heard, config, device)
                mirror = at.seven_scores(net.scores(mags), config.risk_weights)[0].numpy()
            np.testing.assert_allclose(engine, mirror, atol=2e-5, err_msg=f"{name}: {case} at {device} Hz")
    # The streaming pair scores the same window as the file analyzer after a reset.
    collector, analyzer = veq_sdk.analyzer_pair(model)
    collector.initialize(veq_sdk.ProcessorConfig(rate, hop))
    x = audio_cases(rate)["noise"]
    for i in range(0, x.size, hop):
        collector.buffer(x[i:i + hop])
    streamed = np.array([getattr(analyzer.analyze_buffered(), f) for f in lab.SCORES])
    np.testing.assert_allclose(streamed, [getattr(fa.analyze(x, rate)[0], f) for f in lab.SCORES], atol=1e-6)


def test_mirror_export_round_trips_the_configuration(tmp_path):
    config = CONFIGS["overlapping segments"]
    assert at.CrnnConfig.from_json(config.to_json()) == config
    model = veq_sdk.Model.from_file(str(_written(tmp_path, at.Crnn(config).eval())))
    assert model.get_id() == "veq-analysis-16k"
    assert model.get_optimal_sample_rate() == config.sample_rate
    assert model.get_optimal_block_size(config.sample_rate) == config.hop_size
    (tmp_path / "wide").mkdir()
    wide = veq_sdk.Model.from_file(str(_written(tmp_path / "wide", at.Crnn(CONFIGS["24 kHz"]).eval())))
    assert wide.get_id() == "veq-analysis-24k"  # tools and logs tell the models apart by id


def _written(tmp_path, net):
    path = tmp_path / "m.veqmodel"
    write_model(str(path), at.section(net))
    return path


@pytest.mark.parametrize("name", sorted(CONFIGS))
def test_model_file_reads_back_into_the_mirror(tmp_path, name):
    # Training can start from a shipped file: every weight and batch-norm statistic comes back in
    # place (a transposed or misplaced tensor would change the state, and the file written again).
    config = CONFIGS[name]
    net = randomised(config, seed=7)
    path = _written(tmp_path, net)
    back = at.from_veqmodel(str(path), config)
    for k, v in net.state_dict().items():
        if v.dtype == torch.float32:
            assert torch.equal(back.state_dict()[k], v), k
    again = tmp_path / "again"
    again.mkdir()
    assert _written(again, back).read_bytes() == path.read_bytes()


def test_model_file_loads_in_the_configuration_it_stores(tmp_path):
    # Training starts from any shipped file as it was written: the widths shipped before today's, either
    # rate, a finer first pool. A guess among known layouts would read a finer pool's file as today's
    # pool (its weights have the same shapes). A file of another network is refused.
    configs = [dataclasses.replace(at.CrnnConfig(), **widths)
               for widths in ({}, dict(channels1=12, channels2=32, channels3=64),
                              dict(channels1=4, channels2=16, channels3=32), at.BANDS[24000])]
    for i, config in enumerate(configs + list(CONFIGS.values())):
        path = tmp_path / f"{i}.veqmodel"
        write_model(str(path), at.section(randomised(config, seed=2)))
        assert at.from_model_file(str(path)).c == config
    with pytest.raises(ValueError, match="analysis network"):
        at.from_model_file(os.path.join(ROOT, "models", "vad.veqmodel"))


def test_refined_network_keeps_its_weights_and_refuses_a_pool_outside_the_band():
    net = randomised(at.CrnnConfig(channels1=4, channels2=8, channels3=8), seed=5)
    fine = at.refined(net, 128)
    assert fine.c.pool1_size == (128, 50) and fine.c.pool2_size == net.c.pool2_size
    for k, v in net.state_dict().items():
        assert torch.equal(fine.state_dict()[k], v), k
    mags = at.magnitudes(torch.randn(2, 5 * RATE) * 0.1, net.c)
    with torch.no_grad():
        assert fine.scores(mags).shape == net.scores(mags).shape
    for rows in (8, 300):  # below the second pool's rows, above the transform's bins
        with pytest.raises(ValueError, match="first pool"):
            at.refined(net, rows)


def test_model_file_of_another_configuration_is_refused(tmp_path):
    path = _written(tmp_path, randomised(CONFIGS["overlapping segments"], seed=1))
    with pytest.raises(ValueError):
        at.from_veqmodel(str(path), CONFIGS["shipped"])


@pytest.mark.parametrize("freeze", [True, False])
def test_fine_tune_keeps_the_loaded_norm_statistics_only_when_asked(freeze):
    # A fine-tune with frozen norms normalises by the loaded statistics (its training forward pass is the
    # model's own) and leaves them as loaded, after a checkpoint is written too; otherwise a training batch
    # moves them.
    from veqtools.train import analysis_train

    config = CONFIGS["overlapping segments"]
    net = randomised(config, seed=5)
    before = {k: v.clone() for k, v in net.state_dict().items() if "running" in k}
    x = torch.from_numpy(np.stack(list(audio_cases().values())[:2]))
    mags = at.magnitudes(x, config)
    with torch.no_grad():
        expected = net.scores(mags)
    analysis_train.train_mode(net, freeze)
    assert net.training
    at.section(net)  # the trainer writes a model file at every evaluation, mid-run
    assert net.training
    with torch.no_grad():
        got = net.scores(mags)
    moved = [k for k, v in before.items() if not torch.equal(net.state_dict()[k], v)]
    if freeze:
        torch.testing.assert_close(got, expected)
        assert moved == []
    else:
        assert moved


def test_training_only_the_risk_head_leaves_the_other_scores_exactly():
    # Optimiser steps with weight decay must not touch a frozen parameter (decay alone would move it):
    # head 2's seven outputs stay bit for bit while the risk head learns.
    from veqtools.train import analysis_train

    config = CONFIGS["overlapping segments"]
    net = randomised(config, seed=3).eval()
    x = torch.from_numpy(np.stack(list(audio_cases().values())[:2]))
    mags = at.magnitudes(x, config)
    before = {k: v.clone() for k, v in net.state_dict().items()}
    with torch.no_grad():
        h1, h2 = net(mags)
    analysis_train.train_only(net, ("head1.",))
    analysis_train.train_mode(net, True)
    opt = torch.optim.AdamW(net.parameters(), lr=1e-2, weight_decay=1e-4)
    for _ in range(3):
        a, b = net(mags)
        (a.sum() + b.sum()).backward()
        opt.step()
        opt.zero_grad()
    net.eval()
    with torch.no_grad():
        h1_after, h2_after = net(mags)
    moved = [k for k, v in net.state_dict().items() if not torch.equal(v, before[k])]
    assert moved and all(k.startswith("head1.") for k in moved), moved
    torch.testing.assert_close(h2_after, h2)
    assert not torch.allclose(h1_after, h1)
    with pytest.raises(SystemExit):
        analysis_train.train_only(net, ("nothing.",))


@pytest.mark.parametrize("widths", [
    {"channels1": 7},
    {"channels2": 9, "channels3": 11},
    {"channels1": 5, "channels2": 8, "channels3": 10},
])
def test_widened_network_starts_from_the_narrow_ones_scores_and_can_train_its_new_parts(widths):
    # New channels feed the old ones and the GRU through zero weights: the scores are
    # the trained network's, yet a training step reaches those weights (a widening that froze or dropped
    # them would train nothing new); the export carries the new widths.
    config = CONFIGS["overlapping segments"]
    net = randomised(config, seed=9)
    x = torch.from_numpy(np.stack(list(audio_cases().values())[:2]))
    mags = at.magnitudes(x, config)
    wide = at.widened(net, mags, **widths)
    with torch.no_grad():
        torch.testing.assert_close(wide.scores(mags), net.scores(mags))
    wide.scores(mags).sum().backward()
    feeds = {"channels1": wide.convs[1].weight.grad[:, config.channels1:],
             "channels2": wide.convs[2].weight.grad[:, config.channels2:],
             "channels3": wide.gru.weight_ih_l0.grad[:, config.channels3 * config.pool3_size[0]:]}
    for k, v in widths.items():
        assert getattr(wide.c, k) == v
        assert getattr(wide.export().config, k) == v
        assert feeds[k].abs().sum() > 0, k


def test_network_carried_to_a_wider_band_keeps_its_weights_and_learns_the_new_band():
    # The band above 8 kHz enters only through GRU weights that start at zero, yet a training step
    # reaches them; every other weight is the 16 kHz network's, the first convolution's scaled for
    # the longer transform; a narrower band is refused.
    config = dataclasses.replace(CONFIGS["shipped"], channels1=3, channels2=4, channels3=5)
    net = randomised(config, seed=4)
    ext = at.extended(net, 24000)
    assert ext.c.sample_rate == 24000 and ext.c.fft_size == 768 and ext.c.pool3_size[0] == 12
    old, new = net.state_dict(), ext.state_dict()
    gru = new["gru.weight_ih_l0"].view(-1, 5, 12)
    torch.testing.assert_close(gru[:, :, :8], old["gru.weight_ih_l0"].view(-1, 5, 8))
    assert not gru[:, :, 8:].any()
    torch.testing.assert_close(new["convs.0.weight"], old["convs.0.weight"] * 512 / 768)
    for k, v in old.items():
        if k not in ("gru.weight_ih_l0", "convs.0.weight"):
            assert torch.equal(new[k], v), k
    x = torch.from_numpy(np.stack(list(audio_cases(24000).values())[:2]))
    ext.train()
    ext.scores(at.magnitudes(x, ext.c)).sum().backward()
    assert ext.gru.weight_ih_l0.grad.view(-1, 5, 12)[:, :, 8:].abs().sum() > 0
    with pytest.raises(ValueError):
        at.extended(ext, 16000)


def test_a_carried_network_hears_16_khz_input_as_the_narrow_one_but_at_the_edge():
    # At 16 kHz input the carried network differs from the 16 kHz one only where the empty band above
    # 8 kHz meets the cells below it: with those rows zeroed after every layer (the narrow network's
    # padding) the scores are the narrow network's; as carried, an empty band is no padding.
    from veqtools.train import analysis_edge

    config = dataclasses.replace(CONFIGS["shipped"], channels1=3, channels2=4, channels3=5)
    net = randomised(config, seed=4)
    ext = at.extended(net, 24000)
    x = torch.from_numpy(np.stack([audio_cases(16000)[k] for k in ("noise", "gated tone")]))
    with torch.no_grad():
        want = net.scores(at.magnitudes(x, net.c))
        heard = at.magnitudes(x, ext.c, 16000)
        torch.testing.assert_close(analysis_edge.EdgeZeroed(ext, net.c).scores(heard), want, atol=1e-5, rtol=1e-4)
        assert (ext.scores(heard) - want).abs().max() > 1e-3
    assert any(on for on, _, _ in analysis_edge.silent_band(ext))


def test_a_network_silenced_on_an_empty_band_keeps_that_band_zero_through_every_layer():
    # Once no layer answers an all-zero input, 16 kHz input's empty top band stays zero after every
    # layer, so zeroing it there (the narrow network's padding) changes nothing.
    from veqtools.train import analysis_edge
    from veqtools.train import analysis_train

    config = dataclasses.replace(CONFIGS["shipped"], channels1=3, channels2=4, channels3=5)
    ext = at.extended(randomised(config, seed=4), 24000)
    analysis_train.silence_empty_band(ext)
    assert not any(on for on, _, _ in analysis_edge.silent_band(ext))
    x = torch.from_numpy(np.stack([audio_cases(16000)[k] for k in ("noise", "gated tone")]))
    with torch.no_grad():
        heard = at.magnitudes(x, ext.c, 16000)
        torch.testing.assert_close(ext.scores(heard), analysis_edge.EdgeZeroed(ext, config).scores(heard))


@pytest.mark.parametrize("widths", [{"channels1": 2}, {"channels3": 5}, {"gru_hidden_size": 20}])
def test_widening_refuses_a_narrower_or_unknown_width(widths):
    config = CONFIGS["overlapping segments"]
    net = randomised(config, seed=9)
    with pytest.raises(ValueError):
        at.widened(net, at.magnitudes(torch.zeros(1, 16000), config), **widths)


def test_a_narrow_share_of_each_batch_is_heard_as_the_engine_hears_its_rate(tmp_path):
    # 16 kHz clips in a 24 kHz network's batch: the same frames, the band above 8 kHz empty.
    from veqtools.train import analysis_train
    from veqtools.train.analysis_data import QUANTITIES

    rng = np.random.default_rng(0)
    for folder, rate in (("wide", 24000), ("narrow", 16000)):
        (tmp_path / folder).mkdir()
        np.savez(tmp_path / folder / "train-000.npz",
                 audio=(rng.standard_normal((4, 5 * rate)) * 0.1).astype(np.float16),
                 **{k: np.zeros(4, np.float32) for k in QUANTITIES})
    wide, narrow = (analysis_train.Clips(str(tmp_path / f), "train") for f in ("wide", "narrow"))
    net = randomised(CONFIGS["24 kHz"], seed=2)
    heard = []
    net.register_forward_pre_hook(lambda module, inputs: heard.append(inputs[0]))
    args = argparse.Namespace(batch=16, narrow_share=0.5, lr=1e-3, warmup=1, silent_band=False, rank_weight=0.5,
                              output_weights=analysis_train.output_weights([1.0] * 7))
    opt = torch.optim.SGD(net.parameters(), lr=1e-3)
    loss = analysis_train.train_step(net, opt, (wide, narrow), np.random.default_rng(1), args, 0.0, 0)
    mags = heard[0]
    assert np.isfinite(loss) and mags.shape == (16, 500, 385)
    top_empty = (mags[:, :, 257:].amax(dim=(1, 2)) == 0).numpy()
    assert 0 < top_empty.sum() < 16
    assert (mags[:, :, 1:257].amin(dim=(1, 2)) > 0).all()


def test_ranking_term_orders_only_labelled_pairs_apart_by_more_than_the_margin():
    from veqtools.train import analysis_train
    w = analysis_train.output_weights([1.0] * 7)
    t = torch.tensor([0.0, 0.3, 0.6, 0.61])[:, None].repeat(1, 10)
    m = torch.ones_like(t)
    up = torch.tensor([-3.0, 0.0, 3.0, 2.0])[:, None].repeat(1, 10)  # 0.6 and 0.61 tie: either order
    # in order, reversed, and with the risk outputs' labels all proxies (so they order nothing)
    in_order = analysis_train.rank_loss(up, t, m, w)
    reversed_ = analysis_train.rank_loss(-up, t, m, w)
    proxy = m.clone()
    proxy[:, :3] = 0.5
    assert float(in_order) < 0.1 < 2.0 < float(reversed_)
    assert torch.isclose(analysis_train.rank_loss(up, t, proxy, w), in_order)  # the same per output
    risk_only = torch.zeros(10)
    risk_only[:3] = 1.0
    assert float(analysis_train.rank_loss(up, t, proxy, risk_only)) == 0.0
    assert float(analysis_train.rank_loss(up, torch.full_like(t, 0.2), m, w)) == 0.0  # all tied: no pair
    logits = (-up).clone().requires_grad_(True)
    analysis_train.rank_loss(logits, t, m, w).backward()
    assert (logits.grad[0] > 0).all() and (logits.grad[2] < 0).all()  # each pushed towards its label's order


def test_shards_written_while_training_are_taken_in_without_copying_the_loaded_ones(tmp_path):
    from veqtools.train import analysis_train
    from veqtools.train.analysis_data import QUANTITIES

    def write(index, clips):
        audio = np.full((clips, 16), index, np.float16)
        np.savez(tmp_path / f"train-{index:03d}.npz", audio=audio,
                 **{k: np.full(clips, index, np.float32) for k in QUANTITIES})

    write(0, 3)
    write(1, 2)
    clips = analysis_train.Clips(str(tmp_path), "train")
    first = clips.parts[0]
    assert not clips.refresh() and len(clips) == 5
    write(2, 4)
    assert clips.refresh() and len(clips) == 9
    assert clips.parts[0] is first  # shared with the forked workers: never copied
    assert [float(clips.audio(i)[0]) for i in range(9)] == [0, 0, 0, 1, 1, 2, 2, 2, 2]
    np.testing.assert_array_equal(clips.q["loss_rate"], [0, 0, 0, 1, 1, 2, 2, 2, 2])
