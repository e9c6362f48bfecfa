"""Throughput of N streams sharing one loaded model: N veq_sdk Processors built on one Model, each
fed by its own thread (process() releases the GIL while the audio path runs), against one stream.

    python3 bench/multistream.py [--model models/deepfilternet3-48k.veqmodel] [--streams 1,2,4,8]
                                 [--seconds 4] [--block 4800] [--reps 3]

For each N, every thread enhances the same audio (--seconds of it, in --block-sample calls) after a
shared start barrier; throughput is the audio seconds processed by all streams per wall second,
the best of --reps runs. The table gives throughput(N) / (N x throughput(1)): 1.0 is perfect
scaling (the goal is >= 0.9 up to the core count), the cores the process kept busy, and the audio
per CPU second against one stream (the cost of sharing caches and memory, apart from cores lost
to other jobs). Run on an otherwise idle machine: other jobs
take cores from the larger N first, so the load average is printed beside the numbers.
"""

from __future__ import annotations

import argparse
import os
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SR = 48000


def signal(seconds: float, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    n = int(seconds * SR)
    t = np.arange(n) / SR
    voiced = 0.1 * np.sin(2 * np.pi * 140 * t) * (1 + np.sin(2 * np.pi * 3 * t)) ** 2
    return (voiced + 0.02 * rng.standard_normal(n)).astype(np.float32)


def run_streams(model, x: np.ndarray, block: int, n: int) -> tuple[float, float]:
    """Wall seconds for n threads to each process x through their own Processor, and the process's
    CPU seconds over that time."""
    import veq_sdk
    procs = []
    for _ in range(n):
        p = veq_sdk.Processor(model, veq_sdk.ProcessorConfig(SR, block))
        p.get_context().set_parameter(veq_sdk.ProcessorParameter.EnhancementLevel, 1.0)
        p.process(np.zeros(block, np.float32))  # first call out of the timing
        procs.append(p)
    blocks = [np.ascontiguousarray(x[i:i + block]) for i in range(0, x.size // block * block, block)]
    start = threading.Barrier(n + 1)
    errors: list[BaseException] = []

    def work(p) -> None:
        try:
            start.wait()
            for b in blocks:
                p.process(b)
        except BaseException as e:  # reported after the join: a failed stream must not look fast
            errors.append(e)

    threads = [threading.Thread(target=work, args=(p,)) for p in procs]
    for t in threads:
        t.start()
    start.wait()
    t0, c0 = time.perf_counter(), time.process_time()
    for t in threads:
        t.join()
    elapsed, cpu = time.perf_counter() - t0, time.process_time() - c0
    if errors:
        raise RuntimeError(f"{len(errors)} of {n} streams failed") from errors[0]
    return elapsed, cpu


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--model", default=os.path.join(ROOT, "models", "deepfilternet3-48k.veqmodel"))
    ap.add_argument("--streams", default=None, help="comma-separated N (default 1, 2, 4, ... up to the usable cores)")
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--block", type=int, default=4800, help="samples per process() call (a multiple of 480)")
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    import veq_sdk
    cores = len(os.sched_getaffinity(0))
    if args.streams:
        counts = sorted({int(v) for v in args.streams.split(",")})
    else:
        counts = sorted({1, cores} | {2 ** k for k in range(1, 8) if 2 ** k < cores})
    if counts[0] != 1:
        counts.insert(0, 1)
    model = veq_sdk.Model.from_file(args.model)
    x = signal(args.seconds, 0)
    audio = x.size // args.block * args.block / SR
    print(f"{os.path.basename(args.model)}: {audio:.1f} s of 48 kHz audio per stream in {args.block}-sample calls, "
          f"best of {args.reps}; {cores} usable cores; load average before "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    # Cores busy = CPU seconds / wall seconds: below N, other jobs held the cores (or the GIL did);
    # audio per CPU second against N = 1 is the cost of sharing (caches, memory) apart from that.
    print(f"  {'N':>3} {'audio s / s':>12} {'per stream':>11} {'vs N x one':>11} {'cores busy':>11} "
          f"{'per CPU s vs one':>17}")
    one = one_cpu = None
    for n in counts:
        wall, cpu = min(run_streams(model, x, args.block, n) for _ in range(args.reps))
        throughput, per_cpu = n * audio / wall, n * audio / cpu
        if one is None:
            one, one_cpu = throughput, per_cpu
        print(f"  {n:>3} {throughput:>12.1f} {throughput / n:>11.1f} {throughput / (n * one):>11.2f} "
              f"{cpu / wall:>11.1f} {per_cpu / one_cpu:>17.2f}")
    print(f"  load average after {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
