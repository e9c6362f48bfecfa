"""Throughput of the enhance tool on a whole corpus: 1 worker process against 8, and a Dask
LocalCluster against the process pool, with the shipped model.

    python3 bench/corpus.py [--hours 2.2] [--files 240] [--workers 8] [--single-share 0.25]

The corpus (noisy speech: the demo clip cut, looped and mixed with coloured noise and hum at 0 to
20 dB SNR, 16 kHz mono PCM_16 files of 20 to 45 s) is made once under build/corpus/ and never
committed. Each run enhances it into a fresh folder through tools/corpus.py as `enhance IN_DIR
OUT_DIR` does, timed from start to the last file, worker start-up and model loads included (the
Dask cluster is started before the clock). The single worker runs on a share of the files (the
same per-file work; its throughput is audio seconds per wall second either way). Every output of
every run is compared byte for byte with the single worker's (and that with the one-file tool's
on a few files).

Needs requirements-tool.txt and requirements-dask.txt. The machine's load average is printed with
each run: on a shared machine the ratios say more than the times.
"""

from __future__ import annotations

import argparse
import filecmp
import importlib.util
import os
import resource
import shutil
import subprocess
import sys
import time

import numpy as np
import soundfile as sf

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _tool(name: str):
    """A module of tools/ by its file: the tools are scripts, not a package, and this file is named
    corpus.py itself. enhance imports corpus by name, so corpus is loaded first."""
    spec = importlib.util.spec_from_file_location(name, os.path.join(ROOT, "tools", name + ".py"))
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


corpus = _tool("corpus")
enhance = _tool("enhance")

CLIP = os.path.join(ROOT, "models", "demo", "noisy.wav")
RATE = 16000


def coloured_noise(rng, n: int) -> np.ndarray:
    kind = rng.integers(3)
    white = rng.standard_normal(n)
    if kind == 0:
        return white
    if kind == 1:  # darker: white noise through a decaying kernel
        out = np.convolve(white, 0.98 ** np.arange(256), mode="same")
        return out / (np.std(out) + 1e-9)
    t = np.arange(n) / RATE
    hum = sum(np.sin(2 * np.pi * 50 * h * t + rng.uniform(0, 6.3)) / h for h in (1, 2, 3, 5))
    return hum / np.std(hum) + 0.3 * white


def make_corpus(folder: str, hours: float, files: int, seed: int = 7) -> None:
    stamp = os.path.join(folder, ".made")
    want = f"{hours} {files} {seed}\n"
    if os.path.exists(stamp) and open(stamp).read() == want:
        return
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    speech = sf.read(CLIP, dtype="float64")[0]
    rng = np.random.default_rng(seed)
    lengths = rng.uniform(20.0, 45.0, files)
    lengths *= hours * 3600.0 / lengths.sum()
    for i, seconds in enumerate(lengths):
        n = int(seconds * RATE)
        start = rng.integers(len(speech))
        s = np.resize(np.roll(speech, -start), n) * rng.uniform(0.3, 1.0)
        noise = coloured_noise(rng, n)
        snr = rng.uniform(0.0, 20.0)
        noise *= np.sqrt(np.mean(s ** 2) / 10 ** (snr / 10)) / (np.std(noise) + 1e-12)
        x = np.clip(s + noise, -0.99, 0.99)
        sub = os.path.join(folder, f"speaker{i % 12:02}")
        os.makedirs(sub, exist_ok=True)
        sf.write(os.path.join(sub, f"utt{i:04}.wav"), x, RATE, subtype="PCM_16")
    with open(stamp, "w") as f:
        f.write(want)


def children_cpu() -> float:
    """CPU seconds of the worker processes that have ended (a pool's workers, a cluster's after it closes)."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed_run(job, tasks, out_dir: str, **where) -> tuple[float, float, float]:
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    load = os.getloadavg()[0]
    started = time.perf_counter()
    seconds, failed = 0.0, []
    for o in corpus.run_job(job, tasks, **where, modules=[enhance.__file__]):
        if o.ok:
            seconds += o.value
        else:
            failed.append(f"{o.task.name}: {o.error}")
    elapsed = time.perf_counter() - started
    if failed:
        raise SystemExit("failures:\n" + "\n".join(failed))
    return seconds / elapsed, load, seconds


def retarget(tasks, in_dir: str, out_dir: str):
    return [corpus.Task(t.source, os.path.join(out_dir, t.name), t.name, t.seconds) for t in tasks]


def same_outputs(a: str, b: str, names) -> None:
    for n in names:
        if not filecmp.cmp(os.path.join(a, n), os.path.join(b, n), shallow=False):
            raise SystemExit(f"outputs differ: {n} in {a} and {b}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hours", type=float, default=2.2)
    ap.add_argument("--files", type=int, default=240)
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--single-share", type=float, default=0.25, help="share of the files the single worker runs")
    ap.add_argument("--skip", nargs="*", default=[], choices=["single", "pool", "dask"])
    args = ap.parse_args()

    work = os.path.join(ROOT, "build", "corpus")
    src = os.path.join(work, "in")
    t0 = time.perf_counter()
    make_corpus(src, args.hours, args.files)
    tasks = corpus.mirror_tree(src, None, ["wav"])
    tasks = [corpus.Task(t.source, None, t.name, sf.info(t.source).duration) for t in tasks]
    total = sum(t.seconds for t in tasks)
    print(f"corpus: {len(tasks)} files, {total / 3600:.2f} h at {RATE} Hz ({time.perf_counter() - t0:.1f} s to make "
          f"or check) in {src}")
    job = enhance.EnhanceJob(enhance.Settings())
    share = tasks[::max(1, round(1 / args.single_share))]
    results = {}

    def report(key, name, rate, load, files, audio, cpu):
        # Audio per CPU second shows what the runner costs beside the work; CPU seconds per wall
        # second, how many cores the run got on a shared machine.
        results[key] = rate
        print(f"{name:<28} {rate:8.1f} s of audio per s  (real-time factor {1 / rate:.4f}; {files} files; "
              f"{audio / cpu:.1f} s of audio per CPU s, {cpu * rate / audio:.1f} cores busy; "
              f"load average at start {load:.1f})", flush=True)

    out = {k: os.path.join(work, f"out-{k}") for k in ("single", "pool", "dask")}
    if "single" not in args.skip:
        cpu = children_cpu()
        rate, load, audio = timed_run(job, retarget(share, src, out["single"]), out["single"], workers=1)
        report("single", "1 worker process", rate, load, len(share), audio, children_cpu() - cpu)
        # The one-file tool gives the same bytes.
        for t in share[:3]:
            single = os.path.join(work, "one-file.wav")
            subprocess.run([sys.executable, os.path.join(ROOT, "tools", "enhance.py"), t.source, single, "-q"],
                           check=True)
            if not filecmp.cmp(single, os.path.join(out["single"], t.name), shallow=False):
                raise SystemExit(f"the one-file tool and the folder differ on {t.name}")
    if "pool" not in args.skip:
        cpu = children_cpu()
        rate, load, audio = timed_run(job, retarget(tasks, src, out["pool"]), out["pool"], workers=args.workers)
        report("pool", f"{args.workers} worker processes", rate, load, len(tasks), audio, children_cpu() - cpu)
        if "single" not in args.skip:
            same_outputs(out["single"], out["pool"], [t.name for t in share])
    if "dask" not in args.skip:
        from distributed import LocalCluster

        cpu = children_cpu()
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None,
                          silence_logs=40) as cluster:
            rate, load, audio = timed_run(job, retarget(tasks, src, out["dask"]), out["dask"],
                                          dask=cluster.scheduler_address)
        # The cluster's CPU includes its start and stop, the scheduler excepted (it runs in this process).
        report("dask", f"Dask LocalCluster, {args.workers} workers", rate, load, len(tasks), audio,
               children_cpu() - cpu)
        if "pool" not in args.skip:
            same_outputs(out["pool"], out["dask"], [t.name for t in tasks])
    if "single" in results and "pool" in results:
        print(f"{args.workers} workers / 1 worker: {results['pool'] / results['single']:.2f}x (goal >= 7 on 8 cores)")
    if "pool" in results and "dask" in results:
        print(f"LocalCluster / process pool: {results['dask'] / results['pool']:.2f}x (goal >= 0.8)")
    if results:
        print("outputs identical byte for byte across the runs compared")


if __name__ == "__main__":
    main()
