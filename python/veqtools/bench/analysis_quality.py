"""Quality of the analysis model: per score, the Spearman correlation with the quantity that was
applied, on the in-family and the out-of-family held-out clips, beside plain estimators and the
speechmos peers, each degradation alone at five graded amounts, the risk score's ceiling, and the
ship rule against the shipped model on the same clips.

    pip install -r requirements-bench.txt
    python3 tools/train/analysis_data.py build/an2/data --split test --shards 10 --real build/real/corpus
    python3 tools/train/analysis_data.py build/an2/data --split ood --shards 10 --real build/real/corpus
    python3 bench/analysis_quality.py [--data build/an2/data] [--model M.veqmodel]
        [--against models/analysis.veqmodel] [--no-peers]

The splits and the ship rule were fixed before any model was scored on them (tools/train/
analysis_sources.py): `test` holds the training families with voices and seeds never trained on;
`ood` voices, rooms, codecs and loss models never trained on (espeak-ng's Klatt voices and the real
recordings of ktuberling-data; booth and hall rooms with frequency-dependent walls; Opus VBR audio
mode and Vorbis; Opus concealment of 40 and 60 ms packets). In each, 40 % of the clips carry one
degradation alone at one of five amounts. The model runs through veq_sdk's FileAnalyzer; each clip is
played at its own level. True quantities (python/veqtools/analysis_labels.py): risk — rise of the
recogniser's word error rate (the clips that have one); reverb — −C50; loudness — active level;
interfering speech — second talker's relative level; noise — −SNR (the engine's floor counted);
codec — log-spectral distance; packet loss — loss rate. Baselines: WADA-SNR (noise), an active-level
meter (loudness), a decay-slope RT60 estimate (reverb), DNSMOS P.835 BAK (noise), SIG (codec, reverb)
and OVRL (risk, interfering speech), PLCMOS (packet loss). The risk ceiling is the Spearman
correlation with the error-rate rise of the least-squares fit of the six known amounts' labels to the
risk label, on the same clips. The untied ceiling of a score is the ρ a model reaches that
orders every clip rightly but never gives two clips the same score: the clips without a degradation
share one true value, so over all clips reverb, interfering speech, codec and packet loss are capped
near 0.7 (most clips carry none of each); the graded clips, each degradation alone at five amounts,
are not. Noise above 8 kHz: a 7.5-9 kHz hiss at 15, 10, 5
and 0 dB SNR added to clean clips played at 48 kHz. Also the time of one five-second analysis on
this machine.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np
from scipy.stats import spearmanr

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")  # the checkout: veqtools is installed editable

from veqtools import analysis_labels as lab  # noqa: E402

RATE = lab.RATE  # the clips' rate: main takes it from the data (a full-band model's clips are at 24 kHz)


def load(folder: str, split: str = "test") -> tuple[np.ndarray, dict]:
    import glob
    paths = sorted(glob.glob(os.path.join(folder, f"{split}-*.npz")))
    if not paths:
        raise SystemExit(f"no {split} shards in {folder} (make them with tools/train/analysis_data.py)")
    parts = [dict(np.load(p)) for p in paths]
    return np.concatenate([p["audio"] for p in parts]), {k: np.concatenate([p[k] for p in parts])
                                                         for k in parts[0] if k != "audio"}


def heard(mix: np.ndarray, level_db: float) -> np.ndarray:
    """The clip at its level as a file would hold it (the analyzer adds its own floor)."""
    gain = np.float32(10.0 ** ((level_db - lab.NOMINAL_DB) / 20.0))
    return np.clip(mix.astype(np.float32) * gain, -1.0, 1.0)


# ---- plain estimators


_WADA: tuple[np.ndarray, np.ndarray] | None = None


def wada_snr(x: np.ndarray) -> float:
    """Waveform-amplitude-distribution SNR: speech amplitudes Gamma(0.4)-distributed, noise Gaussian;
    the statistic log E|x| − E log |x| maps to an SNR through a table made by simulation."""
    global _WADA
    if _WADA is None:
        rng = np.random.default_rng(0)
        snrs = np.arange(-20.0, 101.0, 1.0)
        speech = rng.gamma(0.4, 1.0, 200_000) * rng.choice([-1.0, 1.0], 200_000)
        speech /= np.sqrt(np.mean(speech ** 2))
        noise = rng.standard_normal(200_000)
        stats = []
        for s in snrs:
            y = np.abs(speech * 10 ** (s / 20) + noise) + 1e-12
            stats.append(np.log(np.mean(y)) - np.mean(np.log(y)))
        _WADA = (np.array(stats), snrs)
    stats, snrs = _WADA
    y = np.abs(x.astype(np.float64))
    y = y[y > 1e-10]
    if y.size < 100:
        return 100.0
    g = np.log(np.mean(y)) - np.mean(np.log(y))
    return float(np.interp(g, stats, snrs))


def rt60_decay(x: np.ndarray) -> float:
    """RT60 from the steepest free decays of the 10 ms energy envelope: after speech stops, the
    level cannot fall faster than the room lets it."""
    hop = RATE // 100
    n = x.size // hop
    e = 10 * np.log10(np.mean(np.square(x[:n * hop].astype(np.float64)).reshape(n, hop), axis=1) + 1e-12)
    slopes = []
    i = 0
    while i < n - 1:
        j = i
        while j + 1 < n and e[j + 1] < e[j]:
            j += 1
        if j - i >= 5 and e[i] - e[j] >= 10:
            t = np.arange(i, j + 1) * 0.01
            slopes.append(np.polyfit(t, e[i:j + 1], 1)[0])
        i = j + 1
    if not slopes:
        return 0.0
    steep = np.percentile(slopes, 10)  # dB per second, negative
    return float(min(3.0, -60.0 / min(steep, -1e-3)))


# ---- run


def spearman(a, b) -> float:
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    if a.size < 3 or np.std(a) == 0 or np.std(b) == 0:
        return float("nan")
    return float(spearmanr(a, b).statistic)


def time_analysis(model) -> tuple[float, float]:
    import veq_sdk

    collector, analyzer = veq_sdk.analyzer_pair(model)
    hop = model.get_optimal_block_size(RATE)
    collector.initialize(veq_sdk.ProcessorConfig(RATE, hop))
    x = (np.random.default_rng(0).standard_normal(5 * RATE) * 0.05).astype(np.float32)
    for i in range(0, x.size, hop):
        collector.buffer(x[i:i + hop])
    times = []
    for _ in range(40):
        t = time.perf_counter()
        analyzer.analyze_buffered()
        times.append(time.perf_counter() - t)
    return float(np.min(times)), float(np.median(times))


def time_file_analysis(model, rate: int = RATE) -> float:
    """Median time per window of FileAnalyzer.analyze over a minute of audio (twelve windows): the
    analysis plus feeding each window through the collector."""
    import veq_sdk

    fa = veq_sdk.FileAnalyzer(model)
    x = (np.random.default_rng(1).standard_normal(60 * rate) * 0.05).astype(np.float32)
    fa.analyze(x[:5 * rate], rate)
    times = []
    for _ in range(5):
        t = time.perf_counter()
        windows = len(fa.analyze(x, rate))
        times.append((time.perf_counter() - t) / windows)
    return float(np.median(times))


DEGRADATION_SCORE = {"reverb": "speaker_reverb", "noise": "noise", "talker": "interfering_speech",
                     "babble": "interfering_speech", "codec": "codec_degradation", "loss": "packet_loss",
                     "level": "speaker_loudness"}
NAMES = {"risk_score": "WER rise", "speaker_reverb": "−C50", "speaker_loudness": "active level",
         "interfering_speech": "talker level", "noise": "−SNR", "codec_degradation": "LSD", "packet_loss": "loss rate"}
BASELINES = ("wada", "meter", "rt60", "bak", "sig", "ovrl", "plcmos")


def truths(q: dict) -> dict:
    """{score: (true quantity, clips it is defined on or None for all)}."""
    words = q["wer_words"]
    rise = (q["wer_errors"] - q["wer_clean_errors"]) / np.maximum(words, 1)
    return {
        "risk_score": (rise, words > 0),
        "speaker_reverb": (-q["c50_db"], None),
        "speaker_loudness": (q["level_db"], None),
        "interfering_speech": (q["interferer_db"], None),
        "noise": (-lab.effective_snr_db(q["snr_db"], q["level_db"]), None),
        "codec_degradation": (q["codec_lsd_db"], None),
        "packet_loss": (q["loss_rate"], None),
    }


def labelled(q: dict) -> list[tuple[int, str, np.ndarray, np.ndarray]]:
    """[(column, score, true quantity, mask of the clips it is defined on)] in the scores' order."""
    tr = truths(q)
    out = []
    for k, name in enumerate(lab.SCORES):
        t, defined = tr[name]
        t = np.asarray(t, np.float64)
        out.append((k, name, t, np.ones(len(t), bool) if defined is None else np.asarray(defined, bool)))
    return out


def baseline_columns(base: dict) -> dict:
    return {
        "risk_score": [("DNSMOS OVRL", -base["ovrl"])],
        "speaker_reverb": [("decay RT60", base["rt60"]), ("DNSMOS SIG", -base["sig"])],
        "speaker_loudness": [("level meter", base["meter"])],
        "interfering_speech": [("DNSMOS OVRL", -base["ovrl"])],
        "noise": [("WADA-SNR", -base["wada"]), ("DNSMOS BAK", -base["bak"])],
        "codec_degradation": [("DNSMOS SIG", -base["sig"])],
        "packet_loss": [("PLCMOS", -base["plcmos"])],
    }


def score_clips(model_path: str, audio: np.ndarray, q: dict, nuisance=None) -> np.ndarray:
    """[N, 7] scores of the model (FileAnalyzer, first window) on the clips played at their levels,
    with nuisance(x) added to each when given."""
    import veq_sdk
    fa = veq_sdk.FileAnalyzer(veq_sdk.Model.from_file(model_path))
    out = np.zeros((len(audio), 7))
    for i in range(len(audio)):
        x = heard(audio[i], float(q["level_db"][i]))
        if nuisance is not None:
            x = np.clip(x + nuisance(x), -1, 1).astype(np.float32)
        r = fa.analyze(x, RATE)[0]
        out[i] = [getattr(r, f) for f in lab.SCORES]
    return out


def dc_offset(x: np.ndarray) -> np.ndarray:
    """A DC offset of half the speech's active RMS."""
    return np.full(x.size, 0.5 * 10 ** (lab.active_level_db(x, rate=RATE) / 20), np.float32)


def rumble(x: np.ndarray) -> np.ndarray:
    """A 20 Hz rumble 6 dB below the speech's active level."""
    t = np.arange(x.size) / RATE
    return (np.sqrt(2) * 10 ** ((lab.active_level_db(x, rate=RATE) - 6) / 20) * np.sin(2 * np.pi * 20 * t)
            ).astype(np.float32)


def nuisance_rows(model_path: str, audio: np.ndarray, q: dict, scores: np.ndarray, limit: int = 150) -> list[tuple]:
    """What must not move the scores: (nuisance, clips, mean |change| of each score) for a DC offset and
    a rumble added to clips without any, and the packet-loss score of cuts (no loss) beside clips
    without cuts or loss."""
    keep = np.flatnonzero((q["nuisance"] == 0) & (q["cut"] == 0))[:limit]
    rows = []
    for name, f in (("DC offset (½ RMS)", dc_offset), ("rumble 20 Hz (−6 dB)", rumble)):
        moved = score_clips(model_path, audio[keep], {k: v[keep] for k, v in q.items()}, f)
        rows.append((name, keep.size, np.mean(np.abs(moved - scores[keep]), axis=0)))
    # Two noisy clips without loss joined end to end (halfway, each at its own level): no packet is lost.
    noisy = np.flatnonzero((q["snr_db"] < 30) & (q["loss_rate"] == 0) & (q["cut"] == 0) & (q["graded"] == 0))[:2 * limit]
    pairs = noisy[:noisy.size // 2 * 2].reshape(-1, 2)
    k = lab.SCORES.index("packet_loss")
    if pairs.size:
        half = audio.shape[1] // 2
        joined = np.concatenate([audio[pairs[:, 0], :half], audio[pairs[:, 1], half:]], axis=1)
        jq = {key: v[pairs[:, 0]] for key, v in q.items()}
        # the second clip keeps its own level: scale it from its level to the first's
        gain = 10 ** ((q["level_db"][pairs[:, 1]] - q["level_db"][pairs[:, 0]]) / 20)
        joined[:, half:] = (joined[:, half:].astype(np.float32) * gain[:, None]).astype(joined.dtype)
        joined_scores = score_clips(model_path, joined, jq)
        rows.append(("two noisy clips joined: packet loss", len(pairs), float(np.mean(joined_scores[:, k])),
                     float(np.mean(scores[pairs.ravel(), k]))))
    return rows


HISS_SNRS = (15.0, 10.0, 5.0, 0.0)


def hiss_rows(model_path: str, audio: np.ndarray, q: dict, limit: int = 60) -> tuple[int, list[float], float]:
    """Noise above 8 kHz, which a 16 kHz model cannot hear: clean clips (no degradation, no nuisance)
    played at 48 kHz with a 7.5-9 kHz hiss at each of HISS_SNRS (relative to the clip's power).
    Returns (clips, the mean noise score at each SNR, ρ of the noise score with −SNR)."""
    import veq_sdk
    from scipy.signal import butter, resample_poly, sosfilt
    keep = np.flatnonzero(lab.clean_clips(q))[:limit]
    fa = veq_sdk.FileAnalyzer(veq_sdk.Model.from_file(model_path))
    band = butter(8, [7500, 9000], btype="bandpass", fs=48000, output="sos")
    k = lab.SCORES.index("noise")
    rng = np.random.default_rng(0)
    got, snr = [], []
    for i in keep:
        x = resample_poly(heard(audio[i], float(q["level_db"][i])), 48000, RATE).astype(np.float32)
        hiss = sosfilt(band, rng.standard_normal(x.size))
        hiss /= np.sqrt(np.mean(hiss ** 2))
        for s in HISS_SNRS:
            y = np.clip(x + hiss * np.sqrt(np.mean(x ** 2)) * 10 ** (-s / 20), -1, 1).astype(np.float32)
            got.append(getattr(fa.analyze(y, 48000)[0], lab.SCORES[k]))
            snr.append(s)
    got, snr = np.array(got), np.array(snr)
    return keep.size, [float(np.mean(got[snr == s])) for s in HISS_SNRS], spearman(got, -snr)


def baselines_of(audio: np.ndarray, q: dict, cache: str, peers: bool) -> dict:
    """The baselines' outputs per clip; kept in `cache` for the next run on the same clips."""
    n = len(audio)
    key = np.array([n, float(np.sum(q["level_db"])), float(np.sum(q["snr_db"])), float(np.sum(q["codec_lsd_db"]))])
    if cache and os.path.exists(cache):
        kept = np.load(cache)
        if np.array_equal(kept["key"], key) and (not peers or not np.all(np.isnan(kept["plcmos"]))):
            return {k: kept[k] for k in BASELINES}
    base = {k: np.full(n, np.nan) for k in BASELINES}
    if peers:
        from speechmos import dnsmos, plcmos
    started = time.time()
    for i in range(n):
        x = heard(audio[i], float(q["level_db"][i]))
        base["wada"][i] = wada_snr(x)
        base["meter"][i] = lab.active_level_db(x, rate=RATE)
        base["rt60"][i] = rt60_decay(x)
        if peers:
            x16 = lab.resample(x, RATE, 16000).astype(np.float32, copy=False)
            d = dnsmos.run(x16, 16000)  # both peers are 16 kHz models
            base["bak"][i], base["sig"][i], base["ovrl"][i] = d["bak_mos"], d["sig_mos"], d["ovrl_mos"]
            base["plcmos"][i] = plcmos.run(x16, 16000)["plcmos"]
        if (i + 1) % 200 == 0:
            print(f"baselines: {i + 1}/{n} clips, {time.time() - started:.0f} s", file=sys.stderr, flush=True)
    if cache:
        os.makedirs(os.path.dirname(os.path.abspath(cache)), exist_ok=True)
        np.savez(cache, key=key, **base)
    return base


def correlations(scores: np.ndarray, q: dict, sel: np.ndarray | None = None) -> dict:
    """{score: Spearman ρ with its true quantity} on the clips of sel (all when None)."""
    n = len(scores)
    sel = np.ones(n, bool) if sel is None else sel
    return {name: spearman(scores[sel & m, k], t[sel & m]) for k, name, t, m in labelled(q)}


def tie_ceiling(t: np.ndarray) -> float:
    """The highest ρ any scores without ties can reach against t: a model that orders every clip
    rightly still orders the clips that share one true value (most clips carry no reverb, codec, loss
    or second talker) among themselves, and ρ counts that order as error. It is the same for every
    order within the ties: sqrt(var(ranks of t) / var(1..N))."""
    from scipy.stats import rankdata
    t = np.asarray(t)[~np.isnan(t)]
    if t.size < 2:
        return float("nan")
    return float(np.std(rankdata(t)) / np.std(np.arange(t.size)))


def paired_bootstrap(ours: np.ndarray, old: np.ndarray, q: dict, resamples: int = 1000,
                     seed: int = 0) -> dict:
    """{score: (ρ of ours − ρ of old, its standard error, share of resamples below zero)}: both models
    scored on the same resampled clips each time, so what the two share (the clips' difficulty) cancels.
    Tells whether a difference the ship rule judges is larger than the split can resolve."""
    from scipy.stats import rankdata

    def rows_rho(a: np.ndarray, t: np.ndarray) -> np.ndarray:
        ra, rt = rankdata(a, axis=1), rankdata(t, axis=1)
        ra -= ra.mean(axis=1, keepdims=True)
        rt -= rt.mean(axis=1, keepdims=True)
        with np.errstate(invalid="ignore", divide="ignore"):
            return (ra * rt).sum(axis=1) / np.sqrt((ra ** 2).sum(axis=1) * (rt ** 2).sum(axis=1))

    rng = np.random.default_rng(seed)
    out = {}
    for k, name, t, m in labelled(q):
        a, b, t = ours[m, k], old[m, k], t[m]
        diff = spearman(a, t) - spearman(b, t)
        if np.isnan(diff):
            out[name] = (float("nan"), float("nan"), float("nan"))
            continue
        d = np.empty(0)
        for _ in range(0, resamples, 200):  # in slices: keeps the rank arrays small
            idx = rng.integers(0, t.size, (min(200, resamples - d.size), t.size))
            d = np.concatenate([d, rows_rho(a[idx], t[idx]) - rows_rho(b[idx], t[idx])])
        d = d[~np.isnan(d)]
        out[name] = (float(diff), float(np.std(d, ddof=1)), float(np.mean(d < 0)))
    return out


def mean_bootstrap(ours: np.ndarray, old: np.ndarray, q: dict, resamples: int = 1000,
                   seed: int = 0) -> tuple[float, float]:
    """(mean ρ over the scores of ours − that of old, its standard error). Each resample draws one set
    of clips for every score, so the error counts how the scores move together, which the per-score
    errors cannot: it says whether the ship rule's rise of the mean is larger than the split resolves."""
    rows = labelled(q)

    def diff(idx: np.ndarray) -> float:
        ds = []
        for k, _, t, m in rows:
            i = idx[m[idx]]
            ds.append(spearman(ours[i, k], t[i]) - spearman(old[i, k], t[i]))
        return float(np.nanmean(ds))

    n = len(rows[0][2])
    rng = np.random.default_rng(seed)
    d = np.array([diff(rng.integers(0, n, n)) for _ in range(resamples)])
    d = d[~np.isnan(d)]
    return diff(np.arange(n)), float(np.std(d, ddof=1)) if d.size > 1 else float("nan")


def risk_ceiling(q: dict) -> float:
    """What the known amounts explain of the recogniser's error rise: Spearman ρ of their labels'
    least-squares fit to the risk label, on the clips with a recogniser label."""
    m = q["wer_words"] > 0
    if m.sum() < 10:
        return float("nan")
    sub = {k: v[m] for k, v in q.items()}
    fit = lab.degradation_labels(sub, sub["level_db"]) @ lab.fit_risk_proxy(q)
    return spearman(fit, truths(sub)["risk_score"][0])


def graded_rows(scores: np.ndarray, q: dict) -> list[tuple]:
    """Per degradation alone: (name, clips, ρ with its quantity, mean score at each of the five amounts)."""
    from veqtools.train.analysis_data import DEGRADATIONS
    rows = []
    for d, name in enumerate(DEGRADATIONS, 1):
        m = q["graded"] == d
        if m.sum() < 5:
            continue
        score = DEGRADATION_SCORE[name]
        k = lab.SCORES.index(score)
        t, _ = truths(q)[score]
        means = [float(np.mean(scores[m & (q["grade"] == g), k])) if np.any(m & (q["grade"] == g)) else float("nan")
                 for g in range(5)]
        rows.append((name, score, int(m.sum()), spearman(scores[m, k], t[m]), means))
    return rows


def family_rows(scores: np.ndarray, q: dict) -> list[tuple]:
    """Per codec family and per loss model: (score, family, clips, mean quantity, mean score, ρ within
    the family), after a row of the clips without that degradation: a family whose mean score stays
    near that row's goes undetected."""
    from veqtools.train import analysis_sources as src
    from veqtools.train.analysis_data import LOSS_MODES
    rows = []
    for score, key, quantity, names in (("codec_degradation", "codec", "codec_lsd_db", src.CODEC_FAMILIES),
                                        ("packet_loss", "loss_mode", "loss_rate", LOSS_MODES)):
        k = lab.SCORES.index(score)
        on = q[quantity] > 0
        rows.append((score, "none", int((~on).sum()), 0.0, float(np.mean(scores[~on, k])), float("nan")))
        for f in np.unique(q[key][on]).astype(int):
            m = on & (q[key] == f)
            name = names[f - 1] if key == "codec" else names[f]
            rows.append((score, name, int(m.sum()), float(np.mean(q[quantity][m])), float(np.mean(scores[m, k])),
                         spearman(scores[m, k], q[quantity][m]) if m.sum() >= 5 else float("nan")))
    return rows


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", default=os.path.join(ROOT, "build", "an2", "data"))
    ap.add_argument("--model", default=os.path.join(ROOT, "models", "analysis.veqmodel"))
    ap.add_argument("--against", default=os.path.join(ROOT, "models", "analysis.veqmodel"),
                    help="the shipped model the ship rule compares with ('' for none)")
    ap.add_argument("--splits", default="test,ood", help="in-family and out-of-family split names")
    ap.add_argument("--limit", type=int, default=0, help="use only the first N clips of each split")
    ap.add_argument("--no-peers", action="store_true", help="skip DNSMOS and PLCMOS (slow)")
    ap.add_argument("--cache", default=os.path.join(ROOT, "build", "an2"),
                    help="folder of the baseline scores kept from an earlier run on the same clips ('' to recompute)")
    args = ap.parse_args()
    against = args.against if args.against and os.path.abspath(args.against) != os.path.abspath(args.model) else ""
    splits = args.splits.split(",")
    res: dict = {}
    global RATE
    for split in splits:
        audio, q = load(args.data, split)
        RATE = lab.clip_rate(audio.shape[1])
        if args.limit:
            audio, q = audio[:args.limit], {k: v[:args.limit] for k, v in q.items()}
        cache = os.path.join(args.cache, f"baselines-{split}.npz") if args.cache else ""
        base = baselines_of(audio, q, cache, not args.no_peers)
        ours = score_clips(args.model, audio, q)
        old = score_clips(against, audio, q) if against else None
        res[split] = (audio, q, base, ours, old)

    def cell(v: float) -> str:
        return "—" if np.isnan(v) else f"{v:.3f}"

    head = " | ".join(f"{s} ({len(res[s][0])} clips)" for s in splits)
    print(f"\nmodel {args.model}" + (f", against {against}" if against else "") + f"; splits {head}\n")
    print("| score | true quantity | " + " | ".join(f"{s} model ρ" + (f" | {s} shipped ρ" if against else "") +
                                           f" | {s} untied ceiling | {s} baselines ρ" for s in splits) + " |")
    print("|---|---|" + "---|" * (len(splits) * (4 if against else 3)))
    rho = {s: correlations(res[s][3], res[s][1]) for s in splits}
    rho_old = {s: correlations(res[s][4], res[s][1]) for s in splits} if against else {}
    for k, name in enumerate(lab.SCORES):
        cells = []
        for s in splits:
            _, q, base, _, _ = res[s]
            t, defined = truths(q)[name]
            m = np.ones(len(t), bool) if defined is None else defined
            bs = [(b, spearman(v[m], t[m])) for b, v in baseline_columns(base)[name] if not np.all(np.isnan(v))]
            cells.append(cell(rho[s][name]))
            if against:
                cells.append(cell(rho_old[s][name]))
            cells.append(cell(tie_ceiling(t[m])))
            cells.append(", ".join(f"{b} {r:.3f}" for b, r in bs) or "—")
        print(f"| {name} | {NAMES[name]} | " + " | ".join(cells) + " |")
    for s in splits:
        mean = float(np.nanmean(list(rho[s].values())))
        line = f"{s}: mean ρ {mean:.3f}"
        if against:
            line += f" (shipped {float(np.nanmean(list(rho_old[s].values()))):.3f})"
        ceiling = risk_ceiling(res[s][1])
        line += f"; risk ceiling {cell(ceiling)}, risk {cell(rho[s]['risk_score'])} " \
                f"({'≥' if rho[s]['risk_score'] >= 0.9 * ceiling else '<'} 0.9 × ceiling = {cell(0.9 * ceiling)})"
        print(line)
    if "ood" in res or len(splits) > 1:
        goal = splits[-1]
        _, q, base, _, _ = res[goal]
        missing = []
        for name in lab.SCORES[1:]:
            t, _ = truths(q)[name]
            bs = [spearman(v, t) for _, v in baseline_columns(base)[name] if not np.all(np.isnan(v))]
            if not (rho[goal][name] >= 0.85 and all(rho[goal][name] > b for b in bs if not np.isnan(b))):
                missing.append(name)
        print(f"{goal}: scores short of ρ ≥ 0.85 above every baseline: {', '.join(missing) or 'none'}")
        capped = [f"{n} {tie_ceiling(truths(q)[n][0]):.3f}" for n in lab.SCORES[1:]
                  if tie_ceiling(truths(q)[n][0]) < 0.85]
        if capped:
            print(f"{goal}: over all clips, no untied scores can reach 0.85 on: {', '.join(capped)} "
                  "(the untied ceiling); each degradation alone at its five amounts, below, has no such cap")

    def side_by_side(title: str, head: list[str], cols: list[str], rows_of) -> None:
        """A table per split of rows_of(scores, q) -> [(shared cells, the model's cells)], the shipped
        model's cells beside the candidate's (rows_of gives both the same rows: they depend on q only)."""
        print(title)
        names = [f"model {c}" for c in cols] + ([f"shipped {c}" for c in cols] if against else [])
        print("| " + " | ".join(["split", *head, *names]) + " |")
        print("|" + "---|" * (1 + len(head) + len(names)))
        for s in splits:
            _, q, _, ours, old = res[s]
            theirs = rows_of(old, q) if against else []
            for i, (shared, values) in enumerate(rows_of(ours, q)):
                print("| " + " | ".join([s, *shared, *values, *(theirs[i][1] if against else [])]) + " |")

    def amounts(means: list[float]) -> str:
        return " → ".join(f"{v:.2f}" for v in means)

    side_by_side("\nEach degradation alone at five graded amounts (ρ of its score with its quantity; mean score "
                 "from the faintest to the strongest amount):\n",
                 ["degradation", "score", "clips"], ["ρ", "mean score by amount"],
                 lambda sc, q: [([name, score, str(count)], [cell(r), amounts(means)])
                                for name, score, count, r, means in graded_rows(sc, q)])
    side_by_side("\nBy codec family and loss model (every clip that has it; the first row of each score: the "
                 "clips without that degradation):\n",
                 ["score", "family", "clips", "mean quantity"], ["mean score", "ρ"],
                 lambda sc, q: [([score, name, str(count), f"{amount:.3f}"], [f"{mean:.3f}", cell(r)])
                                for score, name, count, amount, mean, r in family_rows(sc, q)])

    print("\nNuisances that must not move the scores (mean |change| per score; joined clips: mean packet-loss "
          "score of two noisy clips without loss joined halfway, beside that of the clips alone):\n")
    print("| split | model | nuisance | clips | " + " | ".join(lab.SCORES) + " |")
    print("|---|---|---|---|" + "---|" * len(lab.SCORES))
    for s in splits:
        audio, q, _, ours, old = res[s]
        for label, path, sc in [("model", args.model, ours)] + ([("shipped", against, old)] if against else []):
            for row in nuisance_rows(path, audio, q, sc):
                if len(row) == 3:
                    print(f"| {s} | {label} | {row[0]} | {row[1]} | " + " | ".join(f"{v:.3f}" for v in row[2]) + " |")
                else:
                    print(f"| {s} | {label} | {row[0]} | {row[1]} | joined {cell(row[2])}, each alone {cell(row[3])} |")

    print(f"\nNoise above 8 kHz: a 7.5-9 kHz hiss added to clean clips played at 48 kHz, at "
          f"{', '.join(f'{v:g}' for v in HISS_SNRS)} dB SNR (mean noise score at each; ρ with −SNR):\n")
    print("| split | model | clips | mean noise score by SNR | ρ |")
    print("|---|---|---|---|---|")
    for s in splits:
        audio, q, _, _, _ = res[s]
        for label, path in [("model", args.model)] + ([("shipped", against)] if against else []):
            n, means, r = hiss_rows(path, audio, q)
            print(f"| {s} | {label} | {n} | {amounts(means)} | {cell(r)} |")

    if against:
        # The ship rule: the out-of-family mean rises and no score falls by more than 0.01 in either split.
        ood = splits[-1]
        rise = float(np.nanmean(list(rho[ood].values()))) - float(np.nanmean(list(rho_old[ood].values())))
        falls = [(s, n, rho[s][n] - rho_old[s][n]) for s in splits for n in lab.SCORES
                 if rho[s][n] - rho_old[s][n] < -0.01]
        verdict = "SHIP" if rise > 0 and not falls else "KEEP the shipped model"
        _, rise_se = mean_bootstrap(res[ood][3], res[ood][4], res[ood][1])
        print(f"\nship rule: {ood} mean ρ {rise:+.4f} ± {rise_se:.4f} (paired bootstrap); falls over 0.01: " +
              (", ".join(f"{s} {n} {d:+.3f}" for s, n, d in falls) or "none") + f" → {verdict}")
        print("\nEach score's difference (model − shipped), paired bootstrap over the clips (1000 resamples): "
              "difference ± standard error, share of resamples below zero")
        print("| score | " + " | ".join(splits) + " |")
        print("|---|" + "---|" * len(splits))
        boot = {s: paired_bootstrap(res[s][3], res[s][4], res[s][1]) for s in splits}
        for name in lab.SCORES:
            print(f"| {name} | " + " | ".join(f"{boot[s][name][0]:+.3f} ± {boot[s][name][1]:.3f}, "
                                              f"{boot[s][name][2]:.2f}" for s in splits) + " |")

    import veq_sdk
    model = veq_sdk.Model.from_file(args.model)
    fastest, median = time_analysis(model)
    print(f"\nOne five-second analysis: {fastest * 1000:.2f} ms fastest, {median * 1000:.2f} ms median "
          f"(Analyzer.analyze_buffered); model file {os.path.getsize(args.model) / 1e6:.2f} MB")
    print("FileAnalyzer.analyze over a minute, per window: " +
          ", ".join(f"{time_file_analysis(model, r) * 1000:.2f} ms at {r // 1000} kHz" for r in (RATE, 48000)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
