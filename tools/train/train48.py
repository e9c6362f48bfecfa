"""Fine-tunes DeepFilterNet3 (the PyTorch mirror, python/veqtools/dfn3_torch.py) at 48 kHz on real and
synthesised speech, starting from its published weights.

    python3 tools/train/train48.py --out build/train48/run [--minutes 120 | --steps N]

Data: the corpora of real_speech.py and synth_speech.py --rate 48000 (build/data48/{real,synth}),
mixed on the fly by mixtures48.mixture (full-band noises, rooms, EQ, band limits, levels, light
clipping). Each data worker's generator comes from (--seed, worker, start step): the same command
draws the same data, and with --steps (rather than a time budget) trains the same model.
The dev splits of both corpora (languages and voices never trained on) choose the checkpoint.
Every evaluation writes OUT/last.pt; one that improves the dev loss writes OUT/best.pt and
OUT/best_weights.npz (the published weights' keys, for the importer of the engine's model).
Running the same command again resumes from OUT/last.pt (weights, optimiser, step, best score).
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time

import numpy as np
import torch

from veqtools import dfn3_onnx  # noqa: E402
from veqtools import dfn3_torch  # noqa: E402
from veqtools import mixtures as mx  # noqa: E402
from veqtools import mixtures48 as m48  # noqa: E402
import train as t16  # noqa: E402

N_FFTS = (240, 480, 960, 1920)  # 5 to 40 ms at 48 kHz


class Mixtures(torch.utils.data.IterableDataset):
    def __init__(self, data: dict, samples: int, seed: int, start: int, real_weight: float):
        self.data, self.samples, self.seed, self.start, self.real_weight = data, samples, seed, start, real_weight

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        rng = m48.worker_rng(self.seed, info.id if info else 0, self.start)
        source = corpora(self.data, "train", self.real_weight)
        while True:
            noisy, clean, _ = m48.mixture(rng, self.samples, source)
            yield torch.from_numpy(noisy), torch.from_numpy(clean)


def corpora(data: dict, split: str, real_weight: float) -> m48.Source:
    found = [(mx.Corpus(os.path.join(path, f"{split}.npz")), real_weight if name == "real" else 1 - real_weight)
             for name, path in data.items() if path]
    if not found:
        raise SystemExit("no corpus: give --real-data and/or --synth-data")
    for c, _ in found:
        if c.rate != m48.RATE:
            raise SystemExit(f"a {split} corpus is at {c.rate} Hz; 48 kHz corpora are needed")
    return m48.Source([c for c, _ in found], [w for _, w in found])


def losses(model: dfn3_torch.Dfn3, noisy: torch.Tensor, clean: torch.Tensor, level_weight: float):
    y = model(noisy)
    l_mr = t16.mr_loss(y, clean, N_FFTS)
    l_level = t16.clean_level_loss(noisy, clean, y, clean) if level_weight > 0 else y.new_zeros(())
    return l_mr + level_weight * l_level, l_mr, y


def dev_batches(data: dict, samples: int, count: int, batch: int, real_weight: float) -> list:
    source = corpora(data, "dev", real_weight)
    out = []
    for b in range(count):
        items = [m48.mixture(np.random.default_rng(10_000 + b * batch + i), samples, source)[:2] for i in range(batch)]
        out.append(tuple(torch.from_numpy(np.stack(z)) for z in zip(*items)))
    return out


def evaluate(model: dfn3_torch.Dfn3, dev: list, level_weight: float) -> dict:
    model.eval()
    total, gains = [], []
    with torch.no_grad():
        for noisy, clean in dev:
            loss, _, y = losses(model, noisy, clean, level_weight)
            total.append(float(loss))
            # clean-only mixtures have an unbounded input SI-SNR: their share of the score is the loss's
            # level term, not this gain
            scored = (clean.abs().amax(-1) > 1e-4) & ((noisy - clean).abs().amax(-1) > 1e-6)
            if scored.any():
                gains.append((t16.si_snr(y, clean) - t16.si_snr(noisy, clean))[scored])
    model.train()
    return {"loss": float(np.mean(total)), "si_snr_gain": float(torch.cat(gains).mean()) if gains else float("nan")}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default="build/train48/run")
    ap.add_argument("--real-data", default="build/data48/real")
    ap.add_argument("--synth-data", default="build/data48/synth")
    ap.add_argument("--real-weight", type=float, default=0.7, help="share of mixtures with real speech")
    ap.add_argument("--init", default="published", help="'published' (DeepFilterNet3's weights) or a checkpoint")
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
    else:
        model.load_state_dict(torch.load(args.init, weights_only=False)["model"])
    model = model.float()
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
    loader = torch.utils.data.DataLoader(Mixtures(data, samples, args.seed, step, args.real_weight),
                                         batch_size=args.batch, num_workers=args.workers,
                                         persistent_workers=args.workers > 0,
                                         prefetch_factor=4 if args.workers > 0 else None)
    dev = dev_batches(data, samples, args.dev_batches, args.batch, args.real_weight)
    log = open(os.path.join(args.out, "log.txt"), "a")
    print(f"start step {step} from {resume or args.init}; args {vars(args)}", file=log, flush=True)
    if step == 0:
        ev = evaluate(model, dev, args.level_weight)
        best = -ev["loss"]  # a checkpoint is kept only when it beats the weights it started from
        print(f"step 0 dev loss {ev['loss']:.4f} si-snr gain {ev['si_snr_gain']:.2f} dB (the starting weights)",
              file=log, flush=True)
    start = time.time()
    deadline = start + args.minutes * 60
    horizon = args.steps or step + int(args.minutes * 60 / 1.0)  # the cosine's length; refined from the pace
    first = step
    run, run_steps = 0.0, 0
    for noisy, clean in loader:
        now = time.time()
        if (args.steps and step >= args.steps) or (not args.steps and now > deadline):
            break
        if not args.steps and step == first + 20:
            horizon = step + int((deadline - now) / ((now - start) / 20))
        frac = min(step / max(horizon, 1), 1.0)
        lr = args.lr * min(1.0, (step + 1) / args.warmup) * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * frac)))
        for g in opt.param_groups:
            g["lr"] = lr
        loss, l_mr, _ = losses(model, noisy, clean, args.level_weight)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        run += float(l_mr.detach())
        run_steps += 1
        step += 1
        if step % args.eval_every == 0 or (args.steps and step == args.steps):
            ev = evaluate(model, dev, args.level_weight)
            line = (f"step {step} min {(time.time() - start) / 60:.1f} lr {lr:.2e} train mr {run / run_steps:.4f}"
                    f" | dev loss {ev['loss']:.4f} si-snr gain {ev['si_snr_gain']:.2f} dB")
            run, run_steps = 0.0, 0
            score = -ev["loss"]
            improved = score > best
            best = max(best, score)
            t16.save_checkpoints(args.out, {"model": model.state_dict(), "opt": opt.state_dict(), "step": step,
                                            "best": best, "config": config}, improved)
            if improved:
                np.savez(os.path.join(args.out, "best_weights.npz"), **model.export_weights())
                line += " *"
            print(line, file=log, flush=True)
    print(f"done step {step} minutes {(time.time() - start) / 60:.1f}", file=log, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
