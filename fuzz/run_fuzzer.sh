#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs one fuzz target for a fixed number of executions from its seed
# corpus, in a fresh working directory, and prints the number of
# executions. Exits non-zero when the target finds a crash, a sanitizer
# report or a violated property.
#
# Usage: run_fuzzer.sh FUZZER SEEDS WORKDIR RUNS [libFuzzer options...]
#   ZUL_FUZZ_RUNS overrides RUNS (-1: no limit, then set -max_total_time).
#   ZUL_FUZZ_SEED overrides the fixed random seed 1 (0: a fresh one).
set -u
fuzzer=$1 seeds=$2 work=$3 runs=${ZUL_FUZZ_RUNS:-$4}
shift 4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
name=$(basename "$fuzzer")

ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
  "$fuzzer" -runs="$runs" -seed="${ZUL_FUZZ_SEED:-1}" -timeout=60 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$@" \
  "$work/corpus" "$seeds" >"$work/log" 2>&1
rc=$?
done_line=$(grep -E '^Done [0-9]+ runs' "$work/log" | tail -n 1)
if [ $rc -ne 0 ] || [ -z "$done_line" ]; then
  tail -n 80 "$work/log"
  echo "$name: FAILED (exit $rc); log and artifacts in $work"
  exit 1
fi
execs=$(echo "$done_line" | sed -E 's/^Done ([0-9]+) runs in ([0-9]+) second.*/\1/')
secs=$(echo "$done_line" | sed -E 's/^Done ([0-9]+) runs in ([0-9]+) second.*/\2/')
cov=$(grep -E '^#[0-9]+.*(DONE|INITED).*cov:' "$work/log" | tail -n 1 |
      sed -E 's/.*cov: ([0-9]+).*/\1/')
calls=$(grep -E '^zul-fuzz: ' "$work/log" | tail -n 1 | sed -E 's/^zul-fuzz: //')
echo "$name: $execs executions in ${secs}s, coverage ${cov:-?} edges, $(find "$work/corpus" -mindepth 1 -maxdepth 1 | wc -l) new inputs; ${calls:-no call counts}"
