#!/usr/bin/env bash
# Builds the fuzz harnesses (model container decoder, and the full stack from model bytes to
# processed blocks) with clang and runs each for a bounded time.
# Usage: tools/run_fuzzers.sh <seconds-per-harness> [build-dir]
set -euo pipefail

seconds="${1:?usage: run_fuzzers.sh <seconds> [build-dir]}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${2:-$root/build/fuzz}"
jobs="${VEQ_FUZZ_BUILD_JOBS:-4}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEQ_FUZZ=ON \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
ninja -C "$build" -j "$jobs" veqmodel_fuzz_raw veqmodel_fuzz_restamp full_stack_fuzz

# Seed corpus: a model of every network variant and metadata kind, and unusual framings.
seeds="$build/fuzz-seeds"
rm -rf "$seeds"
PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}" python3 -m veqtools.fixtures "$seeds" >/dev/null
rm -f "$seeds"/*.dump

status=0
# The full-stack seeds start with the byte that picks the audio setting.
full_seeds="$build/fuzz-seeds-full-stack"
rm -rf "$full_seeds"
mkdir -p "$full_seeds"
for f in "$seeds"/*.veqmodel; do
  { printf '\000'; cat "$f"; } > "$full_seeds/$(basename "$f")"
done

for harness in veqmodel_fuzz_raw veqmodel_fuzz_restamp full_stack_fuzz; do
  corpus="$build/fuzz-corpus/$harness"
  mkdir -p "$corpus"
  echo "== $harness for ${seconds}s"
  if ! "$build/tests/fuzz/$harness" -max_total_time="$seconds" -max_len=262144 -rss_limit_mb=2048 \
      -artifact_prefix="$build/fuzz-artifacts-$harness-" -print_final_stats=1 "$corpus" \
      "$([ "$harness" = full_stack_fuzz ] && echo "$full_seeds" || echo "$seeds")"; then
    status=1
  fi
done
exit $status
