"""Quality of the shipped analysis model: per score, the Spearman correlation with the quantity that
was applied, on held-out clips, beside plain estimators and the speechmos peers.

    pip install -r requirements-bench.txt
    python3 tools/train/analysis_data.py build/an/data --split test --shards 6   # the held-out clips
    python3 bench/analysis_quality.py [--data build/an/data] [--model models/analysis.veqmodel] [--no-peers]

The held-out clips (tools/train/analysis_data.py, split `test`): voices never trained on (the dev
voices of synth_speech.py), noise, room and loss seeds of their own, and codec bitrates never trained
on beside the trained ones; each clip is played at its own level (−60…0 dBFS). The model runs
through veq_sdk's FileAnalyzer. True quantities (python/veqtools/analysis_labels.py): risk — rise of the
recogniser's word error rate (the clips that have one); reverb — −C50; loudness — active level;
interfering speech — second talker's relative level; noise — −SNR (the engine's floor counted);
codec — log-spectral distance; packet loss — loss rate. Baselines: WADA-SNR (noise), an active-level
meter (loudness), a decay-slope RT60 estimate (reverb), DNSMOS P.835 BAK (noise), SIG (codec) and
OVRL (risk), PLCMOS (packet loss). Also the time of one five-second analysis on this machine.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np
from scipy.stats import spearmanr

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")

from veqtools import analysis_labels as lab  # noqa: E402

RATE = lab.RATE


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


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", default=os.path.join(ROOT, "build", "an", "data"))
    ap.add_argument("--model", default=os.path.join(ROOT, "models", "analysis.veqmodel"))
    ap.add_argument("--limit", type=int, default=0, help="use only the first N clips")
    ap.add_argument("--no-peers", action="store_true", help="skip DNSMOS and PLCMOS (slow)")
    ap.add_argument("--cache", default=os.path.join(ROOT, "build", "an", "baselines.npz"),
                    help="baseline scores kept from an earlier run on the same clips ('' to recompute)")
    args = ap.parse_args()
    import veq_sdk

    audio, q = load(args.data)
    if args.limit:
        audio, q = audio[:args.limit], {k: v[:args.limit] for k, v in q.items()}
    model = veq_sdk.Model.from_file(args.model)
    fa = veq_sdk.FileAnalyzer(model)
    n = len(audio)
    ours = np.zeros((n, 7))
    base = {k: np.full(n, np.nan) for k in ("wada", "meter", "rt60", "bak", "sig", "ovrl", "plcmos")}
    # The baselines depend on the clips only: kept for the next run on the same clips.
    key = np.array([n, float(np.sum(q["level_db"])), float(np.sum(q["snr_db"]))])
    cached = args.cache and os.path.exists(args.cache) and np.array_equal(np.load(args.cache)["key"], key)
    if cached:
        kept = np.load(args.cache)
        base = {k: kept[k] for k in base}
    peers = not args.no_peers and not (cached and not np.all(np.isnan(base["plcmos"])))
    if peers:
        from speechmos import dnsmos, plcmos
    started = time.time()
    for i in range(n):
        x = heard(audio[i], float(q["level_db"][i]))
        r = fa.analyze(x, RATE)[0]
        ours[i] = [getattr(r, f) for f in lab.SCORES]
        if cached and not peers:
            continue
        base["wada"][i] = wada_snr(x)
        base["meter"][i] = lab.active_level_db(x)
        base["rt60"][i] = rt60_decay(x)
        if peers:
            d = dnsmos.run(x, RATE)
            base["bak"][i], base["sig"][i], base["ovrl"][i] = d["bak_mos"], d["sig_mos"], d["ovrl_mos"]
            base["plcmos"][i] = plcmos.run(x, RATE)["plcmos"]
        if (i + 1) % 100 == 0:
            print(f"{i + 1}/{n} clips, {time.time() - started:.0f} s", file=sys.stderr, flush=True)

    if args.cache and not (cached and not peers):
        os.makedirs(os.path.dirname(os.path.abspath(args.cache)), exist_ok=True)
        np.savez(args.cache, key=key, **base)

    words = q["wer_words"]
    has_wer = words > 0
    rise = (q["wer_errors"] - q["wer_clean_errors"]) / np.maximum(words, 1)
    truth = {
        "risk_score": (rise, has_wer),
        "speaker_reverb": (-q["c50_db"], None),
        "speaker_loudness": (q["level_db"], None),
        "interfering_speech": (q["interferer_db"], None),
        "noise": (-lab.effective_snr_db(q["snr_db"], q["level_db"]), None),
        "codec_degradation": (q["codec_lsd_db"], None),
        "packet_loss": (q["loss_rate"], None),
    }
    baselines = {
        "risk_score": [("DNSMOS OVRL", -base["ovrl"])],
        "speaker_reverb": [("decay RT60", base["rt60"])],
        "speaker_loudness": [("level meter", base["meter"])],
        "interfering_speech": [],
        "noise": [("WADA-SNR", -base["wada"]), ("DNSMOS BAK", -base["bak"])],
        "codec_degradation": [("DNSMOS SIG", -base["sig"])],
        "packet_loss": [("PLCMOS", -base["plcmos"])],
    }
    print(f"\n{n} held-out clips ({int(has_wer.sum())} with a recogniser label), model {model.get_id()}\n")
    print("| score | true quantity | clips | model ρ | baselines ρ | goal (≥ 0.85, above baselines) |")
    print("|---|---|---|---|---|---|")
    names = {"risk_score": "WER rise", "speaker_reverb": "−C50", "speaker_loudness": "active level",
             "interfering_speech": "talker level", "noise": "−SNR", "codec_degradation": "LSD",
             "packet_loss": "loss rate"}
    for k, name in enumerate(lab.SCORES):
        t, sel = truth[name]
        sel = np.ones(n, bool) if sel is None else sel
        rho = spearman(ours[sel, k], t[sel])
        bs = [(b, spearman(v[sel], t[sel])) for b, v in baselines[name] if not np.all(np.isnan(v))]
        text = ", ".join(f"{b} {r:.3f}" for b, r in bs) or "—"
        met = rho >= 0.85 and all(rho > r for _, r in bs if not np.isnan(r))
        print(f"| {name} | {names[name]} | {int(sel.sum())} | {rho:.3f} | {text} | {'yes' if met else 'no'} |")
    fastest, median = time_analysis(model)
    size = os.path.getsize(args.model)
    print(f"\nOne five-second analysis: {fastest * 1000:.2f} ms fastest, {median * 1000:.2f} ms median "
          f"(Analyzer.analyze_buffered); model file {size / 1e6:.2f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
