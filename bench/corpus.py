"""Throughput of the folder tools on a whole corpus: 1 worker against 8, a Dask LocalCluster against the pool.

The enhance tool and the analyze tool, each with its shipped default models.

    python3 bench/corpus.py [--tool enhance analyze] [--hours 2.2] [--files 240] [--workers 8] [--single-share 0.25]

The corpus (noisy speech: the demo clip cut, looped and mixed with coloured noise and hum at 0 to
20 dB SNR, 16 kHz mono PCM_16 files of 20 to 45 s) is made once under build/corpus/ and never
committed. Each run goes through veq_cli.corpus as `veq-enhance IN_DIR OUT_DIR` and `veq-analyze IN_DIR
OUT.csv` do (files handed out longest first), timed from start to the last file, worker start-up and
model loads included (the Dask cluster is started before the clock). The single worker runs on a
share of the files (the same per-file work; its throughput is audio seconds per wall second either
way). Enhance: every output of every run is compared byte for byte with the single worker's (and that
with the one-file tool's on a few files). Analyze (models/analysis.veqmodel unless --analysis-model):
the table of each run is written as the folder tool writes it, with a row per file and window in path
order; the pool's and the cluster's rows are compared with the single worker's for the files they
share, and the single worker's with the one-file tool's scores for a few files.

Needs requirements-tool.txt and requirements-dask.txt, and the tools' package (python/ on PYTHONPATH, or
the installed wheel). The machine's load average and the share of
its CPU time the host gave to other machines (steal) are printed with each run: on a shared machine
the ratios per CPU second say more than the times.
"""

from __future__ import annotations

import argparse
import filecmp
import os
import resource
import shutil
import subprocess
import sys
import time

# Worker processes import this file as their main module before the runner's initializer runs:
# numpy's BLAS must get one thread here, as the folder tools' workers get it.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402
import soundfile as sf  # noqa: E402
import veq_models  # noqa: E402
from veq_cli import analyze, corpus, enhance  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_ANALYSIS = veq_models.path(veq_models.default("analysis"))
TOOLS = {name: [sys.executable, "-m", f"veq_cli.{name}"] for name in ("enhance", "analyze")}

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


def cpu_times() -> list[int]:
    """The machine's CPU time by kind (/proc/stat): user, nice, system, idle, iowait, irq, softirq, steal."""
    try:
        with open("/proc/stat") as f:
            return [int(v) for v in f.readline().split()[1:9]]
    except (OSError, ValueError):
        return [0] * 8


def stolen_since(before: list[int]) -> float:
    """The share of the machine's time since `before` that the hypervisor gave to other machines:
    the cores this one counts were not all its own then."""
    after = cpu_times()
    total = sum(after) - sum(before)
    return (after[7] - before[7]) / total if total > 0 else 0.0


def timed_run(job, tasks, out_dir: str | None, modules, **where) -> tuple[float, tuple, float, dict]:
    """Runs the job over the tasks into out_dir (made afresh); returns audio seconds per wall
    second, the load (average at start, share stolen), the audio seconds and each file's value."""
    if out_dir is not None:
        shutil.rmtree(out_dir, ignore_errors=True)
        os.makedirs(out_dir)
    load = os.getloadavg()[0]
    before = cpu_times()
    started = time.perf_counter()
    seconds, failed, values = 0.0, [], {}
    for o in corpus.run_job(job, tasks, **where, modules=modules):
        if o.ok:
            seconds += o.task.seconds
            values[o.task.name] = o.value
        else:
            failed.append(f"{o.task.name}: {o.error}")
    elapsed = time.perf_counter() - started
    if failed:
        raise SystemExit("failures:\n" + "\n".join(failed))
    return seconds / elapsed, (load, stolen_since(before)), seconds, values


def retarget(tasks, out_dir: str | None):
    return [corpus.Task(t.source, os.path.join(out_dir, t.name) if out_dir else None, t.name,
                        t.seconds) for t in tasks]


def same_outputs(a: str, b: str, names) -> None:
    for n in names:
        if not filecmp.cmp(os.path.join(a, n), os.path.join(b, n), shallow=False):
            raise SystemExit(f"outputs differ: {n} in {a} and {b}")


def table_rows(text: str, names=None) -> list[str]:
    """The rows of a folder table (heading left out), those of the files `names` only when given."""
    rows = text.splitlines()[1:]
    return rows if names is None else [r for r in rows if r.split(",", 1)[0] in names]


class EnhanceBench:
    """Outputs are files under each run's folder, compared byte for byte."""
    name = "enhance"

    def __init__(self, work: str, args):
        self.job = enhance.EnhanceJob(enhance.Settings())
        self.out = {k: os.path.join(work, f"out-{k}") for k in ("single", "pool", "dask")}

    def folder(self, run: str) -> str | None:
        return self.out[run]

    def model_text(self) -> str:
        return f"default model at {RATE} Hz: {enhance.default_model()}"

    def keep(self, run: str, tasks, values) -> None:
        pass  # the outputs are in self.out[run]

    def check_one_file_tool(self, tasks, work: str) -> None:
        single = os.path.join(work, "one-file.wav")
        for t in tasks:
            subprocess.run([*TOOLS["enhance"], t.source, single, "-q"], check=True)
            if not filecmp.cmp(single, os.path.join(self.out["single"], t.name), shallow=False):
                raise SystemExit(f"the one-file tool and the folder differ on {t.name}")

    def same(self, a: str, b: str, names) -> None:
        same_outputs(self.out[a], self.out[b], names)


class AnalyzeBench:
    """Each run's table is written as the folder tool writes it (files by path); rows are compared as text."""
    name = "analyze"

    def __init__(self, work: str, args):
        self.model = args.analysis_model
        self.job = analyze.AnalyzeJob(self.model, self.model == DEFAULT_ANALYSIS, analyze.WINDOW_SECONDS, None)
        self.work = work
        self.tables: dict[str, str] = {}

    def folder(self, run: str) -> str | None:
        return None

    def model_text(self) -> str:
        return f"model {os.path.relpath(self.model, ROOT)}"

    def keep(self, run: str, tasks, values) -> None:
        files = {t.name: values[t.name] for t in sorted(tasks, key=lambda t: t.name)}
        self.tables[run] = analyze.as_csv([], files)
        with open(os.path.join(self.work, f"scores-{run}.csv"), "w") as f:
            f.write(self.tables[run])

    def check_one_file_tool(self, tasks, work: str) -> None:
        for t in tasks:
            r = subprocess.run([*TOOLS["analyze"], t.source, "--model", self.model, "--csv", "-q"],
                               check=True, capture_output=True, text=True)
            one = [f"{t.name},{row}" for row in r.stdout.splitlines()[1:]]
            if not one or one != table_rows(self.tables["single"], {t.name}):
                raise SystemExit(f"the one-file tool and the folder give other scores for {t.name}")

    def same(self, a: str, b: str, names) -> None:
        names = set(names)
        if table_rows(self.tables[a], names) != table_rows(self.tables[b], names):
            raise SystemExit(f"the scores of the {a} and {b} runs differ")


def bench_tool(bench, tasks, share, work: str, args) -> None:
    results, per_cpu = {}, {}
    print(f"{bench.name}: {bench.model_text()}", flush=True)
    modules = ()  # the tools are an installed package: workers import them by name

    def timed(run: str, run_tasks, **where):
        out = bench.folder(run)
        rate, load, audio, values = timed_run(bench.job, retarget(run_tasks, out), out, modules, **where)
        bench.keep(run, run_tasks, values)
        return rate, load, audio

    def report(key, name, rate, load, files, audio, cpu):
        # Audio per CPU second shows what the runner costs beside the work; CPU seconds per wall
        # second, how many cores the run got on a shared machine.
        results[key] = rate
        per_cpu[key] = audio / cpu
        print(f"{bench.name}: {name:<28} {rate:8.1f} s of audio per s  (real-time factor {1 / rate:.4f}; {files} "
              f"files; {audio / cpu:.1f} s of audio per CPU s, {cpu * rate / audio:.1f} cores busy; "
              f"load average at start {load[0]:.1f}, {load[1]:.0%} of the CPU time stolen by the host)", flush=True)

    if "single" not in args.skip:
        cpu = children_cpu()
        rate, load, audio = timed("single", share, workers=1)
        report("single", "1 worker process", rate, load, len(share), audio, children_cpu() - cpu)
        bench.check_one_file_tool(share[:3], work)
    if "pool" not in args.skip:
        cpu = children_cpu()
        rate, load, audio = timed("pool", tasks, workers=args.workers)
        report("pool", f"{args.workers} worker processes", rate, load, len(tasks), audio, children_cpu() - cpu)
        if "single" not in args.skip:
            bench.same("single", "pool", [t.name for t in share])
    if "dask" not in args.skip:
        from distributed import LocalCluster

        cpu = children_cpu()
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None,
                          silence_logs=40) as cluster:
            rate, load, audio = timed("dask", tasks, dask=cluster.scheduler_address)
        # The cluster's CPU includes its start and stop, the scheduler excepted (it runs in this process).
        report("dask", f"Dask LocalCluster, {args.workers} workers", rate, load, len(tasks), audio,
               children_cpu() - cpu)
        if "pool" not in args.skip:
            bench.same("pool", "dask", [t.name for t in tasks])
        elif "single" not in args.skip:
            bench.same("single", "dask", [t.name for t in share])
    if "single" in results and "pool" in results:
        print(f"{bench.name}: {args.workers} workers / 1 worker: {results['pool'] / results['single']:.2f}x (goal >= 7 "
              f"on 8 cores); per CPU second {per_cpu['pool'] / per_cpu['single']:.2f}x (1.0: no cost of its own beside "
              f"the cores)")
    if "pool" in results and "dask" in results:
        print(f"{bench.name}: LocalCluster / process pool: {results['dask'] / results['pool']:.2f}x (goal >= 0.8); "
              f"per CPU second {per_cpu['dask'] / per_cpu['pool']:.2f}x")
    if results:
        what = "outputs identical byte for byte" if bench.name == "enhance" else "rows identical"
        print(f"{bench.name}: {what} across the runs compared, and to the one-file tool's on 3 files")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool", nargs="+", default=["enhance", "analyze"], choices=["enhance", "analyze"],
                    help="the folder tools to run (default: both, one after the other)")
    ap.add_argument("--hours", type=float, default=2.2)
    ap.add_argument("--files", type=int, default=240)
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--single-share", type=float, default=0.25, help="share of the files the single worker runs")
    ap.add_argument("--skip", nargs="*", default=[], choices=["single", "pool", "dask"])
    ap.add_argument("--analysis-model", default=DEFAULT_ANALYSIS,
                    help="the analyze job's model (default: the shipped models/analysis.veqmodel)")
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
    share = tasks[::max(1, round(1 / args.single_share))]
    benches = {"enhance": EnhanceBench, "analyze": AnalyzeBench}
    for name in dict.fromkeys(args.tool):
        bench_tool(benches[name](work, args), tasks, share, work, args)
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
