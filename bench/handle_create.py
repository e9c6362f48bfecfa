"""Time to create a handle on each shipped model: Processor, Vad or the analyzer pair, whichever the
model's kind takes (building its runner: the network, its plan and its memory). Median of
--repeat creations per model, in milliseconds.

    PYTHONPATH=build/test/src/python taskset -c 5 python3 bench/handle_create.py
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import time

import veq_sdk

ROOT = pathlib.Path(__file__).resolve().parent.parent


def create(model: veq_sdk.Model):
    """The first handle kind the model takes."""
    for make in (veq_sdk.Processor, veq_sdk.Vad, veq_sdk.analyzer_pair):
        try:
            return make(model)
        except veq_sdk.ModelTypeUnsupportedError:
            continue
    raise SystemExit("no handle takes the model")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=15)
    args = ap.parse_args()
    for path in sorted((ROOT / "models").glob("*.veqmodel")):
        model = veq_sdk.Model.from_file(str(path))
        times = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            handle = create(model)
            times.append(time.perf_counter() - start)
            del handle
        print(f"{path.name:34} {1e3 * statistics.median(times):8.2f} ms")


if __name__ == "__main__":
    main()
