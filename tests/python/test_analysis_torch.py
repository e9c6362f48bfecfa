"""The PyTorch mirror of the analysis network (tools/train/analysis_torch.py) computes what the engine
computes: same input frames (the collector's transform and its analysis noise floor), same layers,
same score combination, on random weights and several network shapes."""

import dataclasses

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import veq_sdk  # noqa: E402
from conftest import ROOT  # noqa: E402

from veqtools import analysis_labels as lab  # noqa: E402
import analysis_torch as at  # noqa: E402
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


def audio_cases():
    rng = np.random.default_rng(3)
    t = np.arange(5 * RATE) / RATE
    tone = (0.3 * np.sin(2 * np.pi * 440 * t) * (t % 1 < 0.6)).astype(np.float32)
    return {
        "noise": (rng.standard_normal(5 * RATE) * 0.1).astype(np.float32),
        "gated tone": tone,
        "silence": np.zeros(5 * RATE, np.float32),  # the engine's noise floor alone
        "short": (rng.standard_normal(3 * RATE) * 0.2).astype(np.float32),  # padded with zeros
    }


CONFIGS = {
    "shipped": at.CrnnConfig(),
    "overlapping segments": dataclasses.replace(at.CrnnConfig(), segment_frames=64, segment_hop=48, channels1=3,
                                                channels2=5, channels3=6, kernel=(5, 3), pool1_size=(40, 30),
                                                pool2_size=(20, 11), pool3_size=(7, 4), gru_layers=1,
                                                gru_hidden_size=12, head_hidden=9, risk_weights=(0.2, 0.7, 0.1)),
}


@pytest.mark.parametrize("name", sorted(CONFIGS))
def test_mirror_matches_the_engine(tmp_path, name):
    config = CONFIGS[name]
    net = randomised(config, seed=len(name))
    path = tmp_path / "analysis.veqmodel"
    write_model(str(path), at.section(net))
    model = veq_sdk.Model.from_file(str(path))
    fa = veq_sdk.FileAnalyzer(model)
    for case, x in audio_cases().items():
        engine = np.array([getattr(fa.analyze(x, RATE)[0], f) for f in lab.SCORES])
        padded = np.zeros(5 * RATE, np.float32)
        padded[:x.size] = x
        with torch.no_grad():
            mags = at.magnitudes(torch.from_numpy(padded + lab.engine_floor())[None], config)
            mirror = at.seven_scores(net.scores(mags), config.risk_weights)[0].numpy()
        np.testing.assert_allclose(engine, mirror, atol=2e-5, err_msg=f"{name}: {case}")
    # The streaming pair scores the same window as the file analyzer after a reset.
    collector, analyzer = veq_sdk.analyzer_pair(model)
    collector.initialize(veq_sdk.ProcessorConfig(RATE, 160))
    x = audio_cases()["noise"]
    for i in range(0, x.size, 160):
        collector.buffer(x[i:i + 160])
    streamed = np.array([getattr(analyzer.analyze_buffered(), f) for f in lab.SCORES])
    np.testing.assert_allclose(streamed, [getattr(fa.analyze(x, RATE)[0], f) for f in lab.SCORES], atol=1e-6)


def test_mirror_export_round_trips_the_configuration(tmp_path):
    config = CONFIGS["overlapping segments"]
    assert at.CrnnConfig.from_json(config.to_json()) == config
    model = veq_sdk.Model.from_file(str(_written(tmp_path, at.Crnn(config).eval())))
    assert model.get_id() == at.MODEL_ID
    assert model.get_optimal_sample_rate() == config.sample_rate
    assert model.get_optimal_block_size(config.sample_rate) == config.hop_size


def _written(tmp_path, net):
    path = tmp_path / "m.veqmodel"
    write_model(str(path), at.section(net))
    return path
