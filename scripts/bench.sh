#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Benchmarks (not part of the test command): builds each backend in
# Release under build/bench-* (OpenSSL 3, Debian's BoringSSL and, where its
# source is given in ZUL_API28_BORINGSSL or it is staged, the BoringSSL of
# API 28 devices), runs every exported operation against its
# raw limit and per-call ceiling with the cases interleaved, the thread
# scaling, and callgrind instruction counts, then writes
# docs/performance.md (its summary first) and docs/performance.png.
#
# With ZUL_BENCH_VM=1 it first measures the kernel path on the dek_req kernel
# module in the ARM virtual machine (scripts/vm-test.sh armmp --bench:
# software emulation; about 20 s once the VM's packages and the armhf build
# exist) and keeps the output as build/bench-results/vm-armmp.txt. The
# report has a section "Kernel driver in the ARM VM" when that file exists,
# dated by the file (a table of an earlier run stays until the next one).
#
# Usage: scripts/bench.sh
#        ZUL_BENCH_VM=1 scripts/bench.sh
# Environment: ZUL_JOBS (build jobs, default: the cores this process may
#              use), REPS (repetitions, default 5), MIN_TIME (seconds per
#              repetition, default 0.05), ZUL_BENCH_VM (1: the VM step).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ZUL_JOBS:-$(nproc)}
reps=${REPS:-5}
min_time=${MIN_TIME:-0.05}
out=build/bench-results
mkdir -p "$out"
if [[ ${ZUL_BENCH_VM:-0} == 1 ]]; then
  # A failed run leaves no table behind, and ends this script.
  echo "=== kernel path in the ARM VM (armmp) ==="
  rm -f "$out/vm-armmp.txt"
  ZUL_JOBS=$jobs scripts/vm-test.sh armmp --bench | tee "$out/vm-armmp.log"
  mv "$out/vm-armmp.log" "$out/vm-armmp.txt"
fi
# The libcrypto of API 28 devices is measured too where its source is given
# (ZUL_API28_BORINGSSL) or already staged.
backends=(OpenSSL BoringSSL)
api28=build/api28-boringssl/host
if scripts/api28-boringssl.sh host "$api28" || [[ -e $api28/lib/libcrypto.so ]]; then
  backends+=(BoringSSL-API28)
fi
for be in "${backends[@]}"; do
  dir=build/bench-$be
  options=(-DZUL_BACKEND="${be%-API28}")
  [[ $be == *-API28 ]] && options+=(-DZUL_BORINGSSL_ROOT="$PWD/$api28")
  cmake -S . -B "$dir" "${options[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DZUL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$dir" -j"$jobs" --target zul_bench zul_callgrind >/dev/null
done
rm -f "$out"/BoringSSL-API28.json
for be in "${backends[@]}"; do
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
