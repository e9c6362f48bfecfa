"""Trains the VAD head of the imported DeepFilterNet3 on its frozen encoder's embedding.

The head is our engine's VadDecoder (tools/train/dfn_torch.py `VadDecoder`: the embedding seen as a
one-channel [T, 512] map, convolution blocks with a (1, 3) kernel, a linear over the 512 features,
a linear over the channels, sigmoid), so the engine runs it unchanged on the Dfn3 embedding.

Data, all made here and cached under --work (resumable stage by stage; --data-only SPLIT... makes
one split's clips, so splits can be made by separate processes):
  speech   espeak-ng utterances at 48 kHz of synth_speech.py's train voices and, for evaluation, its
           dev voices (never used in training)
  train    mixtures48.py's training mixtures (room, EQ, band limits) with harder noise: its kinds
           plus music-like noise, more of the loud non-stationary kinds, SNR down to -10 dB and
           15% noise alone; labels from the dry speech
  val      the training voices in the held-out clips' style, own seeds: the threshold is chosen here
  dev      held out: the dev voices as bench/quality.py makes its clips (every noise kind in turn at
           -5 to 20 dB, speech at -35 to -20 dBFS), seeds of their own
Each clip keeps our per-hop labels (mixtures.vad_labels on the clean signal, 960-sample frames, hop
480), silero-vad's decisions on the clean speech (second labeller) and on the noisy input (the
peer), and the frozen encoder's embedding of the noisy input. The head learns the mean of both
labellers (--target both) or our labels alone; the checkpoint is the last epoch. The threshold is
the best worse-of-two F1 on val under the runtime's decision (`decide`: the speech hold and
minimum speech that tools/import_dfn3.py gives the VAD-kind file).

    python3 tools/train/dfn3_vad.py --work build/dfn3_vad --out models/deepfilternet3-vad.npz

The output npz holds the head's weights as extra keys for the importer, `vad.` + the state_dict
names of VadDecoder (first_block.conv.weight [Cv,1,1,3], first_block.norm.{weight,bias,
running_mean,running_var}, further_blocks.N..., frequency_linear.{weight [1,512], bias},
channel_linear.{weight [1,Cv], bias}), `vad.config.{channels,kernel,extra_blocks,threshold}` (the
threshold chosen on val) and `vad.report` (the held-out scores, JSON);
`vad_params(npz)` turns them into the writer's records without torch.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

from veqtools import dfn3_onnx  # noqa: E402
from veqtools import mixtures as mx  # noqa: E402
from veqtools import mixtures48 as m48  # noqa: E402
from veqtools.dfn3_vad_head import vad_params  # noqa: E402,F401  (the importer's records of the head)

SR = 48000
HOP = 480
# (speech seed, mixture seed base) of each split; the *_real splits draw real recordings
SEEDS = {"train": (1000, 10_000), "val": (None, 30_000), "dev": (2000, 20_000), "train_real": (None, 40_000),
         "val_real": (None, 50_000)}
DEV_SNRS = (-5.0, 0.0, 5.0, 10.0, 15.0, 20.0)  # bench/quality.py's
THREADS = 2
CHUNK = 50  # training clips per file
# The runtime's decision (dsp::VadPostProcessor) at the VAD model's settings and 10 ms hops: an
# onset needs MIN_SPEECH_HOPS positive hops in a row, a positive hop never ends speech, and a
# negative one keeps it only while half of the last 2 * HOLD_HOPS hops were positive.
HOLD_HOPS = 20
MIN_SPEECH_HOPS = 3


def make_speech(path: str, split: str, count: int, jobs: int) -> None:
    """espeak-ng utterances of the split's voices, written at 48 kHz as a mixtures.Corpus."""
    import synth_speech as ss
    voices = [v for v in ss.voices_for(split) if not v.startswith("flite:")]
    per = -(-count // jobs)
    tasks = [(split, SEEDS[split][0] + j, per, voices, SR) for j in range(jobs)]
    clips, names = [], []
    with ProcessPoolExecutor(jobs) as ex:
        for c, n in ex.map(ss.job, tasks):
            clips += c
            names += n
    mx.save_corpus(path, clips, names, SR)
    print(f"{split}: {len(clips)} utterances, {sum(c.size for c in clips) / SR / 3600:.2f} h", flush=True)


def music(rng: np.random.Generator, n: int) -> np.ndarray:
    """Music-like noise: pitched harmonic notes with attack and decay, chords and a beat; voiced
    and rhythmic like speech, so the head must not take every harmonic sound for a voice."""
    x = np.zeros(n)
    t = np.arange(n) / SR
    beat = rng.uniform(0.15, 0.6)
    pos = 0.0
    while pos < n / SR:
        length = beat * int(rng.integers(1, 5))
        i0, i1 = int(pos * SR), min(int((pos + length) * SR), n)
        tt = t[:i1 - i0]
        env = np.minimum(tt / 0.01, 1.0) * np.exp(-tt / rng.uniform(0.1, 1.5))
        for _ in range(int(rng.integers(1, 4))):
            f0 = 55.0 * 2 ** (rng.integers(12, 48) / 12)
            h = np.arange(1, int(min(12, 8000 // f0)) + 1)
            amp = rng.uniform(0.3, 1.0, h.size) / h ** rng.uniform(0.5, 2.0)
            phase = rng.uniform(0, 6.3, h.size)[:, None]
            x[i0:i1] += env * (amp[:, None] * np.sin(2 * np.pi * f0 * h[:, None] * tt + phase)).sum(0)
        if rng.random() < 0.5:  # a drum hit
            k = min(int(0.05 * SR), i1 - i0)
            x[i0:i0 + k] += rng.standard_normal(k) * np.exp(-np.arange(k) / (0.01 * SR)) * rng.uniform(0.5, 3)
        pos += length
    return (x / mx.rms(x)).astype(np.float32)


def train_noise(rng: np.random.Generator, n: int, corpus: mx.Corpus, kind: str) -> np.ndarray:
    return music(rng, n) if kind == "music" else m48.noise_of_kind(rng, n, corpus, kind)


# Training noise: the 48 kHz kinds plus music, with more of the loud non-stationary ones (bursts,
# clicks, crackle, rumble), which the head took for speech; SNRs down to -10 dB and more clips of
# noise alone, each speech clip's label coming from its dry speech.
TRAIN_KINDS = m48.KINDS + ["music"]
TRAIN_PROBS = np.array(m48.KIND_PROBS + [0.12])
for _k, _extra in (("bursts", 0.06), ("clicks", 0.04), ("crackle", 0.03), ("rumble", 0.03)):
    TRAIN_PROBS[TRAIN_KINDS.index(_k)] += _extra
TRAIN_PROBS = list(TRAIN_PROBS / TRAIN_PROBS.sum())
TRAIN_AUG = m48.Augment(snr=(-10.0, 25.0), p_noise_only=0.15, p_clean=0.06)


def train_mixture(rng: np.random.Generator, n: int, source: m48.Source):
    """(noisy, clean, labels) of a training clip: mixtures48's mixture with the noise above."""
    saved = m48.noise
    m48.noise = lambda r, m, c: mx.noise(r, m, c, SR, TRAIN_KINDS, TRAIN_PROBS, train_noise)
    try:
        return m48.mixture(rng, n, source, aug=TRAIN_AUG)
    finally:
        m48.noise = saved


def dev_mixture(rng: np.random.Generator, i: int, n: int, corpus: mx.Corpus):
    """A held-out clip as bench/quality.py makes them: one noise kind (in turn) at one SNR (in turn)."""
    kind = m48.KINDS[i % len(m48.KINDS)]
    snr = DEV_SNRS[(i // len(m48.KINDS)) % len(DEV_SNRS)]
    noisy, clean, _ = m48.bench_mixture(rng, n, corpus, kind, snr, rng.uniform(-35, -20))
    return noisy, clean, mx.vad_labels(clean, hop=HOP, frame=2 * HOP)


def make_clips(path: str, split: str, corpora: list, count: int, seconds: float, model, threads: int,
               start: int = 0) -> None:
    import torch
    from scipy.signal import resample_poly
    from veqtools.silero import Silero  # silero-vad at 16 kHz, one decision per 10 ms hop

    source = m48.Source(corpora)
    silero = Silero()
    torch.set_num_threads(threads)  # silero-vad's loader sets one
    n = int(seconds * SR) // HOP * HOP
    embs, labels, sil_clean, sil_noisy = [], [], [], []
    t0 = time.time()
    for i in range(start, start + count):
        rng = np.random.default_rng(SEEDS[split][1] + i)
        if split.startswith("train"):
            noisy, clean, lab = train_mixture(rng, n, source)
        else:
            noisy, clean, lab = dev_mixture(rng, i, n, corpora[0])
        labels.append(lab)
        sil_clean.append(silero(resample_poly(clean, 1, 3).astype(np.float32)))
        sil_noisy.append(silero(resample_poly(noisy, 1, 3).astype(np.float32)))
        with torch.no_grad():
            spec = model.analysis(torch.as_tensor(noisy)[None])
            fe, fs = model.features(spec)
            embs.append(model.encoder(fe, fs)["emb"][0].numpy().astype(np.float16))
        if (i + 1 - start) % 25 == 0:
            print(f"{split}: {i + 1 - start}/{count} clips from {start}, {time.time() - t0:.0f} s", flush=True)
    frames = n // HOP
    fit = lambda a: np.stack([np.pad(x[:frames], (0, frames - len(x[:frames]))) for x in a])  # noqa: E731
    tmp = path + ".tmp.npz"
    np.savez(tmp, emb=np.stack(embs), labels=fit(labels).astype(np.int8), silero_clean=fit(sil_clean).astype(np.int8),
             silero_noisy=fit(sil_noisy).astype(np.int8))
    os.replace(tmp, path)


def f1(pred: np.ndarray, ref: np.ndarray) -> float:
    p, r = pred.astype(bool).ravel(), ref.astype(bool).ravel()
    tp = np.sum(p & r)
    return float(2 * tp / max(2 * tp + np.sum(p & ~r) + np.sum(~p & r), 1))


def lead_in_false_alarms(pred: np.ndarray, ref: np.ndarray) -> float:
    """Share of the hops before each clip's first labelled speech that are flagged (bench/quality.py's)."""
    lead = fa = 0
    for p, r in zip(pred.astype(bool), ref.astype(bool)):
        first = int(np.argmax(r)) if r.any() else r.size
        lead += first
        fa += int(np.sum(p[:first]))
    return fa / max(lead, 1)


def decide(prob: np.ndarray, threshold: float, hold: int = HOLD_HOPS, minimum: int = MIN_SPEECH_HOPS) -> np.ndarray:
    """The runtime's speech flags [clips, T] from probabilities [clips, T] (dsp::VadPostProcessor)."""
    window = 2 * hold
    out = np.zeros(prob.shape, bool)
    for c, row in enumerate(prob > threshold):
        hist = np.zeros(window, np.uint8)
        run, speech = 0, False
        for t, positive in enumerate(row):
            hist[t % window] = positive
            if positive:
                run += 1
                speech = speech or run >= minimum
            else:
                run = 0
                speech = int(hist.sum()) >= max(window // 2, 1)
            out[c, t] = speech
    return out


def vad_config(channels: int, extra_blocks: int):
    from dfn_torch import NetConfig
    return NetConfig(embedding_size=512, vad_channels=channels, vad_kernel=(1, 3), vad_extra_blocks=extra_blocks)


def targets(data: dict, target: str) -> np.ndarray:
    """Per-hop training targets: our energy labels, or their mean with silero-vad's on the clean
    speech (both labellers score the head; a hop they disagree on is a 0.5)."""
    lab = data["labels"].astype(np.float32)
    return lab if target == "energy" else 0.5 * (lab + data["silero_clean"].astype(np.float32))


def train(data: dict, channels: int, extra_blocks: int, epochs: int, seed: int, target: str = "energy",
          fraction: float = 1.0):
    import torch
    from dfn_torch import VadDecoder
    torch.manual_seed(seed)
    head = VadDecoder(vad_config(channels, extra_blocks))
    emb = torch.as_tensor(data["emb"].reshape(-1, 512).astype(np.float32))
    lab = torch.as_tensor(targets(data, target).reshape(-1))
    opt = torch.optim.AdamW(head.parameters(), lr=2e-3, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, epochs)
    g = torch.Generator().manual_seed(seed)
    batch = 2048
    for ep in range(epochs):
        head.train()
        perm = torch.randperm(len(emb), generator=g)[:int(len(emb) * fraction)]
        total = 0.0
        for i in range(0, len(perm) - batch + 1, batch):
            idx = perm[i:i + batch]
            # Frames are independent to the head (time kernel 1): a batch of frames is [B, T=1, 512].
            logit = head(emb[idx][:, None])[:, 0]
            loss = torch.nn.functional.binary_cross_entropy_with_logits(logit, lab[idx])
            opt.zero_grad()
            loss.backward()
            opt.step()
            total += float(loss.detach()) * len(idx)
        sched.step()
        print(f"epoch {ep + 1}/{epochs}: train loss {total / len(perm):.4f}", flush=True)
    head.eval()
    return head


def predict(head, emb: np.ndarray, clips_per_batch: int = 16) -> np.ndarray:
    """Speech probabilities [clips, T]; in batches, as the head's feature maps are 8x the embedding."""
    import torch
    with torch.no_grad():
        return np.concatenate([torch.sigmoid(head(torch.as_tensor(emb[i:i + clips_per_batch].astype(np.float32)))).numpy()
                               for i in range(0, len(emb), clips_per_batch)])


def scores(flags: np.ndarray, data: dict) -> dict:
    return {"f1_energy": f1(flags, data["labels"]), "f1_silero": f1(flags, data["silero_clean"]),
            "lead_in_fa": lead_in_false_alarms(flags, data["labels"])}


def choose_threshold(prob: np.ndarray, data: dict) -> float:
    """The best worse-of-two F1 over both labellers, by the runtime's decision, on the given split."""
    grid = np.round(np.arange(0.2, 0.81, 0.05), 2)
    worse = [min(f1(decide(prob, t), data["labels"]), f1(decide(prob, t), data["silero_clean"])) for t in grid]
    return float(grid[int(np.argmax(worse))])


def runtime_scores(paths: list, corpus: mx.Corpus, data: dict, seconds: float) -> dict:
    """VAD-kind files through veq_sdk.Vad (veqtools.vad_run, as bench/quality.py runs them: 16 kHz input, 10 ms
    blocks) on the held-out clips made again from their seeds, raw against each file's threshold
    and by the runtime's decision, scored against the stored labels."""
    from scipy.signal import resample_poly
    import veq_sdk
    from veqtools.vad_run import vad_ours
    n = int(seconds * SR) // HOP * HOP
    x16 = [resample_poly(dev_mixture(np.random.default_rng(SEEDS["dev"][1] + i), i, n, corpus)[0], 1, 3)
           .astype(np.float32) for i in range(len(data["labels"]))]
    out = {}
    for path in paths:
        model = veq_sdk.Model.from_file(path)
        raw, rule = zip(*(vad_ours(model, x) for x in x16))
        out[os.path.relpath(path, ROOT)] = {"raw": scores(np.stack(raw), data),
                                            "runtime_rule": scores(np.stack(rule), data)}
    return out


def load_head(path: str):
    import torch
    from dfn_torch import VadDecoder
    saved = np.load(path)
    head = VadDecoder(vad_config(int(saved["vad.config.channels"]), int(saved["vad.config.extra_blocks"])))
    state = {k[4:]: torch.as_tensor(saved[k]) for k in saved.files
             if k.startswith("vad.") and not k.startswith(("vad.config.", "vad.report"))}
    head.load_state_dict(state, strict=False)
    head.eval()
    return head, float(saved["vad.config.threshold"])


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "dfn3_vad"))
    ap.add_argument("--out", default=os.path.join(ROOT, "models", "deepfilternet3-vad.npz"))
    ap.add_argument("--train-utts", type=int, default=900)
    ap.add_argument("--dev-utts", type=int, default=160)
    ap.add_argument("--train-clips", type=int, default=700)
    ap.add_argument("--val-clips", type=int, default=120)
    ap.add_argument("--real", help="real_speech.py's output: its train split joins the training clips and its "
                    "dev split the val clips (its test split is bench/quality.py's)")
    ap.add_argument("--real-train-clips", type=int, default=700)
    ap.add_argument("--real-val-clips", type=int, default=120)
    ap.add_argument("--epoch-fraction", type=float, default=1.0, help="share of the training hops drawn per epoch")
    ap.add_argument("--dev-clips", type=int, default=120)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--channels", type=int, default=8)
    ap.add_argument("--extra-blocks", type=int, default=1)
    ap.add_argument("--epochs", type=int, default=12)
    ap.add_argument("--target", choices=("energy", "both"), default="both")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--seed", type=int, default=25)
    ap.add_argument("--threads", type=int, default=THREADS)
    ap.add_argument("--head", help="skip training: evaluate (and re-save) the head of this npz")
    ap.add_argument("--compare", nargs="*", default=[], help="other heads (npz) to score on the held-out clips")
    ap.add_argument("--runtime", nargs="*", default=[],
                    help="VAD-kind .veqmodel files to score through veq_sdk on the held-out clips")
    ap.add_argument("--data-only", nargs="*", choices=("train", "val", "dev", "train_real", "val_real"),
                    help="make the clips of these splits (all when none named) and stop")
    a = ap.parse_args(argv)

    import torch
    torch.set_num_threads(a.threads)
    from veqtools import dfn3_torch
    os.makedirs(a.work, exist_ok=True)
    config, weights = dfn3_onnx.load_published()
    model = dfn3_torch.Dfn3(config).load_weights(weights).eval()
    for p in model.parameters():
        p.requires_grad_(False)
    corpora = {}
    for split, utts in (("train", a.train_utts), ("dev", a.dev_utts)):
        sp = os.path.join(a.work, f"speech48_{split}.npz")
        if not os.path.exists(sp):
            make_speech(sp, split, utts, a.jobs)
        corpora[split] = mx.Corpus(sp)
    # val: the training voices in the held-out clips' style, with its own seeds; the threshold is
    # chosen there, so the held-out dev voices score a head and threshold they never influenced.
    splits = [("train", "train", a.train_clips), ("val", "train", a.val_clips), ("dev", "dev", a.dev_clips)]
    if a.real:
        corpora["real_train"] = mx.Corpus(os.path.join(a.real, "train.npz"))
        corpora["real_dev"] = mx.Corpus(os.path.join(a.real, "dev.npz"))
        splits += [("train_real", "real_train", a.real_train_clips), ("val_real", "real_dev", a.real_val_clips)]
    data = {}
    for split, voices, clips in splits:
        if a.data_only and split not in a.data_only:
            continue
        # Made in chunks, each claimed by one process, so several processes can share a split.
        chunk = CHUNK if split.startswith("train") else clips
        parts = []
        for start in range(0, clips, chunk):
            count = min(chunk, clips - start)
            cp = os.path.join(a.work, f"clips48_{split}_{start}_{count}_{a.seconds:g}.npz")
            parts.append(cp)
            if os.path.exists(cp):
                continue
            try:
                os.close(os.open(cp + ".claim", os.O_CREAT | os.O_EXCL))
            except FileExistsError:
                continue  # another process makes it (remove a stale .claim to make it again)
            make_clips(cp, split, [corpora[voices]], count, a.seconds, model, a.threads, start)
            os.remove(cp + ".claim")
        if a.data_only is None:
            loaded = [dict(np.load(cp)) for cp in parts]
            data[split] = {k: np.concatenate([d[k] for d in loaded]) for k in loaded[0]}
    if a.data_only is not None:
        return 0
    for split in ("train", "val"):
        if split + "_real" in data:
            real = data.pop(split + "_real")
            data[split] = {k: np.concatenate([data[split][k], real[k]]) for k in data[split]}

    head = load_head(a.head)[0] if a.head else train(data["train"], a.channels, a.extra_blocks, a.epochs, a.seed,
                                                      a.target, a.epoch_fraction)
    val, dev = data["val"], data["dev"]
    val_prob = predict(head, val["emb"])
    threshold = choose_threshold(val_prob, val)
    prob = predict(head, dev["emb"])
    report = {
        "held_out_clips": int(len(dev["labels"])), "held_out_hops": int(dev["labels"].size),
        "speech_fraction": float(dev["labels"].mean()), "threshold": threshold, "target": a.target,
        "head_runtime_rule": scores(decide(prob, threshold), dev),
        "head_raw": scores(prob > threshold, dev),
        "silero_noisy": scores(dev["silero_noisy"], dev),
        "silero_clean_f1_vs_energy_labels": f1(dev["silero_clean"], dev["labels"]),
        "val": {"head_runtime_rule": scores(decide(val_prob, threshold), val),
                "head_raw": scores(val_prob > threshold, val), "silero_noisy": scores(val["silero_noisy"], val)},
    }
    for other in a.compare:
        h, t = load_head(other)
        p = predict(h, dev["emb"])
        report[os.path.basename(other)] = {"threshold": t, "runtime_rule": scores(decide(p, t), dev),
                                           "raw": scores(p > t, dev)}
    if a.runtime:
        report["runtime"] = runtime_scores(a.runtime, corpora["dev"], dev, a.seconds)
    print(json.dumps(report, indent=1))
    out = {"vad." + k: v.detach().cpu().numpy().astype(np.float32) for k, v in head.state_dict().items()
           if not k.endswith("num_batches_tracked")}
    out["vad.config.channels"] = np.int64(head.first_block.conv.out_channels)
    out["vad.config.extra_blocks"] = np.int64(len(head.further_blocks))
    out["vad.config.kernel"] = np.array([1, 3], np.int64)
    out["vad.config.threshold"] = np.float32(threshold)
    out["vad.report"] = np.array(json.dumps(report))
    np.savez(a.out, **out)
    print(f"wrote {a.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
