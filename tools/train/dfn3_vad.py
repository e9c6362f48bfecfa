"""Trains the VAD head of the imported DeepFilterNet3 on its frozen encoder's embedding.

The head is our engine's VadDecoder (tools/train/dfn_torch.py `VadDecoder`: the embedding seen as a
one-channel [T, 512] map, convolution blocks with a (1, 3) kernel, a linear over the 512 features,
a linear over the channels, sigmoid), so the engine runs it unchanged on the Dfn3 embedding.

Data, all made here and cached under --work (resumable stage by stage):
  speech   espeak-ng/flite utterances of synth_speech.py's train voices and, for evaluation, its dev
           voices (never used in training); the reserved test voices are never synthesised.
  clips    noisy 48 kHz mixtures (mixtures.py's noises made at 48 kHz, speech upsampled from 16 kHz),
           our per-hop labels (mixtures.vad_labels on the clean signal, 960-sample frames, hop 480),
           silero-vad's decisions on the clean speech (second labeller) and on the noisy input (the
           peer), and the frozen encoder's embedding of the noisy input.
The held-out split is the dev voices with their own noise seeds, fixed before any result was seen;
training sees only the train split, and the checkpoint is the last epoch (no selection on dev).

    python3 tools/train/dfn3_vad.py --work build/dfn3_vad --out models/deepfilternet3-vad.npz

The output npz holds the head's weights as extra keys for the importer, `vad.` + the state_dict
names of VadDecoder (first_block.conv.weight [Cv,1,1,3], first_block.norm.{weight,bias,
running_mean,running_var}, further_blocks.N..., frequency_linear.{weight [1,512], bias},
channel_linear.{weight [1,Cv], bias}), `vad.config.{channels,kernel,extra_blocks,threshold}` (the
threshold chosen on the training split) and `vad.report` (the held-out scores, JSON);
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
from veqtools.dfn3_vad_head import vad_params  # noqa: E402,F401  (the importer's records of the head)

SR = 48000
HOP = 480
SEEDS = {"train": (1000, 10_000), "dev": (2000, 20_000)}  # (speech seed, mixture seed base)


class Corpus48(mx.Corpus):
    """A 16 kHz corpus whose utterances come out at 48 kHz."""

    def utterance(self, i: int) -> np.ndarray:
        from scipy.signal import resample_poly
        return resample_poly(super().utterance(i), 3, 1).astype(np.float32)


def make_speech(path: str, split: str, count: int, jobs: int) -> None:
    import synth_speech as ss
    per = -(-count // jobs)
    tasks = [(split, SEEDS[split][0] + j, per, ss.voices_for(split)) for j in range(jobs)]
    clips, names = [], []
    with ProcessPoolExecutor(jobs) as ex:
        for c, n in ex.map(ss.job, tasks):
            clips += c
            names += n
    offsets = np.cumsum([0] + [c.size for c in clips]).astype(np.int64)
    np.savez(path, audio=np.concatenate(clips), offsets=offsets, voices=np.array(names))
    print(f"{split}: {len(clips)} utterances, {offsets[-1] / 16000 / 3600:.2f} h", flush=True)


def mixture48(rng: np.random.Generator, n: int, corpus: Corpus48):
    """(noisy, clean) at 48 kHz; mixtures.py's generators read its RATE when called."""
    saved = mx.RATE
    mx.RATE = SR
    try:
        noisy, clean, _ = mx.mixture(rng, n, corpus)
    finally:
        mx.RATE = saved
    return noisy, clean


def make_clips(path: str, split: str, corpus_path: str, count: int, seconds: float, model) -> None:
    import torch
    from scipy.signal import resample_poly
    from veqtools.silero import Silero  # silero-vad at 16 kHz, one decision per 10 ms hop

    corpus = Corpus48(corpus_path)
    silero = Silero()
    n = int(seconds * SR) // HOP * HOP
    embs, labels, sil_clean, sil_noisy = [], [], [], []
    t0 = time.time()
    for i in range(count):
        rng = np.random.default_rng(SEEDS[split][1] + i)
        noisy, clean = mixture48(rng, n, corpus)
        labels.append(mx.vad_labels(clean, hop=HOP, frame=2 * HOP))
        sil_clean.append(silero(resample_poly(clean, 1, 3).astype(np.float32)))
        sil_noisy.append(silero(resample_poly(noisy, 1, 3).astype(np.float32)))
        with torch.no_grad():
            spec = model.analysis(torch.as_tensor(noisy)[None])
            fe, fs = model.features(spec)
            embs.append(model.encoder(fe, fs)["emb"][0].numpy().astype(np.float16))
        if (i + 1) % 50 == 0:
            print(f"{split}: {i + 1}/{count} clips, {time.time() - t0:.0f} s", flush=True)
    frames = n // HOP
    fit = lambda a: np.stack([np.pad(x[:frames], (0, frames - len(x[:frames]))) for x in a])  # noqa: E731
    np.savez(path, emb=np.stack(embs), labels=fit(labels).astype(np.int8), silero_clean=fit(sil_clean).astype(np.int8),
             silero_noisy=fit(sil_noisy).astype(np.int8))


def f1(pred: np.ndarray, ref: np.ndarray) -> float:
    p, r = pred.astype(bool).ravel(), ref.astype(bool).ravel()
    tp = np.sum(p & r)
    return float(2 * tp / max(2 * tp + np.sum(p & ~r) + np.sum(~p & r), 1))


def vad_config(channels: int, extra_blocks: int):
    from dfn_torch import NetConfig
    return NetConfig(embedding_size=512, vad_channels=channels, vad_kernel=(1, 3), vad_extra_blocks=extra_blocks)


def train(data: dict, channels: int, extra_blocks: int, epochs: int, seed: int):
    import torch
    from dfn_torch import VadDecoder
    torch.manual_seed(seed)
    head = VadDecoder(vad_config(channels, extra_blocks))
    emb = torch.as_tensor(data["emb"].reshape(-1, 512).astype(np.float32))
    lab = torch.as_tensor(data["labels"].reshape(-1).astype(np.float32))
    opt = torch.optim.AdamW(head.parameters(), lr=2e-3, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, epochs)
    g = torch.Generator().manual_seed(seed)
    batch = 2048
    for ep in range(epochs):
        head.train()
        perm = torch.randperm(len(emb), generator=g)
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


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "dfn3_vad"))
    ap.add_argument("--out", default=os.path.join(ROOT, "models", "deepfilternet3-vad.npz"))
    ap.add_argument("--train-utts", type=int, default=900)
    ap.add_argument("--dev-utts", type=int, default=160)
    ap.add_argument("--train-clips", type=int, default=700)
    ap.add_argument("--dev-clips", type=int, default=120)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--channels", type=int, default=8)
    ap.add_argument("--extra-blocks", type=int, default=1)
    ap.add_argument("--epochs", type=int, default=12)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--seed", type=int, default=25)
    ap.add_argument("--head", help="skip training: evaluate (and re-save) the head of this npz")
    a = ap.parse_args(argv)

    import torch
    torch.set_num_threads(3)
    from veqtools import dfn3_torch
    os.makedirs(a.work, exist_ok=True)
    config, weights = dfn3_onnx.load_published()
    model = dfn3_torch.Dfn3(config).load_weights(weights).eval()
    for p in model.parameters():
        p.requires_grad_(False)
    data = {}
    for split, utts, clips in (("train", a.train_utts, a.train_clips), ("dev", a.dev_utts, a.dev_clips)):
        sp = os.path.join(a.work, f"speech_{split}.npz")
        if not os.path.exists(sp):
            make_speech(sp, split, utts, a.jobs)
        cp = os.path.join(a.work, f"clips_{split}_{clips}_{a.seconds:g}.npz")
        if not os.path.exists(cp):
            make_clips(cp, split, sp, clips, a.seconds, model)
        data[split] = dict(np.load(cp))

    if a.head:
        from dfn_torch import VadDecoder
        saved = np.load(a.head)
        head = VadDecoder(vad_config(int(saved["vad.config.channels"]), int(saved["vad.config.extra_blocks"])))
        state = {k[4:]: torch.as_tensor(saved[k]) for k in saved.files
                 if k.startswith("vad.") and not k.startswith(("vad.config.", "vad.report"))}
        head.load_state_dict(state, strict=False)
        head.eval()
    else:
        head = train(data["train"], a.channels, a.extra_blocks, a.epochs, a.seed)
    # The threshold is chosen on the training split: the best worse-of-two F1 over both labellers.
    tr = data["train"]
    tr_prob = predict(head, tr["emb"])
    grid = np.round(np.arange(0.2, 0.81, 0.05), 2)
    scores = [min(f1(tr_prob > t, tr["labels"]), f1(tr_prob > t, tr["silero_clean"])) for t in grid]
    threshold = float(grid[int(np.argmax(scores))])
    dev = data["dev"]
    prob = predict(head, dev["emb"])
    report = {
        "held_out_clips": int(len(dev["labels"])), "held_out_hops": int(dev["labels"].size),
        "speech_fraction": float(dev["labels"].mean()), "threshold": threshold,
        "head_f1_vs_energy_labels": f1(prob > threshold, dev["labels"]),
        "head_f1_vs_silero_clean": f1(prob > threshold, dev["silero_clean"]),
        "head_f1_at_0.5_vs_energy_labels": f1(prob > 0.5, dev["labels"]),
        "head_f1_at_0.5_vs_silero_clean": f1(prob > 0.5, dev["silero_clean"]),
        "silero_noisy_f1_vs_energy_labels": f1(dev["silero_noisy"], dev["labels"]),
        "silero_noisy_f1_vs_silero_clean": f1(dev["silero_noisy"], dev["silero_clean"]),
        "silero_clean_f1_vs_energy_labels": f1(dev["silero_clean"], dev["labels"]),
        "head_train_f1_vs_energy_labels": f1(tr_prob > threshold, tr["labels"]),
        "head_train_f1_vs_silero_clean": f1(tr_prob > threshold, tr["silero_clean"]),
    }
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
