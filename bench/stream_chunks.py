"""What veq_audio.StreamingEnhancer adds to Processor.process: the time per second of audio for
several chunk lengths, as float32 arrays and as 16-bit PCM bytes, against the processor called
block by block directly (one channel, the model's optimal block).

    python3 bench/stream_chunks.py [--model enhancement-q8] [--rate 16000] [--seconds 10]
"""

import argparse
import sys
import time

import numpy as np

import veq_models
import veq_sdk
from veq_audio import StreamingEnhancer


def seconds_per_second(run, audio_seconds: float, repeats: int = 3) -> float:
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - started)
    return best / audio_seconds


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--model", default="enhancement-q8")
    ap.add_argument("--rate", type=int, default=16000)
    ap.add_argument("--seconds", type=float, default=10.0)
    args = ap.parse_args()
    model = veq_sdk.Model.from_file(veq_models.path(args.model))
    n = int(args.rate * args.seconds)
    x = (0.1 * np.random.default_rng(1).standard_normal(n)).astype(np.float32)
    pcm = np.clip(np.rint(x * 32768), -32768, 32767).astype("<i2").tobytes()

    config = veq_sdk.ProcessorConfig.optimal(model, sample_rate=args.rate)
    processor, block = veq_sdk.Processor(model, config), config.block_size

    def direct():
        for i in range(0, n - block + 1, block):
            processor.process(x[i:i + block])

    base = seconds_per_second(direct, args.seconds)
    print(f"model {model.get_id()} at {args.rate} Hz, block {block}: Processor.process directly "
          f"{base * 1e3:.2f} ms per second of audio")
    print(f"{'chunk':>6} {'float32 ms/s':>13} {'overhead':>9} {'PCM ms/s':>9} {'overhead':>9}")
    enhancer = StreamingEnhancer(args.rate, model=model)
    for chunk in (1, 7, block, 441, 1024, 4800):
        floats = seconds_per_second(lambda: [enhancer.process(x[i:i + chunk]) for i in range(0, n, chunk)],
                                    args.seconds, repeats=1 if chunk < 16 else 3)
        ints = seconds_per_second(lambda: [enhancer.process(pcm[2 * i:2 * (i + chunk)]) for i in range(0, n, chunk)],
                                  args.seconds, repeats=1 if chunk < 16 else 3)
        print(f"{chunk:>6} {floats * 1e3:>13.2f} {floats / base - 1:>+9.1%} {ints * 1e3:>9.2f} {ints / base - 1:>+9.1%}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
