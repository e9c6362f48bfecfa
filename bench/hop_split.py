"""Splits a profile of the enhancement hop into its matrix work and the rest.

Matrix work is the weight-streaming layers: the GRUs (SqueezedGru, Gru), the grouped linear and
linear layers, with everything they call. The rest is everything else under the hop: STFT,
features, convolutions (their pointwise products included), deep filter, bookkeeping.

  perf:      perf record -e cpu-clock -g -o perf.data build/bench/bench/bench_enhancement_hop \
                 --benchmark_filter=ProcessorHop
             python3 bench/hop_split.py perf perf.data [--hop-us US]
  callgrind: valgrind --tool=callgrind --toggle-collect=veq_processor_process \
                 --callgrind-out-file=cg.out build/bench/bench/bench_enhancement_hop \
                 --benchmark_filter=ProcessorHop --benchmark_min_time=3
             python3 bench/hop_split.py callgrind cg.out

perf gives the share of samples under the hop (and microseconds when --hop-us is the benchmark's
hop time); callgrind gives instructions per hop (valgrind runs the AVX2 kernels at most).
"""

import argparse
import collections
import re
import subprocess
import sys

HOP = "veq_processor_process"
MATRIX = re.compile(r"murel::(SqueezedGru::run|Gru::run_frame|GroupedLinear::run|Linear::run)(\(|$)")


def perf_split(path, top):
    """Samples under the hop: matrix, rest, and the rest's leaf functions."""
    out = subprocess.run(["perf", "script", "-i", path, "-F", "ip,sym"], capture_output=True, text=True,
                         check=True).stdout
    counts = collections.Counter()
    leaves = collections.Counter()
    for stack in out.split("\n\n"):
        frames = [f.strip() for f in stack.strip().splitlines() if f.strip()]
        if not frames or not any(HOP in f for f in frames):
            continue
        frames = [f.split(" ", 1)[1] if " " in f else f for f in frames]
        if any(MATRIX.search(f) for f in frames):
            counts["matrix"] += 1
        else:
            counts["rest"] += 1
            leaves[frames[0][:110]] += 1
    return counts, leaves.most_common(top)


def callgrind_split(path, top):
    """Instructions per hop: matrix (from callers outside the matrix set), rest, hops."""
    text = subprocess.run(["callgrind_annotate", "--tree=caller", "--threshold=100", path], capture_output=True,
                          text=True, check=True).stdout
    total = hops = matrix = 0
    callers = []
    leaves = []
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+([<*])\s+(.*)", line)
        if m is None:
            m2 = re.match(r"\s*([\d,]+)\s+\(100\.0%\)\s+PROGRAM TOTALS", line)
            if m2:
                total = int(m2.group(1).replace(",", ""))
            if not line.strip():
                callers = []
            continue
        cost, kind, name = int(m.group(1).replace(",", "")), m.group(2), m.group(3)
        if kind == "<":
            callers.append((cost, name))
            continue
        if name.split(":", 1)[-1].split(" ", 1)[0] == HOP:
            hops = sum(int(x.replace(",", "")) for _, c in callers for x in re.findall(r"\((\d[\d,]*)x\)", c))
        if MATRIX.search(name):
            matrix += sum(c for c, caller in callers if not MATRIX.search(caller))
        else:
            leaves.append((cost, name))
    leaves.sort(reverse=True)
    return total, matrix, hops, leaves[:top]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("tool", choices=["perf", "callgrind"])
    ap.add_argument("path")
    ap.add_argument("--hop-us", type=float, help="the benchmark's time per hop, to turn shares into microseconds")
    ap.add_argument("--top", type=int, default=25, help="how many of the rest's functions to list")
    a = ap.parse_args()
    if a.tool == "perf":
        counts, leaves = perf_split(a.path, a.top)
        n = counts["matrix"] + counts["rest"]
        if n == 0:
            sys.exit("no samples under %s" % HOP)
        for part in ("matrix", "rest"):
            share = counts[part] / n
            us = " %7.1f us" % (share * a.hop_us) if a.hop_us else ""
            print("%-7s %6.1f%%%s" % (part, 100 * share, us))
        print("\nrest, by function (share of the hop):")
        for name, c in leaves:
            print("  %5.1f%%  %s" % (100 * c / n, name))
    else:
        total, matrix, hops, leaves = callgrind_split(a.path, a.top)
        if hops == 0:
            sys.exit("no calls of %s found" % HOP)
        print("hops %d; instructions per hop: total %d, matrix %d, rest %d" %
              (hops, total // hops, matrix // hops, (total - matrix) // hops))
        print("\nfunctions by own instructions per hop (matrix kernels included):")
        for cost, name in leaves:
            print("  %9d  %s" % (cost // hops, name[:110]))


if __name__ == "__main__":
    main()
