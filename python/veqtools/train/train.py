"""Trains the speech-enhancement DeepFilterNet (with its VAD head) on synthesised mixtures.

    python3 tools/train/train.py --data build/train/data --out build/train/run [--minutes 120]

Mixtures are made on the fly (python/veqtools/mixtures.py) from the train split; the dev split (voices
never trained on) picks the best checkpoint. Every evaluation that improves the dev score writes
OUT/best.pt and exports OUT/enhancement.veqmodel and OUT/vad.veqmodel (tools/train/export.py).
The log (OUT/log.txt) has one line per evaluation.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

from veqtools.train import dfn_torch as d
from veqtools.train import export
from veqtools import mixtures as mx


class Mixtures(torch.utils.data.IterableDataset):
    """Mixtures drawn on the fly. Each worker's generator comes from (seed, worker, start step), so
    the same command draws the same data and a resumed run new data from where it stopped."""

    def __init__(self, path: str, samples: int, seed: int, start: int = 0, **mix_args):
        self.path, self.samples, self.seed, self.start, self.mix_args = path, samples, seed, start, mix_args

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        wid = info.id if info else 0
        corpus = mx.Corpus(self.path)
        rng = np.random.default_rng([self.seed, wid, self.start])
        while True:
            noisy, clean, vad = mx.mixture(rng, self.samples, corpus, **self.mix_args)
            yield torch.from_numpy(noisy), torch.from_numpy(clean), torch.from_numpy(vad)


def target_frames(spec: torch.Tensor, c: d.NetConfig) -> torch.Tensor:
    """The frames the network estimates: input frame n - df_lookahead at output n."""
    T = spec.shape[1]
    return F.pad(spec, (0, 0, 0, 0, c.df_order - 1, 0))[:, c.current:c.current + T]


def compressed(spec: torch.Tensor, power: float = 0.3) -> tuple[torch.Tensor, torch.Tensor]:
    mag = torch.sqrt(spec.pow(2).sum(-1) + 1e-12)
    cm = mag.pow(power)
    return cm, spec * (cm / mag)[..., None]


def spectral_loss(y: torch.Tensor, s: torch.Tensor) -> torch.Tensor:
    ym, yc = compressed(y)
    sm, sc = compressed(s)
    return F.mse_loss(ym, sm) + F.mse_loss(yc, sc)


def mr_loss(y: torch.Tensor, s: torch.Tensor, n_ffts: tuple = (256, 512, 1024)) -> torch.Tensor:
    """Multi-resolution compressed spectral loss; spectra scaled as the first resolution's."""
    total = 0.0
    for n_fft in n_ffts:
        win = torch.hann_window(n_fft)
        ys = torch.view_as_real(torch.stft(y, n_fft, n_fft // 4, window=win, return_complex=True))
        ss = torch.view_as_real(torch.stft(s, n_fft, n_fft // 4, window=win, return_complex=True))
        scale = n_ffts[0] / n_fft
        total = total + spectral_loss(ys * scale, ss * scale)
    return total / len(n_ffts)


def si_snr(est: torch.Tensor, ref: torch.Tensor) -> torch.Tensor:
    est = est - est.mean(-1, keepdim=True)
    ref = ref - ref.mean(-1, keepdim=True)
    proj = (est * ref).sum(-1, keepdim=True) / (ref.pow(2).sum(-1, keepdim=True) + 1e-9) * ref
    noise = est - proj
    return 10 * torch.log10(proj.pow(2).sum(-1) / (noise.pow(2).sum(-1) + 1e-9) + 1e-9)


def step_losses(net: d.DeepFilterNet, noisy, clean, vad):
    c = net.c
    spec = d.stft(noisy, c)
    out, _, vad_logit, _ = net(spec)
    target = target_frames(d.stft(clean, c), c)
    y, s = d.istft(out, c), d.istft(target, c)
    labels = target_frames(vad[..., None, None].expand(-1, -1, 1, 2), c)[..., 0, 0]
    l_spec = spectral_loss(out, target)
    l_mr = mr_loss(y, s)
    l_vad = F.binary_cross_entropy_with_logits(vad_logit, labels)
    return l_spec, l_mr, l_vad, y, s, vad_logit, labels


def clean_level_loss(noisy, clean, y, s) -> torch.Tensor:
    """Squared level change (dB) on clean-only inputs: the network should pass clean speech at its
    own level, however loud or quiet it is."""
    passthrough = ((noisy - clean).abs().amax(-1) < 1e-6) & (clean.abs().amax(-1) > 1e-3)
    if not passthrough.any():
        return y.new_zeros(())
    ey = y[passthrough].pow(2).sum(-1) + 1e-9
    es = s[passthrough].pow(2).sum(-1) + 1e-9
    return (10 * torch.log10(ey / es)).pow(2).mean()


def evaluate(net: d.DeepFilterNet, dev: list) -> dict:
    net.eval()
    c = net.c
    gains, vad_hits, vad_total, losses = [], np.zeros(3), 0, []
    with torch.no_grad():
        for noisy, clean, vad in dev:
            l_spec, l_mr, l_vad, y, s, logit, labels = step_losses(net, noisy, clean, vad)
            losses.append(float(l_spec + l_mr))
            x = d.istft(target_frames(d.stft(noisy, c), c), c)
            speech = s.abs().amax(-1) > 1e-4
            if speech.any():
                gains.append((si_snr(y, s) - si_snr(x, s))[speech])
            pred, lab = logit > 0, labels > 0.5
            vad_hits += [float((pred & lab).sum()), float((pred & ~lab).sum()), float((~pred & lab).sum())]
    net.train()
    tp, fp, fn = vad_hits
    return {"loss": float(np.mean(losses)), "si_snr_gain": float(torch.cat(gains).mean()),
            "vad_f1": 2 * tp / max(2 * tp + fp + fn, 1)}


def save_checkpoints(out: str, state: dict, improved: bool) -> None:
    """OUT/last.pt, and OUT/best.pt when the dev score improved. Each is written under a temporary
    name and renamed, so a run stopped mid-save still resumes from a whole checkpoint; last.pt
    carries the best score so far, so a resumed run never replaces best.pt by a worse one."""
    for name in ("last.pt", "best.pt") if improved else ("last.pt",):
        tmp = os.path.join(out, name + ".tmp")
        torch.save(state, tmp)
        os.replace(tmp, os.path.join(out, name))


def record_evaluation(out: str, state: dict, score: float, best: float, line: str, log, on_improved) -> float:
    """Writes the checkpoints of one evaluation (state gains the best score so far), calls
    on_improved when the score beats `best`, logs the line (starred then); returns the new best."""
    improved = score > best
    best = max(best, score)
    save_checkpoints(out, {**state, "best": best}, improved)
    if improved:
        on_improved()
        line += " *"
    print(line, file=log, flush=True)
    return best


def dev_batches(path: str, samples: int, count: int, batch: int) -> list:
    corpus = mx.Corpus(path)
    out = []
    for b in range(count):
        items = [mx.mixture(np.random.default_rng(10_000 + b * batch + i), samples, corpus) for i in range(batch)]
        out.append(tuple(torch.from_numpy(np.stack(z)) for z in zip(*items)))
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", default="build/train/data")
    ap.add_argument("--out", default="build/train/run")
    ap.add_argument("--config", default=None, help="JSON file of NetConfig overrides")
    ap.add_argument("--minutes", type=float, default=120.0)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--threads", type=int, default=5)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--eval-every", type=int, default=300)
    ap.add_argument("--resume", default=None, help="checkpoint to continue (weights, optimiser, step)")
    ap.add_argument("--init", default=None, help="checkpoint whose weights start a new run")
    ap.add_argument("--levels", type=float, nargs=2, default=(-38.0, -16.0), help="speech level range, dB RMS")
    ap.add_argument("--p-clean", type=float, default=0.08, help="share of clean-only mixtures")
    ap.add_argument("--level-weight", type=float, default=0.0,
                    help="weight of the level-change term (dB squared) on clean-only mixtures")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.set_flush_denormal(True)  # silent stretches otherwise make GRU steps 50x slower
    torch.manual_seed(0)
    os.makedirs(args.out, exist_ok=True)
    overrides = json.load(open(args.config)) if args.config else {}
    cfg = d.NetConfig.from_json(overrides)
    net = d.DeepFilterNet(cfg)
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
    step, best = 0, -math.inf
    if args.init:
        net.load_state_dict(torch.load(args.init, weights_only=False)["model"])
    if args.resume:
        ck = torch.load(args.resume, weights_only=False)
        net.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        step, best = ck["step"], ck.get("best", -math.inf)
    samples = int(args.seconds * mx.RATE)
    loader = torch.utils.data.DataLoader(Mixtures(os.path.join(args.data, "train.npz"), samples, 1, step,
                                                  level_range=tuple(args.levels), p_clean=args.p_clean),
                                         batch_size=args.batch, num_workers=args.workers, persistent_workers=True,
                                         prefetch_factor=4)
    dev = dev_batches(os.path.join(args.data, "dev.npz"), samples, 8, 16)
    log = open(os.path.join(args.out, "log.txt"), "a")
    n_params = sum(p.numel() for p in net.parameters())
    print(f"config {json.dumps(dataclasses.asdict(cfg))} params {n_params}", file=log, flush=True)
    start = time.time()
    deadline = start + args.minutes * 60
    total_steps = int(args.minutes * 60 / 0.5)  # rough schedule horizon; refined below
    warmup = 300
    run = np.zeros(3)
    t_steps = time.time()
    for noisy, clean, vad in loader:
        now = time.time()
        if now > deadline:
            break
        if step == 50:
            per = (now - t_steps) / 50
            total_steps = step + int((deadline - now) / per)
        frac = min(step / max(total_steps, 1), 1.0)
        lr = args.lr * min(1.0, (step + 1) / (1 if args.init else warmup)) * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * frac)))
        for g in opt.param_groups:
            g["lr"] = lr
        l_spec, l_mr, l_vad, y, s, *_ = step_losses(net, noisy, clean, vad)
        loss = l_spec + l_mr + 0.05 * l_vad
        if args.level_weight > 0:
            # noisy and clean here are the full clips; y and s are the aligned reconstructions
            loss = loss + args.level_weight * clean_level_loss(noisy[:, :y.shape[-1]], clean[:, :y.shape[-1]], y, s)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        run += [float(l_spec.detach()), float(l_mr.detach()), float(l_vad.detach())]
        step += 1
        if step % args.eval_every == 0:
            ev = evaluate(net, dev)
            r = run / args.eval_every
            run[:] = 0
            line = (f"step {step} min {(time.time() - start) / 60:.1f} lr {lr:.2e} train spec {r[0]:.4f} mr {r[1]:.4f} "
                    f"vad {r[2]:.4f} | dev loss {ev['loss']:.4f} si-snr gain {ev['si_snr_gain']:.2f} dB "
                    f"vad f1 {ev['vad_f1']:.3f}")
            best = record_evaluation(args.out, {"model": net.state_dict(), "opt": opt.state_dict(), "step": step,
                                                "config": dataclasses.asdict(cfg)},
                                     ev["si_snr_gain"] - 10 * ev["loss"], best, line, log,
                                     lambda: export.export_all(net, args.out))
    print(f"done step {step} minutes {(time.time() - start) / 60:.1f}", file=log, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
