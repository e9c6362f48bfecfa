"""The PyTorch mirror of DeepFilterNet3 against the NumPy reference on random weights: the same
samples out of the stream, the same gains and coefficients per frame, a lossless weight round
trip, and gradients reaching every weight (it is meant for fine-tuning)."""

import os

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from veqtools import dfn3_onnx  # noqa: E402
from veqtools import dfn3_reference as R  # noqa: E402
from veqtools import dfn3_torch  # noqa: E402

CONFIG = {"df": dict(sr=48000, fft_size=960, hop_size=480, nb_erb=32, nb_df=96, norm_tau=1, lsnr_max=35,
                     lsnr_min=-15, min_nb_erb_freqs=2, df_order=5, df_lookahead=2),
          "deepfilternet": dict(conv_lookahead=2, conv_ch=64, emb_hidden_dim=256, emb_num_layers=3,
                                enc_linear_groups=32, linear_groups=16, conv_dec_mode="transposed",
                                df_hidden_dim=256, df_num_layers=2, df_gru_skip="groupedlinear",
                                df_pathway_kernel_size_t=5, enc_concat=False)}


@pytest.fixture(scope="module")
def setup():
    torch.set_num_threads(3)
    weights = dfn3_onnx.random_weights(CONFIG, seed=11)
    rng = np.random.default_rng(5)
    # Level steps between hops, so the running norms and the gains move.
    x = rng.normal(0, 0.05, 480 * 24) * np.repeat(rng.uniform(0.05, 3.0, 24), 480)
    model = dfn3_torch.Dfn3(CONFIG).load_weights(weights).double()
    return weights, x, model


def test_stream_matches_the_reference(setup):
    weights, x, model = setup
    ref = R.Dfn3Reference(CONFIG, weights)
    with torch.no_grad():
        for flush in (False, True):
            want = ref.process(x, flush=flush)
            got = model(torch.as_tensor(x)[None], flush=flush)[0].numpy()
            assert got.shape == want.shape
            np.testing.assert_allclose(got, want, atol=1e-10 * np.abs(want).max())


def test_frames_match_the_reference(setup):
    weights, x, model = setup
    ref = R.Dfn3Reference(CONFIG, weights)
    specs, fe, fs = R.frames_of(ref, x)
    m, coefs, lsnr = ref.network(fe, fs)
    with torch.no_grad():
        spec = model.analysis(torch.as_tensor(x)[None])
        np.testing.assert_allclose(spec[0].numpy(), specs, atol=1e-12)
        out = model.enhance(spec)
    np.testing.assert_allclose(out["gains"][0].numpy(), m, atol=1e-10)
    np.testing.assert_allclose(out["coefs"][0].numpy(), coefs, atol=1e-10)
    np.testing.assert_allclose(out["lsnr"][0].numpy(), lsnr, atol=1e-9)


def test_weights_round_trip_and_train(setup):
    weights, x, _ = setup
    model = dfn3_torch.Dfn3(CONFIG).load_weights(weights)
    back = model.export_weights()
    assert back.keys() == weights.keys()
    assert all(back[k].dtype == np.float32 and np.array_equal(back[k], weights[k]) for k in weights)
    y = model(torch.as_tensor(x[:480 * 10], dtype=torch.float32)[None])
    y.pow(2).mean().backward()
    # The LSNR head and the DF alpha head (df_fc_a) are off the signal path; every other weight learns.
    on_path = [(n, p) for n, p in model.named_parameters() if "lsnr_fc" not in n and "df_fc_a" not in n]
    dead = [n for n, p in on_path if p.grad is None or not torch.isfinite(p.grad).all() or p.grad.abs().max() == 0]
    assert not dead
    with pytest.raises(ValueError, match="do not fit"):
        model.load_weights({k: v for k, v in weights.items() if k != "df_dec.df_skip.weight"})


def test_vad_head_keys_give_the_writers_records():
    """The `vad.*` keys of the trained head's npz become the same records as the head's own export."""
    import dataclasses
    pytest.importorskip("scipy")  # the training script's mixtures need it
    from veqtools.train import dfn3_vad
    from veqtools.train.dfn_torch import VadDecoder
    torch.manual_seed(0)
    head = VadDecoder(dfn3_vad.vad_config(channels=6, extra_blocks=2))
    with torch.no_grad():
        for m in head.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.normal_()
                m.running_var.uniform_(0.5, 2.0)
    keys = {"vad." + k: v.numpy() for k, v in head.state_dict().items() if not k.endswith("num_batches_tracked")}
    keys.update({"vad.config.channels": np.int64(6), "vad.config.extra_blocks": np.int64(2),
                 "vad.config.kernel": np.array([1, 3])})
    config, params = dfn3_vad.vad_params(keys)
    assert (config.channels, config.extra_blocks, tuple(config.kernel), config.input_size) == (6, 2, (1, 3), 512)
    want = dataclasses.asdict(head.export())
    got = dataclasses.asdict(params)

    def same(a, b):
        if isinstance(a, dict):
            return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
        if isinstance(a, (list, tuple)):
            return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
        if isinstance(a, np.ndarray):
            return a.dtype == b.dtype and np.array_equal(a, b)
        return a == b
    assert same(got, want)
