"""Speech-enhancement and VAD quality of the shipped models against peers, on held-out mixtures.

    pip install -r requirements-bench.txt
    python3 bench/quality.py [--data build/train/data] [--clips 60] [--model models/enhancement.veqmodel]

The held-out set: utterances of the test split (voices never used in training or tuning; made by
tools/train/synth_speech.py) mixed with procedural noise (tools/train/mixtures.py) from seeds
that training never draws, at SNRs from -5 to 20 dB, plus clean-only clips (speech at -40 to -18 dBFS
while active) for the level check.
Every method sees the same 16 kHz clip; ours runs through veq_sdk at 48 kHz (its output delay
removed), RNNoise at 48 kHz on the int16 scale, noisereduce at 16 kHz. Scores at 16 kHz: SI-SNR
improvement, PESQ wide-band, STOI, and the level change of clean speech.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import sys
import time

import numpy as np
from scipy.signal import resample_poly

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "train"))

import mixtures as mx  # noqa: E402

RATE = mx.RATE
SEED_BASE = 7_000_000  # training draws time-based seeds per worker; dev uses 10 000 + i


def si_snr(est: np.ndarray, ref: np.ndarray) -> float:
    est = est - est.mean()
    ref = ref - ref.mean()
    proj = np.dot(est, ref) / (np.dot(ref, ref) + 1e-12) * ref
    return float(10 * np.log10(np.sum(proj ** 2) / (np.sum((est - proj) ** 2) + 1e-12) + 1e-12))


def level_db(x: np.ndarray) -> float:
    return 20 * np.log10(mx.rms(x))


# -- methods: each maps a 16 kHz float32 clip to a 16 kHz clip aligned with its input -------------


class Ours:
    name = "veq_sdk (ours, 48 kHz)"

    def __init__(self, path: str, rate: int = 48000):
        import veq_sdk
        self.veq_sdk, self.rate = veq_sdk, rate
        self.model = veq_sdk.Model.from_file(path)
        self.seconds = 0.0
        self.audio_seconds = 0.0

    def __call__(self, x: np.ndarray) -> np.ndarray:
        sdk, rate = self.veq_sdk, self.rate
        up = resample_poly(x, rate // RATE, 1).astype(np.float32)
        config = sdk.ProcessorConfig.optimal(self.model, sample_rate=rate)
        proc = sdk.Processor(self.model, config)
        ctx = proc.get_context()
        ctx.set_parameter(sdk.ProcessorParameter.EnhancementLevel, 1.0)
        delay = ctx.get_audio_delay()
        bs = config.block_size
        padded = np.concatenate([up, np.zeros(delay + bs, np.float32)])
        n = padded.size // bs * bs
        t = time.perf_counter()
        out = np.concatenate([proc.process(padded[i:i + bs]) for i in range(0, n, bs)])
        self.seconds += time.perf_counter() - t
        self.audio_seconds += n / rate
        out = out[delay:delay + up.size]
        return resample_poly(out, 1, rate // RATE).astype(np.float32)[:x.size]


class RnNoise:
    name = "RNNoise (pyrnnoise)"
    FRAME = 480

    def __init__(self):
        import pyrnnoise.rnnoise as r
        self.lib = r.lib
        self.delay = None

    def run48(self, x48: np.ndarray) -> np.ndarray:
        st = self.lib.rnnoise_create(None)
        n = x48.size // self.FRAME * self.FRAME
        out = np.zeros(n, np.float32)
        buf_in = np.zeros(self.FRAME, np.float32)
        buf_out = np.zeros(self.FRAME, np.float32)
        p_in = buf_in.ctypes.data_as(ctypes.POINTER(ctypes.c_float))
        p_out = buf_out.ctypes.data_as(ctypes.POINTER(ctypes.c_float))
        for i in range(0, n, self.FRAME):
            buf_in[:] = x48[i:i + self.FRAME] * 32768.0
            self.lib.rnnoise_process_frame(st, p_out, p_in)
            out[i:i + self.FRAME] = buf_out / 32768.0
        self.lib.rnnoise_destroy(st)
        return out

    def __call__(self, x: np.ndarray) -> np.ndarray:
        up = resample_poly(x, 3, 1).astype(np.float32)
        if self.delay is None:
            self.delay = estimate_delay(self.run48, up.size)
        padded = np.concatenate([up, np.zeros(self.delay + self.FRAME, np.float32)])
        out = self.run48(padded)[self.delay:self.delay + up.size]
        return resample_poly(out, 1, 3).astype(np.float32)[:x.size]


class NoiseReduce:
    name = "noisereduce (non-stationary)"

    def __call__(self, x: np.ndarray) -> np.ndarray:
        import noisereduce
        return noisereduce.reduce_noise(y=x, sr=RATE, stationary=False).astype(np.float32)[:x.size]


class Noisy:
    name = "noisy input"

    def __call__(self, x: np.ndarray) -> np.ndarray:
        return x


def estimate_delay(run, n: int) -> int:
    """A method's output delay in samples, from a broadband probe: the lag of the peak
    cross-correlation between its input and output."""
    rng = np.random.default_rng(1)
    probe = np.zeros(n, np.float32)
    burst = (rng.standard_normal(4800) * 0.1).astype(np.float32)
    probe[4800:9600] = burst
    out = run(np.concatenate([probe, np.zeros(4800, np.float32)]))
    corr = np.correlate(out[:20000], probe[:20000 - 2400], mode="valid")
    return int(np.argmax(np.abs(corr)))


# -- VAD peers ---------------------------------------------------------------------------------


def vad_ours(model, x: np.ndarray) -> np.ndarray:
    import veq_sdk
    vad = veq_sdk.Vad(model, veq_sdk.ProcessorConfig(RATE, 160))
    ctx = vad.get_context()
    delay_hops = (ctx.get_prediction_delay() - 160) // 160  # the STFT's own delay is one hop here
    probs = []
    padded = np.concatenate([x, np.zeros(160 * (delay_hops + 1), np.float32)])
    for i in range(0, padded.size // 160 * 160, 160):
        vad.process(padded[i:i + 160])
        probs.append(ctx.raw_vad_probability())
    return np.array(probs[delay_hops:delay_hops + x.size // 160]) > 0.5


def vad_webrtc(x: np.ndarray, mode: int) -> np.ndarray:
    import webrtcvad
    v = webrtcvad.Vad(mode)
    pcm = (np.clip(x, -1, 1) * 32767).astype(np.int16)
    return np.array([v.is_speech(pcm[i:i + 160].tobytes(), RATE) for i in range(0, pcm.size // 160 * 160, 160)])


class Silero:
    def __init__(self):
        import torch
        from silero_vad import load_silero_vad
        torch.set_num_threads(1)
        self.torch, self.model = torch, load_silero_vad()

    def __call__(self, x: np.ndarray) -> np.ndarray:
        self.model.reset_states()
        probs = []
        with self.torch.no_grad():
            for i in range(0, x.size // 512 * 512, 512):
                probs.append(float(self.model(self.torch.from_numpy(x[i:i + 512].copy()), RATE)))
        # one decision per 32 ms chunk, spread over the 10 ms hops it covers
        hop_chunk = (np.arange(x.size // 160) * 160 + 80) // 512
        return np.array(probs)[np.minimum(hop_chunk, len(probs) - 1)] > 0.5


def f1(pred: np.ndarray, labels: np.ndarray) -> float:
    n = min(pred.size, labels.size)
    p, l = pred[:n].astype(bool), labels[:n].astype(bool)
    tp = np.sum(p & l)
    return float(2 * tp / max(2 * tp + np.sum(p & ~l) + np.sum(~p & l), 1))


# -- the run ------------------------------------------------------------------------------------


def clips(data: str, count: int, clean_count: int, seconds: float):
    corpus = mx.Corpus(os.path.join(data, "test.npz"))
    n = int(seconds * RATE)
    noisy_set, clean_set = [], []
    for i in range(count):
        rng = np.random.default_rng(SEED_BASE + i)
        while True:
            noisy, clean, labels = mx.mixture(rng, n, corpus, p_clean=0.0, p_noise_only=0.0)
            if labels.mean() > 0.2:
                break
        noisy_set.append((noisy, clean, labels))
    for i in range(clean_count):
        rng = np.random.default_rng(SEED_BASE + 100_000 + i)
        clean = mx.speech(rng, n, corpus)
        active = clean[np.abs(clean) > 1e-3]
        clean = clean / mx.rms(active) * mx.db(rng.uniform(-40, -18))  # speech level in dBFS, RMS while active
        clean_set.append(clean.astype(np.float32))
    return noisy_set, clean_set


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", default=os.path.join(ROOT, "build", "train", "data"))
    ap.add_argument("--model", default=os.path.join(ROOT, "models", "enhancement.veqmodel"))
    ap.add_argument("--vad-model", default=os.path.join(ROOT, "models", "vad.veqmodel"))
    ap.add_argument("--clips", type=int, default=60)
    ap.add_argument("--clean-clips", type=int, default=15)
    ap.add_argument("--seconds", type=float, default=4.0)
    args = ap.parse_args()

    from pesq import pesq
    from pystoi import stoi

    noisy_set, clean_set = clips(args.data, args.clips, args.clean_clips, args.seconds)
    ours = Ours(args.model)
    methods = [Noisy(), RnNoise(), NoiseReduce(), ours]
    print(f"held-out set: {len(noisy_set)} noisy clips of {args.seconds:.0f} s (test voices, SNR -5..20 dB), "
          f"{len(clean_set)} clean-only clips\n")
    print(f"| method | SI-SNR improvement (dB) | PESQ-WB | STOI | clean level change (dB) |")
    print(f"|---|---|---|---|---|")
    for m in methods:
        gains, pesqs, stois = [], [], []
        for noisy, clean, _ in noisy_set:
            y = m(noisy)
            gains.append(si_snr(y, clean) - si_snr(noisy, clean))
            try:
                pesqs.append(pesq(RATE, clean, y, "wb"))
            except Exception:  # a silent output has no PESQ; count it as the floor
                pesqs.append(1.0)
            stois.append(stoi(clean, y, RATE, extended=False))
        levels = [level_db(m(c)) - level_db(c) for c in clean_set]
        print(f"| {m.name} | {np.mean(gains):+.2f} | {np.mean(pesqs):.3f} | {np.mean(stois):.3f} | "
              f"{np.mean(levels):+.2f} (max abs {np.max(np.abs(levels)):.2f}) |")
    print(f"\nours: real-time factor at 48 kHz through Processor.process, one thread: "
          f"{ours.seconds / ours.audio_seconds:.4f}; model file {os.path.getsize(args.model) / 1e6:.2f} MB")

    print(f"\n| VAD | frame F1 against the labels |")
    print(f"|---|---|")
    labels = [l for _, _, l in noisy_set]
    inputs = [n for n, _, _ in noisy_set]
    import veq_sdk
    vad_model = veq_sdk.Model.from_file(args.vad_model)
    print(f"| veq_sdk DfnVad (ours) | {np.mean([f1(vad_ours(vad_model, x), l) for x, l in zip(inputs, labels)]):.3f} |")
    for mode in range(4):
        print(f"| webrtcvad mode {mode} | {np.mean([f1(vad_webrtc(x, mode), l) for x, l in zip(inputs, labels)]):.3f} |")
    try:
        silero = Silero()
        print(f"| silero-vad | {np.mean([f1(silero(x), l) for x, l in zip(inputs, labels)]):.3f} |")
    except Exception as e:  # the package is optional for a quick run
        print(f"| silero-vad | not run: {e} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
