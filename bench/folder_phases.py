"""Where a folder run's time goes: worker start, model load, the files themselves and the tail.

    PYTHONPATH=python python3 bench/folder_phases.py [--files 96] [--seconds 40] [--workers 1 8] [--fast]

Runs the enhance tool's job (veq_cli.enhance.EnhanceJob, the default model or --fast's) over
synthetic 16 kHz noisy-speech files through the folder runner, timing each phase inside the
workers: the interpreter's start and imports (from the process's creation to the job's set-up),
the model load (the set-up), every file (wall and CPU), and each worker's wait at the end for
the last file of another. On a shared machine the wall-clock ratio of two runs says little;
the phases and the CPU they took say where a speed-up below the worker count goes:

    speed-up = workers x (share of worker time spent on files) x (file speed per worker / alone)

Outputs go to build/phases/ (never committed).
"""

from __future__ import annotations

import time

STARTED = time.time()  # a worker imports this file first thing: its interpreter is up by now

import argparse  # noqa: E402
import dataclasses  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import sys  # noqa: E402

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402
import soundfile as sf  # noqa: E402
from veq_cli import corpus, enhance  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RATE = 16000


@dataclasses.dataclass(frozen=True)
class TimedJob:
    """The enhance job, with each phase's times sent back with every file's result."""
    inner: enhance.EnhanceJob

    def setup(self):
        started = time.time()
        cpu = time.process_time()
        state = self.inner.setup()
        return state, {"pid": os.getpid(), "created": STARTED, "setup_start": started,
                       "setup_end": time.time(), "setup_cpu": time.process_time() - cpu,
                       "start_cpu": cpu}

    def run(self, state, task):
        inner_state, phases = state
        started, cpu = time.time(), time.process_time()
        value = self.inner.run(inner_state, task)
        return {"file_start": started, "file_end": time.time(), "file_cpu": time.process_time() - cpu,
                "seconds": task.seconds, **phases}


def make_files(folder: str, files: int, seconds: float) -> list[corpus.Task]:
    stamp = os.path.join(folder, ".made")
    want = f"{files} {seconds}\n"
    if not (os.path.exists(stamp) and open(stamp).read() == want):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        speech = sf.read(os.path.join(ROOT, "models", "demo", "noisy.wav"), dtype="float64")[0]
        rng = np.random.default_rng(3)
        for i in range(files):
            n = int(seconds * RATE)
            x = np.resize(np.roll(speech, -rng.integers(len(speech))), n) + 0.05 * rng.standard_normal(n)
            sf.write(os.path.join(folder, f"f{i:03}.wav"), np.clip(x, -0.99, 0.99), RATE, subtype="PCM_16")
        with open(stamp, "w") as f:
            f.write(want)
    return [corpus.Task(t.source, t.target, t.name, seconds) for t in corpus.mirror_tree(folder, None, ["wav"])]


def run(job, tasks, out_dir: str, workers: int) -> dict:
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    tasks = [dataclasses.replace(t, target=os.path.join(out_dir, t.name)) for t in tasks]
    began = time.time()
    results = []
    for o in corpus.run_job(job, tasks, workers=workers):
        if not o.ok:
            raise SystemExit(f"{o.task.name}: {o.error}")
        results.append(o.value)
    ended = time.time()
    by_worker: dict[int, list[dict]] = {}
    for r in results:
        by_worker.setdefault(r["pid"], []).append(r)
    wall = ended - began
    audio = sum(r["seconds"] for r in results)
    starts = [w[0]["setup_start"] - max(began, w[0]["created"]) for w in by_worker.values()]
    created = [w[0]["created"] - began for w in by_worker.values()]
    loads = [w[0]["setup_end"] - w[0]["setup_start"] for w in by_worker.values()]
    busy = [sum(r["file_end"] - r["file_start"] for r in w) for w in by_worker.values()]
    cpu = [sum(r["file_cpu"] for r in w) for w in by_worker.values()]
    gaps = [sum(b["file_start"] - a["file_end"] for a, b in zip(sorted(w, key=lambda r: r["file_start"]),
                                                                   sorted(w, key=lambda r: r["file_start"])[1:]))
            for w in by_worker.values()]
    tails = [ended - max(r["file_end"] for r in w) for w in by_worker.values()]
    return {"workers": workers, "used": len(by_worker), "wall": wall, "audio": audio, "created": created,
            "start": starts, "load": loads, "busy": busy, "cpu": cpu, "gaps": gaps, "tails": tails,
            "speed": audio / sum(busy), "cpu_speed": audio / sum(cpu)}


def describe(r: dict) -> None:
    n = r["used"]
    worker_time = n * r["wall"]
    mean = lambda xs: sum(xs) / len(xs)  # noqa: E731
    print(f"-j {r['workers']}: {r['audio']:.0f} s of audio in {r['wall']:.2f} s ({r['audio'] / r['wall']:.1f} s/s) "
          f"on {n} worker(s)")
    print(f"  per worker (mean): interpreter up {mean(r['created']):.2f} s after the run's start, imports "
          f"{mean(r['start']):.2f} s, model load {mean(r['load']):.2f} s, files {mean(r['busy']):.2f} s "
          f"(CPU {mean(r['cpu']):.2f} s), between files {mean(r['gaps']):.3f} s, idle at the end "
          f"{mean(r['tails']):.2f} s (max {max(r['tails']):.2f})")
    print(f"  share of worker time on files {sum(r['busy']) / worker_time:.3f}; file speed {r['speed']:.1f} s of audio "
          f"per worker-second ({r['cpu_speed']:.1f} per CPU second)")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=96)
    ap.add_argument("--seconds", type=float, default=40.0)
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--single-files", type=int, default=24, help="files for the one-worker run (the same per-file work)")
    ap.add_argument("--fast", action="store_true", help="the light model (the default: the tool's default model)")
    args = ap.parse_args()
    work = os.path.join(ROOT, "build", "phases")
    tasks = make_files(os.path.join(work, "in"), args.files, args.seconds)
    job = TimedJob(enhance.EnhanceJob(enhance.Settings(fast=args.fast)))
    print(f"{len(tasks)} files of {args.seconds:.0f} s at {RATE} Hz, model {enhance.default_model(args.fast)}; "
          f"load average {os.getloadavg()[0]:.1f}")
    results = {}
    for w in args.workers:
        use = tasks[:args.single_files] if w == 1 else tasks
        results[w] = run(job, use, os.path.join(work, f"out-{w}"), w)
        describe(results[w])
    if 1 in results:
        one = results[1]
        for w, r in results.items():
            if w == 1:
                continue
            speedup = (r["audio"] / r["wall"]) / (one["audio"] / one["wall"])
            share = sum(r["busy"]) / (r["used"] * r["wall"])
            print(f"-j {w} / -j 1: {speedup:.2f}x = {r['used']} x {share:.3f} (time on files) x "
                  f"{r['speed'] / one['speed']:.3f} (file speed against one worker alone; per CPU second "
                  f"{r['cpu_speed'] / one['cpu_speed']:.3f}) x {(sum(one['busy']) / one['wall']):.3f}^-1 "
                  f"(the single run's own share on files)")
    print(f"load average at the end {os.getloadavg()[0]:.1f}", file=sys.stderr)


if __name__ == "__main__":
    main()
