"""The PyTorch networks we train against the engine, hop by hop, on seeded random weights: the 16 kHz
enhancement network (veqtools.train.dfn_torch, written by veqtools.train.export) and the 48 kHz
one (veqtools.dfn3_torch, written by the DeepFilterNet3 importer). A model trained in PyTorch is
only worth shipping if the engine plays what was trained."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import veq_sdk  # noqa: E402


@pytest.fixture(autouse=True)
def one_thread():
    # These graphs are tiny: on a busy machine PyTorch's thread pool costs seconds per call.
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


def engine_output(path, x, rate, block):
    proc = veq_sdk.Processor(veq_sdk.Model.from_file(str(path)), veq_sdk.ProcessorConfig(rate, block))
    proc.get_context().set_parameter(veq_sdk.ProcessorParameter.EnhancementLevel, 1.0)
    n = x.size // block * block
    return np.concatenate([proc.process(np.ascontiguousarray(x[i:i + block])) for i in range(0, n, block)])


def test_signal(rate, seconds, seed):
    """Speech-band tones in noise whose level steps by up to 35 dB between hops, so the features'
    running statistics, the gains and every GRU state move."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate)
    t = np.arange(n) / rate
    x = 0.1 * np.sin(2 * np.pi * 220 * t) + 0.05 * np.sin(2 * np.pi * 1700 * t) + 0.03 * rng.standard_normal(n)
    steps = np.repeat(10 ** (rng.uniform(-35, 0, n // (rate // 50) + 1) / 20), rate // 50)[:n]
    return (x * steps).astype(np.float32)


test_signal.__test__ = False  # a helper, not a test


def snr_db(got, want):
    err = np.sum((np.asarray(got, np.float64) - want) ** 2)
    return 10 * np.log10(np.sum(np.asarray(want, np.float64) ** 2) / max(err, 1e-300))


@pytest.mark.parametrize("overrides", [{}, {"channels": 16, "separable": False, "df_lookahead": 2,
                                             "encoder_gru_layers": 2, "erb_gru_layers": 1}])
def test_16k_network_matches_the_engine(tmp_path, overrides):
    from veqtools.train import dfn_torch as d
    from veqtools.train import export
    torch.manual_seed(3)
    net = d.DeepFilterNet(d.NetConfig(**overrides)).eval()
    with torch.no_grad():
        for m in net.modules():
            # Trained norms are never the identity: give them statistics and affine terms of their own.
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.normal_(0, 0.3)
                m.running_var.uniform_(0.5, 2.0)
                m.weight.uniform_(0.5, 1.5)
                m.bias.normal_(0, 0.2)
    export.export_all(net, str(tmp_path))
    c = net.c
    x = test_signal(c.sample_rate, 1.5, seed=7)
    got = engine_output(tmp_path / "enhancement.veqmodel", x, c.sample_rate, c.hop_size)
    with torch.no_grad():
        out = net(d.stft(torch.from_numpy(x)[None], c))[0]
        want = d.istft(out, c)[0].numpy()
    assert got.shape == want.shape
    # Sample for sample, with no lag search: the mirror's output is the engine's, delay included.
    # Float rounding alone leaves ~130 dB; one norm's variance off by 2% already falls to ~100 dB.
    assert np.max(np.abs(got)) > 1e-3
    assert snr_db(got, want) > 110.0


@pytest.mark.parametrize("weights,min_snr", [("bf16", 45.0), ("q8", 30.0)])
def test_16k_export_with_narrow_weights_stays_near_float32(tmp_path, weights, min_snr):
    from veqtools.train import dfn_torch as d
    from veqtools.train import export
    torch.manual_seed(4)
    net = d.DeepFilterNet(d.NetConfig()).eval()
    (tmp_path / "f32").mkdir()
    (tmp_path / weights).mkdir()
    export.export_all(net, str(tmp_path / "f32"))
    export.export_all(net, str(tmp_path / weights), weights)
    assert (tmp_path / weights / "enhancement.veqmodel").read_bytes()[7] == 8  # container version 8
    c = net.c
    x = test_signal(c.sample_rate, 1.0, seed=8)
    ref = engine_output(tmp_path / "f32" / "enhancement.veqmodel", x, c.sample_rate, c.hop_size)
    got = engine_output(tmp_path / weights / "enhancement.veqmodel", x, c.sample_rate, c.hop_size)
    assert snr_db(got, ref) > min_snr


def test_48k_network_matches_the_engine(tmp_path):
    pytest.importorskip("onnx")
    from veqtools import dfn3_onnx, dfn3_torch
    from veqtools import veqmodel as w
    from veqtools import import_dfn3
    from reference.make_dfn3_cases import small_config
    config = small_config(df={"sr": 48000, "fft_size": 960, "hop_size": 480, "nb_df": 96})
    weights = dfn3_onnx.random_weights(config, seed=9)
    path = tmp_path / "dfn3.veqmodel"
    w.write_model(str(path), import_dfn3.section(config, weights))
    hop = int(config["df"]["hop_size"])
    x = test_signal(48000, 0.6, seed=8)
    x = x[:x.size // hop * hop]
    got = engine_output(path, x, 48000, hop)
    model = dfn3_torch.Dfn3(config).load_weights(weights)
    with torch.no_grad():
        want = model(torch.from_numpy(x)[None], flush=False)[0].numpy()
    delay = got.size - want.size
    assert delay >= 0
    assert np.max(np.abs(want)) > 1e-3
    assert snr_db(got[delay:], want) > 110.0
