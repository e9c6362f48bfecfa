"""The plugin file in a LADSPA host against the command users run on files: its output, shifted by
what its latency port reports, is what veq-enhance writes for the same file (both run the default
48 kHz model, the plugin its built-in copy), at the level both are given."""

from __future__ import annotations

import subprocess

import numpy as np
import pytest

import plugin_files
import veq_plugin
from conftest import child_env, tool_command

sf = pytest.importorskip("soundfile")


@pytest.fixture(scope="module")
def host():
    bundle = plugin_files.bundle()
    if bundle is None:
        pytest.skip(plugin_files.NO_BUNDLE)
    return plugin_files.Ladspa(bundle / veq_plugin.PLUGIN_FILE)


def noisy(rate: int, channels: int, seconds: float) -> np.ndarray:
    """Speech-like tones in noise, different per channel."""
    rng = np.random.default_rng(rate + channels)
    t = np.arange(int(seconds * rate)) / rate
    cols = [0.3 * np.sin(2 * np.pi * (180 + 40 * c) * t) * (1 + np.sin(2 * np.pi * 3 * t)) / 2
            + 0.05 * rng.standard_normal(len(t)) for c in range(channels)]
    return np.stack(cols, axis=1).astype(np.float32)


@pytest.mark.parametrize("rate,channels,level", [
    (16000, 1, 1.0),
    (44100, 2, 1.0),
    (48000, 1, 0.5),
    (48000, 2, 1.0),
])
def test_output_shifted_by_the_latency_port_is_veq_enhances(host, tmp_path, rate, channels, level):
    audio = noisy(rate, channels, 2.0)
    sf.write(str(tmp_path / "in.wav"), audio, rate, subtype="FLOAT")
    r = subprocess.run(tool_command("enhance") + ["in.wav", "out.wav", "--level", str(level), "-q"], cwd=tmp_path,
                       env=child_env(), capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    enhanced, _ = sf.read(str(tmp_path / "out.wav"), dtype="float32", always_2d=True)

    label = veq_plugin.LADSPA_LABELS["mono" if channels == 1 else "stereo"]
    out, latency = host.run(label, audio, rate, {"Enhancement level": level})
    out = out.reshape(len(audio), channels)
    assert latency == rate * 40 // 1000, latency  # 40 ms at each of these rates
    n = len(audio) - latency
    np.testing.assert_allclose(out[latency:], enhanced[:n], rtol=0, atol=1e-6)
