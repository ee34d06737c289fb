#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Benchmarks (not part of the test command): builds both backends in
# Release under build/bench-*, runs every exported operation against its
# raw limit and per-call ceiling with the cases interleaved, the thread
# scaling, and callgrind instruction counts, then writes
# docs/performance.md and docs/performance.png.
#
# Usage: scripts/bench.sh
# Environment: JOBS (build jobs, default 6), REPS (repetitions, default 5),
#              MIN_TIME (seconds per repetition, default 0.05).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-6}
reps=${REPS:-5}
min_time=${MIN_TIME:-0.05}
out=build/bench-results
mkdir -p "$out"
for be in OpenSSL BoringSSL; do
  dir=build/bench-$be
  cmake -S . -B "$dir" -DZUL_BACKEND=$be -DCMAKE_BUILD_TYPE=Release \
    -DZUL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$dir" -j"$jobs" --target zul_bench zul_callgrind >/dev/null
done
for be in OpenSSL BoringSSL; do
  echo "=== $be: timings ==="
  "build/bench-$be/bench/zul_bench" --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_min_time="$min_time" --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/$be.json" --benchmark_out_format=json >/dev/null
  echo "=== $be: instruction counts ==="
  rm -rf "$out/cg-$be" && mkdir -p "$out/cg-$be"
  valgrind --tool=callgrind --callgrind-out-file="$out/cg-$be/callgrind.out" \
    "build/bench-$be/bench/zul_callgrind" >/dev/null 2>"$out/cg-$be/valgrind.log"
done
/usr/bin/python3 scripts/bench_report.py "$out" docs/performance.md docs/performance.png
