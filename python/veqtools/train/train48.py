"""Fine-tunes DeepFilterNet3 (the PyTorch mirror, python/veqtools/dfn3_torch.py) at 48 kHz on real and
synthesised speech, starting from its published weights.

    python3 tools/train/train48.py --out build/train48/run [--minutes 120 | --steps N]

Data: the corpora of real_speech.py and synth_speech.py --rate 48000 (build/data48/{real,synth}),
mixed on the fly by mixtures48.mixture (full-band noises, rooms, EQ, band limits, levels (--levels),
light clipping). Each data worker's generator comes from (--seed, worker, start step): the same command
draws the same data, and with --steps (rather than a time budget) trains the same model.
The dev splits of both corpora (languages and voices never trained on) choose the checkpoint.
Every evaluation writes OUT/last.pt; one that improves the dev loss writes OUT/best.pt and
OUT/best_weights.npz (the published weights' keys, for the importer of the engine's model).
Running the same command again resumes from OUT/last.pt (weights, optimiser, step, best score).

The loss is the multi-resolution spectral loss of the output as the engine plays it at the model's
default level (--level: the network's output mixed with that share of the input, a floor under
the attenuation), plus terms the spectral loss leaves loose:
  level     level change (dB squared) of clean-only mixtures; of noisy ones, the level change of
            the speech inside the output (its projection on the clean speech) beyond 0.5 dB
            (with --speech-level-snr, 0.25 dB more is free per dB of SNR below that one)
  pumping   noise attenuated in pauses more than --pumping-margin dB beyond the attenuation under
            speech (dB squared; the same cells and frames as bench/quality.py score): gating the
            pauses harder than the speech makes the background come and go with the voice. Its
            gradient attenuates more of the noise-dominated cells under speech; the pauses are left
            to the spectral loss. --pumping-robust makes it linear past 1 dB beyond the margin
  high band log-spectral distance 8-20 kHz of speech frames of clips whose speech reaches there
  residual  (--teacher-weight) noise left in the cells the noise dominates beyond what the published
            weights leave there, in pauses and under speech (dB squared, per clip): the other terms
            trade noise for speech, and the background they leave is what DNSMOS BAK hears
  keep      (--keep-weight) dB of target lost in the 400 Hz bands of speech frames the target
            dominates; with
  left      (--leftover-weight, weighted below keep) dB of noise left over the target in the bands the
            noise dominates under speech: together they cost a talker cut more than babble kept

--talker-data (talker_speech.py's output) draws the talker-aware mixtures of veqtools.talkers:
competing talkers as a noise family (--competing) and expressive targets (--expressive-weight).
--init also takes a float32 model file read back by model_weights.py (an npz in the published keys).
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

from veqtools import dfn3_onnx
from veqtools import dfn3_torch
from veqtools import mixtures as mx
from veqtools import mixtures48 as m48
from veqtools import talkers as tk
from veqtools.train import train as t16

N_FFTS = (240, 480, 960, 1920)  # 5 to 40 ms at 48 kHz


class Mixtures(torch.utils.data.IterableDataset):
    def __init__(self, data: dict, samples: int, seed: int, start: int, real_weight: float,
                 aug: m48.Augment = m48.Augment(), talk: dict | None = None):
        self.data, self.samples, self.seed, self.start, self.real_weight = data, samples, seed, start, real_weight
        self.aug, self.talk = aug, talk

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        rng = m48.worker_rng(self.seed, info.id if info else 0, self.start)
        source = corpora(self.data, "train", self.real_weight)
        mix = talker_mix(self.data, "train", source, self.talk) if self.talk else None
        while True:
            if mix is None:
                noisy, clean, vad = m48.mixture(rng, self.samples, source, aug=self.aug)
            else:
                noisy, clean, vad = tk.mixture(rng, self.samples, mix.source, mix, aug=self.aug)
            yield torch.from_numpy(noisy), torch.from_numpy(clean), torch.from_numpy(vad)


def talker_mix(data: dict, split: str, source: m48.Source, talk: dict) -> tk.TalkerMix:
    """The talker-aware mixtures of a split: talkers from talker_speech.py's talkers and the real
    corpus of that split (other languages than each target's), and its expressive targets added to
    the sources at their share. The mix carries the widened source as `mix.source`."""
    root = talk["dir"]
    pool = [mx.Corpus(os.path.join(root, "talkers", f"{split}.npz"))]
    if data.get("real"):
        pool.append(mx.Corpus(os.path.join(data["real"], f"{split}.npz")))
    expressive = mx.Corpus(os.path.join(root, "expressive", f"{split}.npz"))
    w = np.asarray(source.weights or [1.0] * len(source.corpora), np.float64)
    w = list(w / w.sum() * (1 - talk["expressive_weight"])) + [talk["expressive_weight"]]
    mix = tk.TalkerMix(tk.TalkerPool(pool, [1.0, talk["real_talkers"]][:len(pool)]), expressive=[expressive],
                       p_competing=talk["competing"])
    mix.source = m48.Source(source.corpora + [expressive], w)
    return mix


def corpora(data: dict, split: str, real_weight: float) -> m48.Source:
    found = [(mx.Corpus(os.path.join(path, f"{split}.npz")), real_weight if name == "real" else 1 - real_weight)
             for name, path in data.items() if path]
    if not found:
        raise SystemExit("no corpus: give --real-data and/or --synth-data")
    for c, _ in found:
        if c.rate != m48.RATE:
            raise SystemExit(f"a {split} corpus is at {c.rate} Hz; 48 kHz corpora are needed")
    return m48.Source([c for c, _ in found], [w for _, w in found])


FREQS = torch.fft.rfftfreq(m48.FRAME, 1 / m48.RATE)
HIGH = (FREQS >= 8000) & (FREQS < 20000)
BELOW20K = FREQS < 20000


def frame_power(x: torch.Tensor) -> torch.Tensor:
    """[B, N] -> power spectra [B, T, F] of the label frames (frame t ends at sample (t + 1) * HOP)."""
    n = x.shape[-1] // m48.HOP
    f = F.pad(x[..., :n * m48.HOP], (m48.FRAME - m48.HOP, 0)).unfold(-1, m48.FRAME, m48.HOP)[:, :n]
    win = torch.hann_window(m48.FRAME, periodic=False, dtype=x.dtype)
    X = torch.fft.rfft(f * win, dim=-1)
    return (X.real.pow(2) + X.imag.pow(2)) / (win.sum() / 2) ** 2  # no abs(): its gradient at 0 is NaN


def pause_and_speech(vad: torch.Tensor, margin: int = 10) -> tuple[torch.Tensor, torch.Tensor]:
    """Frames at least `margin` hops (100 ms) from any speech frame, and the speech frames."""
    speech = vad > 0.5
    near = F.max_pool1d(speech.float()[:, None], 2 * margin + 1, 1, margin)[:, 0] > 0
    return ~near, speech


def noise_cells(S: torch.Tensor, N: torch.Tensor, vad: torch.Tensor) -> tuple[torch.Tensor, ...]:
    """Pause frames, speech frames, and the cells the noise dominates (clean power under a tenth of
    the noise's, below 20 kHz): where the bench measures attenuation."""
    pause, speech = pause_and_speech(vad)
    return pause, speech, (S < 0.1 * N) & BELOW20K


def pumping(Y: torch.Tensor, S: torch.Tensor, N: torch.Tensor, vad: torch.Tensor,
            lift: bool = False) -> tuple[torch.Tensor, torch.Tensor]:
    """(noise attenuation in pauses minus that under speech, dB, per clip; clips where both are
    measured). Cells are those the noise dominates (clean power under a tenth of the noise's)."""
    pause, speech, cells = noise_cells(S, N, vad)

    def attenuation(rows: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        m = (cells & rows[..., None]).to(Y.dtype)
        return 10 * torch.log10(((N * m).sum((1, 2)) + 1e-12) / ((Y * m).sum((1, 2)) + 1e-12)), m.sum((1, 2))

    a_pause, n_pause = attenuation(pause)
    a_speech, n_speech = attenuation(speech)
    # By default the gap is closed from below: more of the noise the speech does not cover removed
    # under it (what the spectral loss asks for too). Lifting the pauses alone closes it by leaving
    # noise everywhere: a fine-tune that could do so kept 11 dB of attenuation and lost DNSMOS BAK.
    # With the residual term holding the pauses to the teacher's noise floor, they may be lifted
    # (lift) down to that floor.
    return (a_pause if lift else a_pause.detach()) - a_speech, (n_pause >= 20) & (n_speech >= 20)


def high_band_lsd(Y: torch.Tensor, S: torch.Tensor, vad: torch.Tensor) -> torch.Tensor:
    """Log-spectral distance 8-20 kHz (dB) over speech frames of the clips whose speech reaches
    there (8-20 kHz within 45 dB of the whole); 0 without such clips."""
    speech = (vad > 0.5)[..., None]
    hs = (S * speech * HIGH).sum((1, 2))
    full = (hs > 10 ** -4.5 * (S * speech).sum((1, 2))) & speech.any(1)[:, 0]
    if not full.any():
        return Y.new_zeros(())
    # only the scored clips enter the logs: a silent one would give log(0), and NaN through a mask
    Y, S, rows = Y[full][..., HIGH], S[full][..., HIGH], speech[full][..., 0]
    floor = S.amax((1, 2), keepdim=True) * 1e-8 + 1e-20  # 80 dB under the clip's peak
    d = 10 * torch.log10(Y + floor) - 10 * torch.log10(S + floor)
    lsd = torch.sqrt(d.pow(2).mean(-1) + 1e-6)  # [B, T]
    return (lsd * rows).sum() / rows.sum()


def speech_level_loss(noisy, clean, y, free_db: float = 0.5, full_snr: float | None = None,
                      per_db: float = 0.25) -> torch.Tensor:
    """Squared level change (dB) beyond free_db of the clean speech inside the output of noisy
    mixtures with speech: some loss of level at low SNR is the price of less noise, not a fault.
    With full_snr, only clips at or above that SNR get just free_db; below it, per_db more is free
    for every dB of SNR less, so clean-ish speech is held at its level and noisy speech is not."""
    has = (clean.abs().amax(-1) > 1e-3) & ((noisy - clean).abs().amax(-1) > 1e-6)
    if not has.any():
        return y.new_zeros(())
    c, o = clean[has], y[has]
    scale = (o * c).sum(-1) / (c.pow(2).sum(-1) + 1e-9)
    free = torch.full_like(scale, free_db)
    if full_snr is not None:
        # the speech's power while active (as the mixtures set the SNR), not over its pauses
        active = (c.abs() > 1e-3 * c.abs().amax(-1, keepdim=True)).to(c.dtype)
        speech = (c.pow(2) * active).sum(-1) / active.sum(-1).clamp_min(1)
        snr = 10 * torch.log10(speech / ((noisy[has] - c).pow(2).mean(-1) + 1e-12) + 1e-12)
        free = free + per_db * F.relu(full_snr - snr)
    return F.relu((20 * torch.log10(scale.clamp_min(1e-3))).abs() - free).pow(2).mean()


def pumping_penalty(gap: torch.Tensor, margin: float, robust: bool) -> torch.Tensor:
    """Penalty of the pumping gaps (dB) beyond margin: squared, or robust (squared up to 1 dB
    beyond, linear after), so a few clips with a wide gap do not outweigh the spectral loss."""
    excess = F.relu(gap - margin)
    return (F.huber_loss(excess, torch.zeros_like(excess), reduction="none", delta=1.0) * 2 if robust
            else excess.pow(2)).mean()


def residual_excess(Y: torch.Tensor, Yt: torch.Tensor, S: torch.Tensor, N: torch.Tensor,
                    vad: torch.Tensor) -> torch.Tensor:
    """Squared dB by which the noise left in noise-dominated cells exceeds the teacher's, in pauses
    and in speech frames, per clip (clips with too few such cells count 0)."""
    pause, speech, cells = noise_cells(S, N, vad)
    total = Y.new_zeros(Y.shape[0])
    for rows in (pause, speech):
        m = (cells & rows[..., None]).to(Y.dtype)
        excess = 10 * torch.log10(((Y * m).sum((1, 2)) + 1e-12) / ((Yt * m).sum((1, 2)) + 1e-12))
        total = total + F.relu(excess).pow(2) * (m.sum((1, 2)) >= 20)
    return total.mean()


def band_power(X: torch.Tensor, bins: int = 8) -> torch.Tensor:
    """[B, T, F] power -> [B, T, F // bins] mean power of bands of `bins` bins (400 Hz) below 20 kHz:
    a band's power averages out the cells where noise and target cancel or add."""
    B, T, _ = X.shape
    return F.avg_pool1d((X * BELOW20K).flatten(0, 1)[:, None], bins, bins)[:, 0].view(B, T, -1)


def _band_mean(value: torch.Tensor, m: torch.Tensor) -> torch.Tensor:
    count = m.sum((1, 2))
    ok = count >= 20
    if not ok.any():
        return value.new_zeros(())
    return ((value * m).sum((1, 2))[ok] / count[ok]).mean()


def target_lost(Y: torch.Tensor, S: torch.Tensor, N: torch.Tensor, vad: torch.Tensor, bins: int = 8) -> torch.Tensor:
    """Mean dB by which the output falls below the target where the target dominates: in bands
    (band_power) of speech frames whose target power exceeds the noise's and lies within 60 dB of
    the clip's loudest, over clips with noise and enough such bands. Lost target costs this; leftover
    noise costs `noise_left` (weighted less) and the spectral loss."""
    Yb, Sb, Nb = band_power(Y, bins), band_power(S, bins), band_power(N, bins)
    top = F.avg_pool1d(BELOW20K.to(Y.dtype)[None, None], bins, bins)[0, 0] == 1
    cells = (Sb > Nb) & top & (vad > 0.5)[..., None] & (Sb > Sb.amax((1, 2), keepdim=True) * 1e-6)
    m = cells.to(Y.dtype) * (N.sum((1, 2)) > 0)[:, None, None]
    floor = Sb.amax((1, 2), keepdim=True) * 1e-8 + 1e-20
    return _band_mean(F.relu(10 * torch.log10(Sb + floor) - 10 * torch.log10(Yb + floor)), m)


def noise_left(Y: torch.Tensor, S: torch.Tensor, N: torch.Tensor, vad: torch.Tensor, bins: int = 8,
               cap_db: float = 30.0) -> torch.Tensor:
    """Mean dB by which the output exceeds the target where the noise dominates, in the bands of
    speech frames (the babble between a talker's harmonics), up to cap_db: the counterpart of
    target_lost, to weigh below it. Pauses are left to the spectral and pumping terms."""
    Yb, Sb, Nb = band_power(Y, bins), band_power(S, bins), band_power(N, bins)
    top = F.avg_pool1d(BELOW20K.to(Y.dtype)[None, None], bins, bins)[0, 0] == 1
    m = ((Nb > Sb) & top & (vad > 0.5)[..., None]).to(Y.dtype)
    floor = Sb.amax((1, 2), keepdim=True) * 1e-6 + 1e-20  # 60 dB under the clip's loudest band
    return _band_mean((10 * torch.log10(Yb + floor) - 10 * torch.log10(Sb + floor)).clamp(0, cap_db), m)


def at_level(y: torch.Tensor, noisy: torch.Tensor, level: float) -> torch.Tensor:
    return y if level >= 1.0 else level * y + (1.0 - level) * noisy  # as the engine mixes at that level


def losses(model: dfn3_torch.Dfn3, noisy: torch.Tensor, clean: torch.Tensor, vad: torch.Tensor, a,
           teacher: dfn3_torch.Dfn3 | None = None) -> dict:
    """The loss terms of a batch ('loss' their weighted sum, 'y' the output at the default level)."""
    y = at_level(model(noisy), noisy, a.level)
    out = {"mr": t16.mr_loss(y, clean, N_FFTS), "y": y}
    out["level"] = t16.clean_level_loss(noisy, clean, y, clean)
    out["speech_level"] = speech_level_loss(noisy, clean, y, full_snr=getattr(a, "speech_level_snr", None))
    Y, S, N = frame_power(y), frame_power(clean), frame_power(noisy - clean)
    T = min(Y.shape[1], vad.shape[1])
    Y, S, N, vad = Y[:, :T], S[:, :T], N[:, :T], vad[:, :T]
    pump, ok = pumping(Y, S, N, vad, lift=getattr(a, "pumping_lift", False))
    out["pump_db"] = pump.detach()[ok]
    out["pumping"] = (pumping_penalty(pump[ok], a.pumping_margin, getattr(a, "pumping_robust", False)) if ok.any()
                      else y.new_zeros(()))
    out["lsd"] = high_band_lsd(Y, S, vad)
    out["residual"] = y.new_zeros(())
    out["keep"] = target_lost(Y, S, N, vad) if getattr(a, "keep_weight", 0.0) > 0 else y.new_zeros(())
    out["left"] = noise_left(Y, S, N, vad) if getattr(a, "leftover_weight", 0.0) > 0 else y.new_zeros(())
    if teacher is not None:
        with torch.no_grad():
            Yt = frame_power(at_level(teacher(noisy), noisy, a.level))[:, :T]
        out["residual"] = residual_excess(Y, Yt, S, N, vad)
    out["loss"] = (out["mr"] + a.level_weight * out["level"] + a.speech_level_weight * out["speech_level"]
                   + a.pumping_weight * out["pumping"]
                   + a.lsd_weight * out["lsd"]
                   + getattr(a, "teacher_weight", 0.0) * out["residual"]
                   + getattr(a, "keep_weight", 0.0) * out["keep"]
                   + getattr(a, "leftover_weight", 0.0) * out["left"])
    return out


def dev_batches(data: dict, samples: int, count: int, batch: int, real_weight: float,
                aug: m48.Augment = m48.Augment(), talk: dict | None = None) -> list:
    source = corpora(data, "dev", real_weight)
    mix = talker_mix(data, "dev", source, talk) if talk else None
    out = []
    for b in range(count):
        items = [m48.mixture(np.random.default_rng(10_000 + b * batch + i), samples, source, aug=aug) if mix is None
                 else tk.mixture(np.random.default_rng(10_000 + b * batch + i), samples, mix.source, mix, aug=aug)
                 for i in range(batch)]
        out.append(tuple(torch.from_numpy(np.stack(z)) for z in zip(*items)))
    return out


def evaluate(model: dfn3_torch.Dfn3, dev: list, a, teacher: dfn3_torch.Dfn3 | None = None) -> dict:
    model.eval()
    total, gains, pumps, lsds, residuals = [], [], [], [], []
    with torch.no_grad():
        for noisy, clean, vad in dev:
            out = losses(model, noisy, clean, vad, a, teacher)
            y = out["y"]
            total.append(float(out["loss"]))
            residuals.append(float(out["residual"]))
            pumps.append(out["pump_db"])
            lsds.append(float(out["lsd"]))
            # clean-only mixtures have an unbounded input SI-SNR: their share of the score is the loss's
            # level term, not this gain
            scored = (clean.abs().amax(-1) > 1e-4) & ((noisy - clean).abs().amax(-1) > 1e-6)
            if scored.any():
                gains.append((t16.si_snr(y, clean) - t16.si_snr(noisy, clean))[scored])
    model.train()
    pump = torch.cat(pumps)
    return {"loss": float(np.mean(total)), "si_snr_gain": float(torch.cat(gains).mean()) if gains else float("nan"),
            "pumping": float(pump.mean()) if pump.numel() else float("nan"), "lsd": float(np.mean(lsds)),
            "residual": float(np.mean(residuals))}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default="build/train48/run")
    ap.add_argument("--real-data", default="build/data48/real")
    ap.add_argument("--synth-data", default="build/data48/synth")
    ap.add_argument("--real-weight", type=float, default=0.7, help="share of mixtures with real speech")
    ap.add_argument("--init", default="published",
                    help="'published' (DeepFilterNet3's weights), a checkpoint (.pt) or weights in the published keys (.npz)")
    ap.add_argument("--resume", default=None, help="checkpoint to continue; default OUT/last.pt when it exists")
    ap.add_argument("--minutes", type=float, default=120.0)
    ap.add_argument("--steps", type=int, default=0, help="stop after this many steps (a repeatable run)")
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--lr", type=float, default=1e-4)
    ap.add_argument("--warmup", type=int, default=100)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--workers", type=int, default=1)
    ap.add_argument("--eval-every", type=int, default=200)
    ap.add_argument("--dev-batches", type=int, default=6)
    ap.add_argument("--level-weight", type=float, default=0.02,
                    help="weight of the level change (dB squared) of clean-only mixtures")
    ap.add_argument("--speech-level-weight", type=float, default=0.0,
                    help="weight of the level change (dB squared, beyond 0.5 dB) of the speech in noisy mixtures")
    ap.add_argument("--level", type=float, default=1.0,
                    help="the model's default enhancement level: the output trained is the network's mixed "
                         "with 1 - LEVEL of the input, as the engine plays it")
    ap.add_argument("--pumping-weight", type=float, default=0.0, help="weight of the pumping term (dB squared)")
    ap.add_argument("--pumping-margin", type=float, default=10.0,
                    help="pauses may be attenuated this much more than the noise under speech (dB)")
    ap.add_argument("--pumping-robust", action="store_true",
                    help="penalise the pumping beyond the margin linearly (past 1 dB) rather than squared")
    ap.add_argument("--speech-level-snr", type=float, default=None,
                    help="SNR (dB) from which only 0.5 dB of speech level change is free; below it 0.25 dB "
                         "more per dB (default: 0.5 dB at every SNR)")
    ap.add_argument("--levels", type=float, nargs=2, default=list(m48.Augment.levels), metavar=("LO", "HI"),
                    help="speech levels (dBFS while active) of training and dev mixtures")
    ap.add_argument("--lsd-weight", type=float, default=0.0, help="weight of the 8-20 kHz log-spectral distance (dB)")
    ap.add_argument("--pumping-lift", action="store_true",
                    help="the pumping term may also lift the pauses (with --teacher-weight: down to the teacher's floor)")
    ap.add_argument("--teacher", default="published",
                    help="the residual term's teacher: 'published' or weights in the published keys (.npz)")
    ap.add_argument("--teacher-weight", type=float, default=0.0,
                    help="weight of the residual-noise term against the published weights (dB squared)")
    ap.add_argument("--talker-data", default=None,
                    help="talker_speech.py's output: competing talkers as a noise family, expressive targets")
    ap.add_argument("--competing", type=float, default=0.4, help="share of noisy mixtures with competing talkers")
    ap.add_argument("--expressive-weight", type=float, default=0.15, help="share of mixtures with expressive targets")
    ap.add_argument("--real-talkers", type=float, default=1.0,
                    help="weight of the real corpus beside the synthesised talkers in the talker pool")
    ap.add_argument("--keep-weight", type=float, default=0.0,
                    help="weight of the target lost (dB) in the bands it dominates")
    ap.add_argument("--leftover-weight", type=float, default=0.0,
                    help="weight of the noise left (dB over the target) in the bands it dominates under speech; "
                         "below --keep-weight, lost target costs more than leftover babble")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.set_flush_denormal(True)
    torch.manual_seed(args.seed)
    os.makedirs(args.out, exist_ok=True)
    config, weights = dfn3_onnx.load_published()
    model = dfn3_torch.Dfn3(config)
    if args.init == "published":
        model.load_weights(weights)
    elif args.init.endswith(".npz"):  # weights in the published keys (best_weights.npz, or an average of fine-tunes)
        with np.load(args.init) as z:
            model.load_weights({k: z[k] for k in z.files})
    else:
        model.load_state_dict(torch.load(args.init, weights_only=False)["model"])
    model = model.float()
    teacher = None
    if args.teacher_weight > 0:
        teacher = dfn3_torch.Dfn3(config)
        if args.teacher == "published":
            teacher.load_weights(weights)
        else:  # weights in the published keys: a shipped model read back by model_weights.py
            with np.load(args.teacher) as z:
                teacher.load_weights({k: z[k] for k in z.files})
        teacher = teacher.float().eval().requires_grad_(False)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-5)
    step, best = 0, -math.inf
    resume = args.resume or (os.path.join(args.out, "last.pt") if os.path.exists(os.path.join(args.out, "last.pt")) else None)
    if resume:
        ck = torch.load(resume, weights_only=False)
        model.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        step, best = ck["step"], ck.get("best", -math.inf)
    data = {"real": args.real_data, "synth": args.synth_data}
    samples = int(args.seconds * m48.RATE)
    aug = m48.Augment(levels=tuple(args.levels))
    talk = None if not args.talker_data else {"dir": args.talker_data, "competing": args.competing,
                                              "expressive_weight": args.expressive_weight,
                                              "real_talkers": args.real_talkers}
    loader = torch.utils.data.DataLoader(Mixtures(data, samples, args.seed, step, args.real_weight, aug, talk),
                                         batch_size=args.batch, num_workers=args.workers,
                                         persistent_workers=args.workers > 0,
                                         prefetch_factor=4 if args.workers > 0 else None)
    dev = dev_batches(data, samples, args.dev_batches, args.batch, args.real_weight, aug, talk)
    log = open(os.path.join(args.out, "log.txt"), "a")
    print(f"start step {step} from {resume or args.init}; args {vars(args)}", file=log, flush=True)
    if step == 0:
        ev = evaluate(model, dev, args, teacher)
        best = -ev["loss"]  # a checkpoint is kept only when it beats the weights it started from
        print(f"step 0 dev loss {ev['loss']:.4f} si-snr gain {ev['si_snr_gain']:.2f} dB pumping {ev['pumping']:.1f} dB "
              f"lsd 8-20k {ev['lsd']:.2f} dB residual {ev['residual']:.2f} (the starting weights)", file=log, flush=True)
    start = time.time()
    deadline = start + args.minutes * 60
    horizon = args.steps or step + int(args.minutes * 60 / 1.0)  # the cosine's length; refined from the pace
    first = step
    run, run_steps = np.zeros(8), 0
    for noisy, clean, vad in loader:
        now = time.time()
        if (args.steps and step >= args.steps) or (not args.steps and now > deadline):
            break
        if not args.steps and step == first + 20:
            horizon = step + int((deadline - now) / ((now - start) / 20))
        frac = min(step / max(horizon, 1), 1.0)
        lr = args.lr * min(1.0, (step + 1) / args.warmup) * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * frac)))
        for g in opt.param_groups:
            g["lr"] = lr
        out = losses(model, noisy, clean, vad, args, teacher)
        if not torch.isfinite(out["loss"]):
            print(f"step {step}: loss not finite ({ {k: float(v) for k, v in out.items() if v.ndim == 0} }); batch skipped",
                  file=log, flush=True)
            continue
        opt.zero_grad(set_to_none=True)
        out["loss"].backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        run += [float(out[k].detach()) for k in ("mr", "level", "speech_level", "pumping", "lsd", "residual", "keep", "left")]
        run_steps += 1
        step += 1
        if step % args.eval_every == 0 or (args.steps and step == args.steps):
            ev = evaluate(model, dev, args, teacher)
            r = run / run_steps
            line = (f"step {step} min {(time.time() - start) / 60:.1f} lr {lr:.2e} train mr {r[0]:.4f} level {r[1]:.3f} "
                    f"speech level {r[2]:.3f} pumping {r[3]:.2f} lsd {r[4]:.2f} residual {r[5]:.2f} keep {r[6]:.2f} left {r[7]:.2f} | dev loss {ev['loss']:.4f} "
                    f"si-snr gain {ev['si_snr_gain']:.2f} dB pumping {ev['pumping']:.1f} dB lsd 8-20k {ev['lsd']:.2f} dB "
                    f"residual {ev['residual']:.2f}")
            run, run_steps = np.zeros(8), 0
            best = t16.record_evaluation(
                args.out, {"model": model.state_dict(), "opt": opt.state_dict(), "step": step, "config": config},
                -ev["loss"], best, line, log,
                lambda: np.savez(os.path.join(args.out, "best_weights.npz"), **model.export_weights()))
    print(f"done step {step} minutes {(time.time() - start) / 60:.1f}", file=log, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
