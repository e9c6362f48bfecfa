"""Can the analysis network learn coding that cuts no band from the magnitudes the engine gives it?

    python3 tools/train/analysis_inband_fit.py make build/inband/data.npz --real build/real/corpus -j 8
    python3 tools/train/analysis_inband_fit.py fit build/inband/data.npz --input linear [--init MODEL] \
        --minutes 25 --threads 2
    python3 tools/train/analysis_inband_fit.py score build/inband/data.npz models/analysis-24k.veqmodel

make: pairs of clean clips at the full-band model's rate (the analysis data's talkers: synthesised and real
voices with pauses), each once uncoded and once through a coder that keeps the band above 8 kHz, both played
at one level drawn from -45..-10 dBFS. Training pairs come from the training voices and the training draw of
such coders (analysis_sources._mild_codec); test pairs from the test voices with the same draw; out-of-family
pairs from the out-of-family voices through Opus VBR in `audio` mode (16-96 kbit/s) and Vorbis (q -1..6).
Label: the codec label (log-spectral distance / 12; 0 uncoded).

fit: the analysis CRNN in the full-band model's sizes, trained on the codec output alone for --minutes,
reading the magnitudes as the engine hands them (--input linear) or their logarithm (--input log, a network
the engine cannot run, the counterfactual); from scratch, or from --init. Prints the held-out Spearman of the
codec score with the label and the AUC of coded against uncoded, per split, as it goes and at the end.

score: the same figures for a model file as it stands.
"""

from __future__ import annotations

import argparse
import json
import os
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import torch
import torch.nn.functional as F
from scipy.stats import spearmanr

from veqtools.train import analysis_data as ad
from veqtools.train import analysis_sources as src
from veqtools.train import analysis_torch as at
from veqtools import analysis_labels as lab

RATE = 24000
SEEDS = {"train": 910_000, "test": 920_000, "ood": 930_000}
CHUNK = 25  # pairs per task: one set of talkers each
CODEC = 8  # the codec score among the network's ten raw outputs
MODEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "models", "analysis-24k.veqmodel")


def _ood_codec(rng: np.random.Generator) -> tuple:
    if rng.random() < 0.5:
        return src._opus("audio", "on", int(np.exp(rng.uniform(np.log(16), np.log(96)))))
    return ("vorbis", ["-c:a", "libvorbis", "-q:a", str(int(rng.integers(-1, 7)))], "ogg", None)


def _chunk(args: tuple) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    split, index, real = args
    ad.use_rate(RATE)
    rng = np.random.default_rng(SEEDS[split] + index)
    talkers = ad.Talkers(rng, split, 40, ad.real_speech(real, split))
    audio, labels, lsds = [], [], []
    for _ in range(CHUNK):
        speech = talkers.talker(rng)[0]
        speech = speech * np.float32(10.0 ** ((lab.NOMINAL_DB - lab.active_level_db(speech, rate=RATE)) / 20.0))
        spec = _ood_codec(rng) if split == "ood" else src._mild_codec(rng)
        peak = float(np.max(np.abs(speech))) + 1e-9
        scale = min(1.0, 0.9 / peak)
        coded = src.run_codec(speech * scale, spec) / scale
        lsd = lab.log_spectral_distance(speech, coded, RATE)
        level = float(rng.uniform(-45, -10))
        audio += [lab.played(speech, level, RATE), lab.played(coded, level, RATE)]
        labels += [0.0, float(lab.codec_label(lsd))]
        lsds += [0.0, lsd]
    return np.stack(audio).astype(np.float32), np.array(labels, np.float32), np.array(lsds, np.float32)


def make(out: str, real: str, counts: dict, jobs: int) -> None:
    tasks = [(s, i, real) for s, n in counts.items() for i in range(n // CHUNK)]
    parts: dict[str, list] = {s: [] for s in counts}
    with ProcessPoolExecutor(jobs) as pool:
        for (s, _, _), r in zip(tasks, pool.map(_chunk, tasks)):
            parts[s].append(r)
            print(f"{s} chunk {len(parts[s])}", flush=True)
    arrays = {}
    for s, rs in parts.items():
        for k, name in enumerate(("audio", "label", "lsd")):
            arrays[f"{s}_{name}"] = np.concatenate([r[k] for r in rs])
    os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    np.savez(out, **arrays)


def features(net: at.Crnn, audio: torch.Tensor, log: bool) -> torch.Tensor:
    m = at.magnitudes(audio, net.c)
    return torch.log(m + 1e-4) if log else m


def _auc(positive: np.ndarray, negative: np.ndarray) -> float:
    return float(np.mean(positive[:, None] > negative[None, :]) + 0.5 * np.mean(positive[:, None] == negative[None, :]))


@torch.no_grad()
def evaluate(net: at.Crnn, z: dict, log: bool) -> dict:
    net.eval()
    out = {}
    for split in ("test", "ood"):
        audio, label = z[f"{split}_audio"], z[f"{split}_label"]
        scores = np.concatenate([torch.sigmoid(net(features(net, torch.from_numpy(audio[i:i + 16]), log))[1]
                                               [:, CODEC - 3]).numpy() for i in range(0, len(audio), 16)])
        coded, clean = scores[1::2], scores[0::2]
        audible = z[f"{split}_lsd"][1::2] >= 1.0
        out[split] = {"spearman": float(spearmanr(scores, label)[0]),
                      "spearman_coded": float(spearmanr(coded, label[1::2])[0]), "auc": _auc(coded, clean),
                      "auc_1db": _auc(coded[audible], clean),
                      "mean_uncoded": float(clean.mean()), "mean_coded": float(coded.mean())}
    return out


def fit(data: str, log: bool, init: str | None, minutes: float, threads: int, lr: float, seed: int,
        save: str | None = None) -> dict:
    torch.set_num_threads(threads)
    torch.manual_seed(seed)
    z = dict(np.load(data))
    c = at.config_of_file(MODEL)
    saved = torch.load(init, weights_only=False) if init and init.endswith(".pt") else None
    net = at.load(init) if saved else at.from_model_file(init) if init else at.Crnn(c)
    # a trained model keeps its norms' statistics, as its own training does; a saved network its regime
    frozen = saved.get("frozen", False) if saved else bool(init)
    if not init:
        at.init_output_bias(net)
    opt = torch.optim.Adam(net.parameters(), lr=lr)
    audio, label = torch.from_numpy(z["train_audio"]), torch.from_numpy(z["train_label"])
    rng = np.random.default_rng(seed)
    start, step, history = time.time(), 0, []

    def report() -> None:
        history.append({"step": step, "minutes": round((time.time() - start) / 60, 1), **evaluate(net, z, log)})
        print(json.dumps(history[-1]), flush=True)

    report()
    while time.time() - start < minutes * 60:
        net.train(not frozen)
        pairs = rng.choice(len(audio) // 2, 8, replace=False)
        idx = torch.from_numpy(np.concatenate([2 * pairs, 2 * pairs + 1]))
        logits = net(features(net, audio[idx], log))[1][:, CODEC - 3]
        loss = F.binary_cross_entropy_with_logits(logits, label[idx])
        opt.zero_grad()
        loss.backward()
        opt.step()
        step += 1
        if step % 150 == 0:
            report()
    report()
    if save:
        torch.save({"config": net.c.to_json(), "model": net.state_dict(), "log": log, "frozen": frozen}, save)
    return {"input": "log" if log else "linear", "init": init, "lr": lr, "history": history}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make")
    m.add_argument("out")
    m.add_argument("--real", required=True)
    m.add_argument("--train", type=int, default=1200, help="training pairs")
    m.add_argument("--test", type=int, default=300, help="test pairs, and as many out-of-family pairs")
    m.add_argument("-j", type=int, default=os.cpu_count())
    f = sub.add_parser("fit")
    f.add_argument("data")
    f.add_argument("--input", choices=("linear", "log"), required=True)
    f.add_argument("--init", help="a model file, or a network saved by --save, to start from (scratch when absent)")
    f.add_argument("--minutes", type=float, default=25)
    f.add_argument("--threads", type=int, default=2)
    f.add_argument("--lr", type=float, default=1e-3)
    f.add_argument("--seed", type=int, default=0)
    f.add_argument("--out", help="JSON of the history")
    f.add_argument("--save", help="the trained network (analysis_torch.load reads it)")
    s = sub.add_parser("score")
    s.add_argument("data")
    s.add_argument("model")
    args = ap.parse_args()
    if args.cmd == "make":
        make(args.out, args.real, {"train": args.train, "test": args.test, "ood": args.test}, args.j)
    elif args.cmd == "fit":
        result = fit(args.data, args.input == "log", args.init, args.minutes, args.threads, args.lr, args.seed,
                     args.save)
        if args.out:
            with open(args.out, "w") as fh:
                json.dump(result, fh, indent=1)
    else:
        print(json.dumps(evaluate(at.from_model_file(args.model), dict(np.load(args.data)), False)))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
