"""Trains the analysis model (AudioInsightCrnn) on the clips of analysis_data.py.

    python3 tools/train/analysis_train.py --data build/an/data --out build/an/run [--minutes 52] [--procs 3]
        [--init models/analysis.veqmodel] [--score-weights 2,2,1,2,1,2,2]

Every clip is played at a level (analysis_labels.played): the stored level for clips with a
recogniser label, otherwise, half of the time, a new one; the labels follow analysis_labels.py.
The risk outputs learn only from clips with a recogniser label. --procs single-threaded processes
train the same shared weights. The val split picks the best checkpoint (mean Spearman correlation
of the seven scores with their labels); each improvement writes OUT/best.pt and
OUT/analysis.veqmodel; every evaluated model stays as OUT/step-NNNNNN.veqmodel, its val scores in
OUT/log.txt. OUT/last.pt resumes an interrupted run. --init starts a new run from the
weights of a model file (or checkpoint) instead of random ones; --score-weights weighs the loss of
each score (risk, reverb, loudness, interfering speech, noise, codec, packet loss); --rank-weight adds
a pairwise ranking term to the BCE (--rank-scale prints the weight that balances the two). The network's rate
must be the shards' (analysis_data.py --rate); --band carries a 16 kHz --init network to 24 kHz;
--pool1 ROWS to a finer first pool.
--narrow adds shards of a lower rate (their own val shards too), heard as the engine hears audio at that
rate: a share of every batch, and every choice of the best checkpoint holds on both. --silent-band keeps
every layer's answer to an all-zero input at zero, so that such a clip's empty band stays empty.
"""

from __future__ import annotations

import argparse
import copy
import glob
import os
import sys
import time
import zipfile

import numpy as np
import torch
import torch.nn.functional as F

from veqtools import analysis_labels as lab  # noqa: E402
from veqtools.memory import keep_freed_memory  # noqa: E402
from veqtools.train import analysis_torch as at  # noqa: E402
from veqtools import veqmodel as w  # noqa: E402


def audio_header(path: str) -> tuple[tuple[int, ...], np.dtype]:
    """Shape and type of a shard's audio, read from its header without decompressing it."""
    with zipfile.ZipFile(path) as z, z.open("audio.npy") as f:
        version = np.lib.format.read_magic(f)
        read = np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
        shape, _, dtype = read(f)
    return shape, dtype


class Clips:
    def __init__(self, folder: str, split: str):
        self.folder, self.split = folder, split
        self.paths: list[str] = []
        if not self.refresh():
            raise SystemExit(f"no {split} shards in {folder}")

    def refresh(self) -> bool:
        """Adds the shards written since the last look (a generator still running); True if any."""
        paths = sorted(glob.glob(os.path.join(self.folder, f"{self.split}-*.npz")))
        new = [p for p in paths if p not in self.paths]
        if not new:
            return False
        # Each look's shards go into one array of their own, made at its final size and filled shard
        # by shard. Earlier arrays are never copied: the training workers are forked from this
        # process and share them, and every worker takes in new shards itself.
        heads = [audio_header(p) for p in new]
        rates = {lab.clip_rate(h[0][1]) for h in heads}
        if len(rates | ({self.rate} if self.paths else set())) > 1:
            raise SystemExit(f"the {self.split} shards of {self.folder} hold clips of different rates")
        self.rate = rates.pop()
        audio = np.empty((sum(h[0][0] for h in heads),) + heads[0][0][1:], heads[0][1])
        q: dict[str, list] = {k: [v] for k, v in self.q.items()} if self.paths else {}
        at_row = 0
        for path, (shape, _) in zip(new, heads):
            with np.load(path) as shard:
                audio[at_row:at_row + shape[0]] = shard["audio"]
                for k in shard.files:
                    if k != "audio":
                        q.setdefault(k, []).append(shard[k])
            at_row += shape[0]
        self.parts = (self.parts if self.paths else []) + [audio]
        self.starts = np.cumsum([0] + [len(a) for a in self.parts])
        self.q = {k: np.concatenate(v) for k, v in q.items()}
        self.paths += new
        self.proxy = lab.fit_risk_proxy(self.q) if np.any(self.q["wer_words"] > 0) else None
        return True

    def audio(self, i: int) -> np.ndarray:
        part = int(np.searchsorted(self.starts, i, side="right")) - 1
        return self.parts[part][i - self.starts[part]]

    def __len__(self) -> int:
        return int(self.starts[-1])


def targets(q: dict, idx: np.ndarray, level: np.ndarray,
            proxy: np.ndarray | None = None) -> tuple[np.ndarray, np.ndarray]:
    """[B, 10] targets in the network's output order and [B, 10] weights. Clips without a recogniser
    label get the risk the proxy predicts from their degradations, at half weight (none without proxy)."""
    snr = lab.effective_snr_db(q["snr_db"][idx], level)
    words = q["wer_words"][idx]
    rise = (q["wer_errors"][idx] - q["wer_clean_errors"][idx]) / np.maximum(words, 1)
    heard = words > 0
    risk = lab.risk_label(rise)
    if proxy is not None:
        sub = {k: v[idx] for k, v in q.items()}
        risk = np.where(heard, risk, lab.clip01(lab.degradation_labels(sub, level) @ proxy))
    h2 = [lab.reverb_label(q["c50_db"][idx]), lab.loudness_label(level), lab.noise_label(snr),
          lab.talker_label(q["interferer_db"][idx]), lab.talker_label(q["interferer_db"][idx]),
          lab.codec_label(q["codec_lsd_db"][idx]), lab.loss_label(q["loss_rate"][idx])]
    t = np.stack([risk, risk, risk] + h2, axis=1).astype(np.float32)
    m = np.ones_like(t)
    m[:, :3] = np.where(heard, 1.0, 0.5 if proxy is not None else 0.0)[:, None]
    return t, m


def output_weights(score_weights: list[float]) -> torch.Tensor:
    """[10] loss weights of the network's outputs from the seven scores' (the three risk outputs share
    the risk's, both interfering-speech outputs its own)."""
    if len(score_weights) != len(lab.SCORES):
        raise ValueError(f"{len(lab.SCORES)} score weights expected, got {len(score_weights)}")
    by_name = dict(zip(lab.SCORES, score_weights))
    return torch.tensor([by_name["risk_score"]] * 3 + [by_name[n] for n in lab.HEAD2], dtype=torch.float32)


def batch(clips: Clips, idx: np.ndarray, rng: np.random.Generator | None,
          proxy: np.ndarray | None = None) -> tuple[torch.Tensor, ...]:
    q = clips.q
    level = q["level_db"][idx].copy()
    if rng is not None:
        fresh = (q["wer_words"][idx] <= 0) & (rng.random(idx.size) < 0.5)
        level[fresh] = [lab.draw_level(rng) for _ in range(int(fresh.sum()))]
    x = np.stack([lab.played(clips.audio(i), float(lv), clips.rate) for i, lv in zip(idx, level)])
    if rng is not None:
        # Some windows end early, as the last window of a file does (zeros, then the floor).
        for b in np.flatnonzero(rng.random(idx.size) < 0.08):
            cut = int(rng.integers(clips.rate, x.shape[1]))
            x[b, cut:] = lab.engine_floor(x.shape[1], clips.rate)[cut:]
    t, m = targets(q, idx, level, proxy)
    return torch.from_numpy(x), torch.from_numpy(t), torch.from_numpy(m)


def report(rs: list[dict]) -> str:
    """Each val set's scores (a --narrow set's after a bar)."""
    return " | ".join(" ".join(f"{k} {v:.3f}" for k, v in r.items()) for r in rs)


def spearman(a: np.ndarray, b: np.ndarray) -> float:
    from scipy.stats import spearmanr
    if np.std(a) == 0 or np.std(b) == 0:
        return float("nan")
    return float(spearmanr(a, b).statistic)


def train_mode(net: at.Crnn, freeze_norms: bool) -> None:
    net.train()
    if freeze_norms:
        # Normalise by the loaded statistics and keep them: the running statistics of small training
        # batches drift away from a converged model's and cost it more than the first updates gain.
        for m in net.norms:
            m.eval()


def empty_band_answers(net: at.Crnn) -> list[torch.Tensor]:
    """Each layer's batch-normed answer to an all-zero input, per channel (before its ReLU)."""
    with torch.no_grad():
        return [(conv.bias - bn.running_mean) / torch.sqrt(bn.running_var + bn.eps) * bn.weight + bn.bias
                for conv, bn in zip(net.convs, net.norms)]


def silence_empty_band(net: at.Crnn) -> None:
    """Lowers each channel's bias so that every layer's output for an all-zero input is zero: lower-rate
    audio's empty top band then stays zero through the network, as the zero padding above a narrower
    network's band does, and reaches the band's top cells as it would the narrower network's. Norms in
    evaluation mode (--freeze-norms) keep the running statistics this folds in."""
    with torch.no_grad():
        for bn, z in zip(net.norms, empty_band_answers(net)):
            # a little below zero, so that no order of the engine's folded arithmetic rounds it above
            bn.bias.sub_(torch.relu(z + 1e-4))


def train_only(net: at.Crnn, prefixes: tuple[str, ...]) -> None:
    """Freezes every parameter whose name starts with none of prefixes (the optimiser skips them)."""
    for name, p in net.named_parameters():
        p.requires_grad_(name.startswith(prefixes))
    if not any(p.requires_grad for p in net.parameters()):
        raise SystemExit(f"no parameter of the network starts with {', '.join(prefixes)}")


def evaluate(net: at.Crnn, clips: Clips, batch_size: int = 50, freeze_norms: bool = False) -> dict:
    net.eval()
    preds, tgts, masks = [], [], []
    with torch.no_grad():
        for s in range(0, len(clips), batch_size):
            idx = np.arange(s, min(len(clips), s + batch_size))
            x, t, m = batch(clips, idx, None)
            preds.append(at.seven_scores(net.scores(at.magnitudes(x, net.c, clips.rate))).numpy())
            tgts.append(at.seven_scores(t).numpy())
            masks.append(m[:, 0].numpy())
    train_mode(net, freeze_norms)
    p, t, m = np.concatenate(preds), np.concatenate(tgts), np.concatenate(masks) > 0
    out = {}
    for k, name in enumerate(lab.SCORES):
        sel = m if k == 0 else np.ones_like(m)
        out[name] = spearman(p[sel, k], t[sel, k])
    out["mae"] = float(np.mean(np.abs(p[:, 1:] - t[:, 1:])))
    return out


def evaluate_all(net: at.Crnn, vals: list[Clips], freeze_norms: bool = False) -> tuple[float, list[dict]]:
    """The mean Spearman correlation over every val set and score, and each set's scores."""
    rs = [evaluate(net, v, freeze_norms=freeze_norms) for v in vals]
    return float(np.nanmean([r[n] for r in rs for n in lab.SCORES])), rs


def bce_loss(logits: torch.Tensor, t: torch.Tensor, m: torch.Tensor, weights: torch.Tensor) -> torch.Tensor:
    w = m * weights
    return (F.binary_cross_entropy_with_logits(logits, t, reduction="none") * w).sum() / w.sum()


RANK_MARGIN = 0.02  # label gaps below this are ties: noise in the labels, not an order to learn


def rank_loss(logits: torch.Tensor, t: torch.Tensor, m: torch.Tensor, weights: torch.Tensor) -> torch.Tensor:
    """Pairwise logistic ranking loss per output: softplus(-(l_i - l_j)) over the batch's pairs whose
    labels order i above j by more than RANK_MARGIN, both fully labelled (m == 1: the risk outputs'
    proxy labels do not order pairs), averaged per output and weighed across outputs as the BCE is.
    The scores are judged by rank, and in the crowded low end of a label (quiet codecs, light losses)
    the BCE's pull towards each target barely orders neighbours."""
    full = (m >= 1).float()
    ordered = ((t[:, None, :] - t[None, :, :]) > RANK_MARGIN).float() * full[:, None, :] * full[None, :, :]
    pairs = ordered.sum(dim=(0, 1))  # [K]
    per = (F.softplus(-(logits[:, None, :] - logits[None, :, :])) * ordered).sum(dim=(0, 1)) / pairs.clamp(min=1)
    used = weights * (pairs > 0).float()
    return (per * used).sum() / used.sum().clamp(min=1e-9)


def rank_scale(net: at.Crnn, clips: Clips, args: argparse.Namespace, batches: int = 20) -> float:
    """The ranking term's weight at which its gradient norm on net equals the BCE's, averaged over
    training batches: the scale that lets neither term drown the other at the start."""
    rng = np.random.default_rng([args.seed, 7])
    train_mode(net, args.freeze_norms)
    ratios = []
    for _ in range(batches):
        x, t, m = batch(clips, rng.integers(0, len(clips), args.batch), rng, clips.proxy)
        h1, h2 = net(at.magnitudes(x, net.c, clips.rate))
        logits = torch.cat([h1, h2], dim=1)
        norms = []
        for term in (bce_loss(logits, t, m, args.output_weights), rank_loss(logits, t, m, args.output_weights)):
            grads = torch.autograd.grad(term, [p for p in net.parameters() if p.requires_grad], retain_graph=True)
            norms.append(float(torch.sqrt(sum((g ** 2).sum() for g in grads))))
        ratios.append(norms[0] / max(norms[1], 1e-12))
    return float(np.mean(ratios))


def train_step(net: at.Crnn, opt: torch.optim.Optimizer, train: tuple[Clips, Clips | None],
               rng: np.random.Generator, args: argparse.Namespace, frac: float, step: int) -> float:
    for g in opt.param_groups:  # cosine decay over the time budget, after a warm-up
        g["lr"] = args.lr * min(1.0, (step + 1) / args.warmup) * (0.05 + 0.95 * 0.5 * (1 + np.cos(np.pi * frac)))
    wide, narrow = train
    k = int(rng.binomial(args.batch, args.narrow_share)) if narrow is not None else 0
    parts = []
    for clips, n in ((wide, args.batch - k), (narrow, k)):
        if n:
            x, t, m = batch(clips, rng.integers(0, len(clips), n), rng, clips.proxy)
            parts.append((at.magnitudes(x, net.c, clips.rate), t, m))
    mags, t, m = (torch.cat(z) for z in zip(*parts))
    h1, h2 = net(mags)
    logits = torch.cat([h1, h2], dim=1)
    loss = bce_loss(logits, t, m, args.output_weights)
    if args.rank_weight:
        loss = loss + args.rank_weight * rank_loss(logits, t, m, args.output_weights)
    opt.zero_grad()
    loss.backward()
    torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
    opt.step()
    if args.silent_band:
        silence_empty_band(net)
    return loss.item()


def worker(rank: int, net: at.Crnn, train: tuple[Clips, Clips | None], args: argparse.Namespace, start: float,
           budget: float, step: int) -> None:
    """A further single-threaded trainer on the shared weights (lock-free, each with its own optimiser):
    on a crowded machine, independent processes keep their cores busy where threads wait on each other."""
    torch.set_num_threads(1)
    torch.manual_seed(args.seed + rank)
    train_mode(net, args.freeze_norms)
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
    rng = np.random.default_rng([args.seed, rank, step])
    while time.time() - start < budget:
        train_step(net, opt, train, rng, args, min(1.0, (time.time() - start) / budget), step)
        step += 1
        if args.watch and step % args.eval_every == 0:
            train[0].refresh()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", default="build/an/data")
    ap.add_argument("--out", default="build/an/run")
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--batch", type=int, default=24)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--eval-every", type=int, default=300)
    ap.add_argument("--warmup", type=int, default=200,
                    help="steps of linear warm-up (a fine-tune wants a long one: its fresh optimiser's "
                         "first steps are otherwise too large for converged weights)")
    ap.add_argument("--freeze-norms", action="store_true",
                    help="keep the batch-norm statistics of the starting model (for a fine-tune)")
    ap.add_argument("--threads", type=int, default=1, help="threads of each training process")
    ap.add_argument("--procs", type=int, default=3, help="training processes sharing the weights")
    ap.add_argument("--keep-memory", action="store_true",
                    help="each process keeps the memory a step frees for the next (veqtools.memory): twice the "
                         "speed where page faults are slow, but about 2.5 GB a process at batch 24")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--watch", action="store_true",
                    help="take in training shards that appear while training (the generator still running)")
    ap.add_argument("--init", help="model file (.veqmodel) or checkpoint (.pt) to start a new run from")
    ap.add_argument("--widen", metavar="C1,C2,C3", default="",
                    help="widen the --init network's convolutions to these channels (0 keeps a width); "
                         "the new ones start silent, so the run starts from the init's scores")
    ap.add_argument("--band", type=int, choices=sorted(at.BANDS), default=0,
                    help="carry the --init network to the spectrogram of this model rate (its data's): the new "
                         "band starts unseen, the old one as it was")
    ap.add_argument("--pool1", type=int, default=0, metavar="ROWS",
                    help="carry the --init network to a first pool of ROWS frequency rows (finer cells than "
                         "its own; the weights unchanged)")
    ap.add_argument("--only", default="", metavar="PREFIX,...",
                    help="train only the parameters whose names start with one of these (e.g. head1.: the "
                         "risk head alone, every other score staying exactly as it was)")
    ap.add_argument("--hold", type=float, default=None, metavar="DROP",
                    help="a checkpoint counts as best only if no val score is more than DROP below the "
                         "starting model's (the ship rule, applied on val when choosing)")
    ap.add_argument("--narrow", metavar="DIR",
                    help="shards of a rate below the network's (train and val), heard through the engine's "
                         "transform at their rate: the model's top band empty, as for a 16 kHz recording")
    ap.add_argument("--narrow-share", type=float, default=0.35, help="the share of each batch from --narrow")
    ap.add_argument("--silent-band", action="store_true",
                    help="keep every layer silent on an empty band (with --freeze-norms): a --narrow clip's top "
                         "band then reaches the cells below it as zero padding does in the narrower network")
    ap.add_argument("--against", metavar="MODEL",
                    help="the model whose val scores a checkpoint must beat (and --hold keep), at its own "
                         "rate; default: the starting network")
    ap.add_argument("--score-weights", default="1,1,1,1,1,1,1",
                    help="loss weight of each of the seven scores, in the order of analysis_labels.SCORES")
    ap.add_argument("--rank-weight", type=float, default=0.0,
                    help="weight of a pairwise ranking term beside the BCE (0: none)")
    ap.add_argument("--rank-scale", action="store_true",
                    help="print the --rank-weight at which the ranking term's gradient on the starting "
                         "network matches the BCE's, and stop")
    args = ap.parse_args()
    args.output_weights = output_weights([float(v) for v in args.score_weights.split(",")])
    if args.keep_memory and not keep_freed_memory():
        print("--keep-memory: not a glibc process; memory is handed back as usual", flush=True)
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.out, exist_ok=True)
    log = open(os.path.join(args.out, "log.txt"), "a")

    val = Clips(args.data, "val")
    train = Clips(args.data, "train")
    vals, narrow = [val], None
    if args.narrow:
        narrow = Clips(args.narrow, "train")
        vals.append(Clips(args.narrow, "val"))
        if not 0 < args.narrow_share < 1:
            raise SystemExit("--narrow-share is a share of each batch, between 0 and 1")
    cfg = at.CrnnConfig()
    net = at.Crnn(cfg)
    at.init_output_bias(net)
    if args.init:
        # A checkpoint and a model file both carry their configuration (a widened one included).
        net = at.load(args.init) if args.init.endswith(".pt") else at.from_model_file(args.init)
        cfg = net.c
    # the band first: widening measures its new channels on the data, which must be at the network's rate
    if args.band and args.band != cfg.sample_rate:
        if not args.init:
            raise SystemExit("--band carries the network of --init to another rate")
        net = at.extended(net, args.band)
        cfg = net.c
    if cfg.sample_rate != train.rate or val.rate != train.rate:
        raise SystemExit(f"the network takes {cfg.sample_rate} Hz, the shards hold {train.rate} Hz (training) and "
                         f"{val.rate} Hz (val): --band {train.rate} carries an --init network to their rate")
    if narrow is not None and not narrow.rate == vals[1].rate < cfg.sample_rate:
        raise SystemExit(f"--narrow holds {narrow.rate} Hz (training) and {vals[1].rate} Hz (val) shards: "
                         f"one rate below the network's {cfg.sample_rate} Hz")
    if args.pool1 and args.pool1 != cfg.pool1_size[0]:
        if not args.init:
            raise SystemExit("--pool1 carries the network of --init to a finer first pool")
        net = at.refined(net, args.pool1)
        cfg = net.c
    if args.widen:
        if not args.init:
            raise SystemExit("--widen widens the network of --init")
        sizes = {k: int(v) for k, v in zip(at.WIDTHS, args.widen.split(",")) if int(v)}
        x, _, _ = batch(train, np.random.default_rng(args.seed).integers(0, len(train), 64), None)
        net = at.widened(net, at.magnitudes(x, cfg), **sizes)
        cfg = net.c
    if args.silent_band:
        if not args.freeze_norms:
            raise SystemExit("--silent-band folds the norms' running statistics in: it needs --freeze-norms")
        silence_empty_band(net)
    if args.only:
        train_only(net, tuple(p for p in args.only.split(",") if p))
    if args.rank_scale:
        print(f"rank weight for equal gradient norms: {rank_scale(net, train, args):.4f}", flush=True)
        return 0
    step, best, elapsed, opt_state, floor = 0, -1.0, 0.0, None, None
    last = os.path.join(args.out, "last.pt")
    if os.path.exists(last):
        ck = torch.load(last, weights_only=False)
        net.load_state_dict(ck["model"])
        opt_state = ck["opt"]
        step, best, elapsed, floor = ck["step"], ck["best"], ck["elapsed"], ck.get("floor")
        if isinstance(floor, dict):  # a run of one val set
            floor = [floor]
        print(f"resumed at step {step}", flush=True)
    elif args.init or args.against:
        # The starting point (or --against) is the score to beat: a fine-tune that never gets above it
        # writes no model.
        ref = net
        if args.against:
            # at its own rate, hearing each val set as the engine would
            ref = at.load(args.against) if args.against.endswith(".pt") else at.from_model_file(args.against)
        best, rs = evaluate_all(ref, vals, freeze_norms=args.freeze_norms)
        if args.hold is not None:
            floor = [{n: r[n] - args.hold for n in lab.SCORES} for r in rs]
        line = f"step 0 {'against' if args.against else 'start'} val mean {best:.3f} " + report(rs)
        print(line, flush=True)
        log.write(line + "\n")
    budget = args.minutes * 60
    start = time.time() - elapsed
    others = []
    if args.procs > 1:
        import torch.multiprocessing as mp
        net.share_memory()
        ctx = mp.get_context("fork")  # the workers share the loaded clips
        others = [ctx.Process(target=worker, args=(r, net, (train, narrow), args, start, budget, step), daemon=True)
                  for r in range(1, args.procs)]
        for p in others:
            p.start()
    train_mode(net, args.freeze_norms)
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
    if opt_state is not None:
        opt.load_state_dict(opt_state)
    rng = np.random.default_rng([args.seed, step])
    running = 0.0
    evaluated = step
    while True:
        over = time.time() - start >= budget
        if not over:
            loss = train_step(net, opt, (train, narrow), rng, args, min(1.0, (time.time() - start) / budget), step)
            step += 1
            running = loss if step == 1 else 0.98 * running + 0.02 * loss
            if step % 25 == 0:
                print(f"step {step} t {time.time() - start:.0f}s loss {running:.4f}", flush=True)
        # the steps after the last evaluation are evaluated too: the budget rarely ends on one
        if step != evaluated and (over or step % args.eval_every == 0):
            evaluated = step
            if args.watch and train.refresh():
                print(f"{len(train)} training clips", flush=True)
            # The other processes go on training the shared weights while these are scored: score and
            # keep one copy, so that every kept file holds the weights its val scores belong to.
            model = copy.deepcopy(net) if others else net
            score, rs = evaluate_all(model, vals, freeze_norms=args.freeze_norms)
            line = f"step {step} t {time.time() - start:.0f}s loss {running:.4f} val mean {score:.3f} " + report(rs)
            print(line, flush=True)
            log.write(line + "\n")
            log.flush()
            held = floor is None or all(not r[n] < f[n] for r, f in zip(rs, floor) for n in lab.SCORES)
            ck = {"model": model.state_dict(), "opt": opt.state_dict(), "step": step,
                  "best": max(best, score) if held else best, "elapsed": time.time() - start,
                  "config": cfg.to_json(), "floor": floor}
            # Every evaluated model is kept with its val scores, so a choice by another rule needs no rerun.
            w.write_model(os.path.join(args.out, f"step-{step:06d}.veqmodel"), at.section(model))
            if score > best and held:
                best = score
                torch.save(ck, os.path.join(args.out, "best.pt"))
                w.write_model(os.path.join(args.out, "analysis.veqmodel"), at.section(model))
            torch.save(ck, last + ".tmp")
            os.replace(last + ".tmp", last)
        if over:
            break
    for p in others:
        p.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
