"""End-to-end real-time factor of Processor.process on a DeepFilterNet shaped like the published
48 kHz model (random weights), through the installed veq_sdk module, at several device rates.

    python3 bench/rtf.py [--seconds 20]

The real-time factor is processing time divided by audio duration; block sizes are each rate's
optimal size, so one call is one 10 ms hop.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import veq_sdk

HERE = os.path.dirname(os.path.abspath(__file__))


def run(model: veq_sdk.Model, rate: int, seconds: float) -> tuple[float, float]:
    config = veq_sdk.ProcessorConfig.optimal(model, sample_rate=rate)
    processor = veq_sdk.Processor(model, config)
    n = config.block_size
    blocks = int(seconds * rate) // n
    audio = (0.1 * np.random.default_rng(1).standard_normal(blocks * n)).astype(np.float32)
    for start in range(0, 50 * n, n):  # warm-up
        processor.process(audio[start:start + n])
    worst = 0.0
    started = time.perf_counter()
    for start in range(0, blocks * n, n):
        t0 = time.perf_counter()
        processor.process(audio[start:start + n])
        worst = max(worst, time.perf_counter() - t0)
    elapsed = time.perf_counter() - started
    return elapsed / (blocks * n / rate), worst * 1e3


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=20.0)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "dfn48k.veqmodel")
        subprocess.run([sys.executable, os.path.join(HERE, "make_dfn48k_model.py"), path], check=True)
        model = veq_sdk.Model.from_file(path)
        print(f"{'rate':>7} {'rtf':>7} {'worst block ms':>15}")
        for rate in (48000, 44100, 16000, 8000):
            rtf, worst = run(model, rate, args.seconds)
            print(f"{rate:>7} {rtf:>7.4f} {worst:>15.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
