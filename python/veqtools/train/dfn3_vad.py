"""Trains the VAD head of the imported DeepFilterNet3 on its frozen encoder's embedding.

The head is our engine's VadDecoder (veqtools.train.dfn_torch `VadDecoder`: the embedding seen as a
one-channel [T, 512] map, convolution blocks with a (1, 3) kernel, a linear over the 512 features,
a linear over the channels, sigmoid), so the engine runs it unchanged on the Dfn3 embedding.

Data, all made here and cached under --work (resumable stage by stage; --data-only SPLIT... makes
one split's clips, so splits can be made by separate processes):
  speech   espeak-ng utterances at 48 kHz of synth_speech.py's train voices and, for evaluation, its
           dev voices (never used in training)
  train    mixtures48.py's training mixtures (room, EQ, band limits) with harder noise: its kinds
           plus music-like noise, more of the loud non-stationary kinds, SNR down to -10 dB and
           15% noise alone; labels from the dry speech
  val      the training voices in the held-out clips' style, own seeds: the decision is chosen here
  dev      held out: the dev voices as bench/quality.py makes its clips (every noise kind in turn at
           -5 to 20 dB, speech at -35 to -20 dBFS), seeds of their own
Each clip keeps our per-hop labels (mixtures.vad_labels on the clean signal, 960-sample frames, hop
480), silero-vad's decisions on the clean speech (second labeller) and on the noisy input (the
peer), and the frozen encoder's embedding of the noisy input twice: as a 48 kHz stream gives it,
and through 16 kHz (nothing above 8 kHz), as a 16 kHz stream gives it (--embedding picks which the
head trains on; val and dev score both). The head learns a blend of both labellers (--target both,
--silero-weight) or our labels alone, from random weights or from a saved head (--init); the
checkpoint is the last epoch. The threshold, speech hold and minimum speech are those of the best worst
margin of F1 over silero-vad's on val (both labellers, synthesised and real voices, both input
rates) under the runtime's decision (`decide`) that flag no more lead-in hops than silero-vad does
there; tools/import_dfn3.py gives them to the VAD-kind file.

    python3 tools/train/dfn3_vad.py --work build/dfn3_vad --out models/deepfilternet3-vad.npz

The output npz holds the head's weights as extra keys for the importer, `vad.` + the state_dict
names of VadDecoder (first_block.conv.weight [Cv,1,1,3], first_block.norm.{weight,bias,
running_mean,running_var}, further_blocks.N..., frequency_linear.{weight [1,512], bias},
channel_linear.{weight [1,Cv], bias}), `vad.config.{channels,kernel,extra_blocks,threshold,hold_hops,
min_speech_hops}` (the decision chosen on val, in 10 ms hops) and `vad.report` (the held-out scores,
JSON);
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

from veqtools import dfn3_onnx
from veqtools import mixtures as mx
from veqtools import mixtures48 as m48
from veqtools.dfn3_vad_head import vad_params  # noqa: F401  (the importer's records of the head)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))  # the checkout: veqtools is installed editable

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
# The decision's settings searched on val with the threshold: real speech's short pauses and
# syllable gaps want a shorter hold than the model VAD's default.
HOLD_GRID = (3, 5, 8, 10, 15, 20)
MINIMUM_GRID = (1, 2, 3, 5)
# Training embeddings: of the 48 kHz input, and of the same input through 16 kHz (emb16), which
# is how a 16 kHz stream reaches the model (nothing above 8 kHz).
EMBEDDINGS = {"48k": ("emb",), "16k": ("emb16",), "both": ("emb", "emb16")}


def make_speech(path: str, split: str, count: int, jobs: int) -> None:
    """espeak-ng utterances of the split's voices, written at 48 kHz as a mixtures.Corpus."""
    from veqtools.train import synth_speech as ss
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
    embs, embs16, labels, sil_clean, sil_noisy = [], [], [], [], []
    t0 = time.time()
    for i in range(start, start + count):
        rng = np.random.default_rng(SEEDS[split][1] + i)
        if split.startswith("train"):
            noisy, clean, lab = train_mixture(rng, n, source)
        else:
            noisy, clean, lab = dev_mixture(rng, i, n, corpora[0])
        labels.append(lab)
        noisy16 = resample_poly(noisy, 1, 3).astype(np.float32)
        sil_clean.append(silero(resample_poly(clean, 1, 3).astype(np.float32)))
        sil_noisy.append(silero(noisy16))
        # The embedding of the 48 kHz input and of the same input through 16 kHz: a 16 kHz stream
        # reaches the model with nothing above 8 kHz, a band the full-rate clips always fill.
        embs.append(embed(model, noisy))
        embs16.append(embed(model, resample_poly(noisy16, 3, 1)[:noisy.size].astype(np.float32)))
        if (i + 1 - start) % 25 == 0:
            print(f"{split}: {i + 1 - start}/{count} clips from {start}, {time.time() - t0:.0f} s", flush=True)
    frames = n // HOP
    fit = lambda a: np.stack([np.pad(x[:frames], (0, frames - len(x[:frames]))) for x in a])  # noqa: E731
    tmp = path + ".tmp.npz"
    np.savez(tmp, emb=np.stack(embs), emb16=np.stack(embs16), labels=fit(labels).astype(np.int8),
             silero_clean=fit(sil_clean).astype(np.int8),
             silero_noisy=fit(sil_noisy).astype(np.int8))
    os.replace(tmp, path)


def embed(model, x: np.ndarray) -> np.ndarray:
    """The frozen encoder's embedding [T, 512] of one 48 kHz clip."""
    import torch
    with torch.no_grad():
        spec = model.analysis(torch.as_tensor(x)[None])
        fe, fs = model.features(spec)
        return model.encoder(fe, fs)["emb"][0].numpy().astype(np.float16)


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
    """The runtime's speech flags [clips, T] from probabilities [clips, T] (dsp::VadPostProcessor):
    a positive hop is speech when the hop before its run was, or once the run reaches `minimum`;
    a negative hop is speech while half of the last 2 * hold hops (itself included) were positive."""
    positive = prob > threshold
    window = 2 * hold
    t = np.arange(positive.shape[1])
    counts = np.concatenate([np.zeros((len(positive), 1), np.int64), np.cumsum(positive, axis=1)], axis=1)
    held = counts[:, t + 1] - counts[:, np.maximum(t + 1 - window, 0)] >= max(window // 2, 1)
    # the last negative hop at or before each hop (-1 when none): a positive hop's run starts after it
    last_negative = np.maximum.accumulate(np.where(positive, -1, t), axis=1)
    before_run = np.where(last_negative >= 0, np.take_along_axis(held, np.maximum(last_negative, 0), 1), False)
    return np.where(positive, before_run | (t - last_negative >= minimum), held)


def vad_config(channels: int, extra_blocks: int):
    from veqtools.train.dfn_torch import NetConfig
    return NetConfig(embedding_size=512, vad_channels=channels, vad_kernel=(1, 3), vad_extra_blocks=extra_blocks)


def targets(data: dict, target: str, silero_weight: float = 0.5) -> np.ndarray:
    """Per-hop training targets: our energy labels, or their blend with silero-vad's on the clean
    speech (both labellers score the head; a hop they disagree on is silero_weight or its
    complement)."""
    lab = data["labels"].astype(np.float32)
    if target == "energy":
        return lab
    return (1.0 - silero_weight) * lab + silero_weight * data["silero_clean"].astype(np.float32)


def train(data: dict, channels: int, extra_blocks: int, epochs: int, seed: int, target: str = "energy",
          fraction: float = 1.0, silero_weight: float = 0.5, init: str | None = None, lr: float = 2e-3):
    import torch
    from veqtools.train.dfn_torch import VadDecoder
    torch.manual_seed(seed)
    head = load_head(init)[0] if init else VadDecoder(vad_config(channels, extra_blocks))
    emb = torch.as_tensor(data["emb"].reshape(-1, 512))  # half precision until batched
    lab = torch.as_tensor(targets(data, target, silero_weight).reshape(-1))
    opt = torch.optim.AdamW(head.parameters(), lr=lr, weight_decay=1e-4)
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
            logit = head(emb[idx][:, None].float())[:, 0]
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


def choose_decision(parts: list, holds=(HOLD_HOPS,), minimums=(MIN_SPEECH_HOPS,)) -> tuple:
    """(threshold, hold, minimum) of the runtime's decision over parts [(prob, data), ...] (each
    voice set at each input rate): the best worst margin of its F1 over silero-vad's on the noisy
    input, over both labellers and every part, among those flagging no more of the lead-in hops
    than silero-vad in any part (the best worst margin of all when none does)."""
    peers = [scores(d["silero_noisy"], d) for _, d in parts]
    best, best_any = (-np.inf,), (-np.inf,)
    for t in np.round(np.arange(0.2, 0.91, 0.05), 2):
        for hold in holds:
            for minimum in minimums:
                own = [scores(decide(p, t, hold, minimum), d) for p, d in parts]
                margin = min(o[k] - q[k] for o, q in zip(own, peers) for k in ("f1_energy", "f1_silero"))
                row = (margin, float(t), hold, minimum)
                best_any = max(best_any, row)
                if all(o["lead_in_fa"] <= q["lead_in_fa"] for o, q in zip(own, peers)):
                    best = max(best, row)
    return (best if np.isfinite(best[0]) else best_any)[1:]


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


def both_rates(data: dict) -> dict:
    """A split's clips twice: the 48 kHz input's embedding, then the 16 kHz input's."""
    return {"emb": np.concatenate([data["emb"], data["emb16"]]),
            **{k: np.concatenate([data[k]] * 2) for k in ("labels", "silero_clean", "silero_noisy")}}


def decision(path: str) -> tuple[int, int]:
    """(hold, minimum speech) in hops of a head's npz; a head saved without them has the defaults."""
    with np.load(path) as saved:
        return (int(saved["vad.config.hold_hops"]) if "vad.config.hold_hops" in saved.files else HOLD_HOPS,
                int(saved["vad.config.min_speech_hops"]) if "vad.config.min_speech_hops" in saved.files
                else MIN_SPEECH_HOPS)


def load_head(path: str):
    import torch
    from veqtools.train.dfn_torch import VadDecoder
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
    ap.add_argument("--silero-weight", type=float, default=0.5,
                    help="--target both: silero-vad's share of the target (our labels have the rest)")
    ap.add_argument("--embedding", choices=tuple(EMBEDDINGS), default="both",
                    help="train on the embedding of the 48 kHz input, of the same input through 16 kHz, or both")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--seed", type=int, default=25)
    ap.add_argument("--threads", type=int, default=THREADS)
    ap.add_argument("--init", help="start from the head of this npz (a fine-tune) instead of random weights")
    ap.add_argument("--lr", type=float, default=2e-3)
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
    # Training rows: each split's clips once per embedding trained on.
    keys = EMBEDDINGS[a.embedding]
    for split in ("train", "train_real"):
        if split in data:
            d = data[split]
            data[split] = {"emb": np.concatenate([d[k] for k in keys]),
                           **{k: np.concatenate([d[k]] * len(keys)) for k in ("labels", "silero_clean")}}
    val_parts = {"synth": data["val"], **({"real": data["val_real"]} if "val_real" in data else {})}
    for split in ("train", "val"):
        if split + "_real" in data:
            real = data.pop(split + "_real")
            data[split] = {k: np.concatenate([data[split][k], real[k]]) for k in data[split]}

    head = load_head(a.head)[0] if a.head else train(data.pop("train"), a.channels, a.extra_blocks, a.epochs, a.seed,
                                                      a.target, a.epoch_fraction, a.silero_weight, a.init, a.lr)
    # Chosen and scored at both input rates: the file serves 48 kHz streams and 16 kHz ones alike.
    val, dev = (both_rates(data[s]) for s in ("val", "dev"))
    val_prob = predict(head, val["emb"])
    parts = [(predict(head, d[k]), d) for d in val_parts.values() for k in ("emb", "emb16")]
    threshold, hold, minimum = choose_decision(parts, HOLD_GRID, MINIMUM_GRID)
    prob = predict(head, dev["emb"])
    at_rate = lambda x, i: x[i * len(x) // 2:(i + 1) * len(x) // 2]  # noqa: E731  (48 kHz half, 16 kHz half)

    def per_rate(p, d, flags=lambda p: decide(p, threshold, hold, minimum)):
        return {rate: scores(flags(at_rate(p, i)), {k: at_rate(v, i) for k, v in d.items()})
                for i, rate in enumerate(("48k", "16k"))}

    report = {
        "held_out_clips": int(len(data["dev"]["labels"])), "held_out_hops": int(data["dev"]["labels"].size),
        "speech_fraction": float(dev["labels"].mean()), "threshold": threshold, "hold_hops": hold,
        "min_speech_hops": minimum, "target": a.target, "silero_weight": a.silero_weight, "embedding": a.embedding,
        "head_runtime_rule": per_rate(prob, dev),
        "head_raw": per_rate(prob, dev, lambda p: p > threshold),
        "silero_noisy": scores(data["dev"]["silero_noisy"], data["dev"]),
        "silero_clean_f1_vs_energy_labels": f1(dev["silero_clean"], dev["labels"]),
        "val": {"head_runtime_rule": per_rate(val_prob, val),
                "head_raw": per_rate(val_prob, val, lambda p: p > threshold),
                "silero_noisy": scores(data["val"]["silero_noisy"], data["val"])},
    }
    for other in a.compare:
        h, t = load_head(other)
        p = predict(h, dev["emb"])
        report[os.path.basename(other)] = {
            "threshold": t, "runtime_rule": per_rate(p, dev, lambda p: decide(p, t, *decision(other))),
            "raw": per_rate(p, dev, lambda p: p > t)}
    if a.runtime:
        report["runtime"] = runtime_scores(a.runtime, corpora["dev"], data["dev"], a.seconds)
    print(json.dumps(report, indent=1))
    out = {"vad." + k: v.detach().cpu().numpy().astype(np.float32) for k, v in head.state_dict().items()
           if not k.endswith("num_batches_tracked")}
    out["vad.config.channels"] = np.int64(head.first_block.conv.out_channels)
    out["vad.config.extra_blocks"] = np.int64(len(head.further_blocks))
    out["vad.config.kernel"] = np.array([1, 3], np.int64)
    out["vad.config.threshold"] = np.float32(threshold)
    out["vad.config.hold_hops"] = np.int64(hold)
    out["vad.config.min_speech_hops"] = np.int64(minimum)
    out["vad.report"] = np.array(json.dumps(report))
    np.savez(a.out, **out)
    print(f"wrote {a.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
