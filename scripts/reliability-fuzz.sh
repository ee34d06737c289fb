#!/usr/bin/env bash
# Reliability stage: the libFuzzer targets and the whole test suite under
# AddressSanitizer and UndefinedBehaviorSanitizer (clang), then the whole
# test suite under valgrind memcheck (plain build). Exits non-zero on any
# failure, sanitizer report, memcheck error or leak, and prints the figures:
# executions per fuzz target, tests run, memcheck errors and leaks. Both
# builds treat warnings as errors (ZUL_WERROR=ON).
#
# Usage: scripts/reliability-fuzz.sh BUILD_ROOT
#   BUILD_ROOT/asan      clang, -DZUL_SANITIZE=address,undefined -DZUL_FUZZ=ON
#   BUILD_ROOT/valgrind  the default compiler, no sanitizers
# Environment:
#   JOBS             parallel jobs (default: nproc)
#   ZUL_TESTVECTORS  directory of Wycheproof JSON files (optional)
#   ZUL_FUZZ_RUNS    executions per fuzz target instead of each target's own
#   ZUL_FUZZ_SEED    libFuzzer seed instead of 1 (0: a fresh one per run)
#
# Longer fuzzing: see fuzz/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_ROOT" >&2; exit 2; }
mkdir -p "$1"
root=$(cd "$1" && pwd)
jobs=${JOBS:-$(nproc)}
vectors=${ZUL_TESTVECTORS:-}

scripts/install-deps.sh test

failures=0
passed=0
summary=()
fail() { failures=$((failures + 1)); summary+=("FAILED: $*"); }
ok() { passed=$((passed + 1)); summary+=("passed: $*"); }
now() { date +%s; }

# The sanitizer markers that must never appear in a run's output.
sanitizer_reports() {
  grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: UndefinedBehaviorSanitizer' "$1" || true
}

# ---------------------------------------------------------------------------
echo "=== ASan+UBSan build (clang) ==="
t0=$(now)
asan=$root/asan
CC=clang CXX=clang++ cmake -S . -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZUL_WERROR=ON -DZUL_SANITIZE=address,undefined -DZUL_FUZZ=ON \
  -DZUL_TESTVECTORS_DIR="$vectors" >/dev/null
cmake --build "$asan" -j"$jobs" >/dev/null
t_build_asan=$(( $(now) - t0 ))

export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs ctest in |dir| with |args|; the whole output goes to |log|, ctest's
# JUnit report to |log|.junit.xml. Returns ctest's exit code and leaves
# "passed failed skipped total" in $counts (scripts/ctest-counts.py).
run_ctest() {
  local dir=$1 log=$2
  shift 2
  rm -f "$log.junit.xml"
  set +e
  ctest --test-dir "$dir" -j"$jobs" -V --output-junit "$log.junit.xml" "$@" \
    >"$log" 2>&1
  local rc=$?
  set -e
  counts="0 0 0 0"
  local p f s
  if [[ -s $log.junit.xml ]] &&
     read -r p f s < <(scripts/ctest-counts.py "$log.junit.xml"); then
    counts="$p $f $s $((p + f + s))"
  fi
  return $rc
}

# verdict OK PATTERN FAILED: after a run_ctest into $log, counts it passed
# (message OK) when ctest succeeded ($rc), passed tests ($p) and the log
# holds no sanitizer report ($reports); otherwise shows the log lines
# matching the extended regex PATTERN and counts it failed (message FAILED).
verdict() {
  if [[ $rc -eq 0 && $p -gt 0 && $reports -eq 0 ]]; then
    ok "$1"
  else
    grep -E "$2" "$log" | head -n 40 || true
    fail "$3"
  fi
}

echo "=== test suite under ASan+UBSan ==="
t0=$(now)
log=$root/asan-tests.log
if run_ctest "$asan" "$log" -LE fuzz; then rc=0; else rc=$?; fi
read -r p f s n <<<"$counts"
reports=$(sanitizer_reports "$log")
verdict "ASan+UBSan test suite: $p of $n tests passed, $s skipped, 0 sanitizer reports" \
  'Failed|\*\*\*|ERROR|runtime error' \
  "ASan+UBSan test suite: $f of $n tests failed, $s skipped, $reports sanitizer reports (log: $log)"
t_asan=$(( $(now) - t0 ))

echo "=== fuzz targets (ASan+UBSan) ==="
t0=$(now)
log=$root/fuzz.log
if run_ctest "$asan" "$log" -L fuzz; then rc=0; else rc=$?; fi
read -r p f s n <<<"$counts"
fuzz_lines=$( (grep -E '^[0-9]+: [a-z_]+_fuzzer: ' "$log" || true) |
             sed -E 's/^[0-9]+: //' | sort)
echo "$fuzz_lines"
reports=$(sanitizer_reports "$log")
execs=$(echo "$fuzz_lines" | sed -E 's/^[^:]+: ([0-9]+) executions.*/\1/' |
        awk '{s += $1} END {print s + 0}')
verdict "fuzz targets: $p of $n, $execs executions in all, 0 reports" \
  'FAILED|property violated|ERROR' \
  "fuzz targets: $f of $n failed (log: $log, artifacts under $asan/fuzz/work)"
t_fuzz=$(( $(now) - t0 ))

# ---------------------------------------------------------------------------
echo "=== plain build for valgrind ==="
t0=$(now)
vg=$root/valgrind
cmake -S . -B "$vg" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUL_WERROR=ON \
  -DZUL_TESTVECTORS_DIR="$vectors" >/dev/null
cmake --build "$vg" -j"$jobs" >/dev/null
t_build_vg=$(( $(now) - t0 ))

echo "=== test suite under valgrind memcheck ==="
t0=$(now)
mkdir -p "$root/memcheck"
rm -f "$root/memcheck"/*.log
# --soname-synonyms: a test's own operator new (allocation-failure tests)
# stays in force; --fair-sched: spinning test threads still make progress.
# ZUL_UNDER_VALGRIND: tests that read dead stack frames skip those reads.
export ZUL_UNDER_VALGRIND=1 ZUL_TESTVECTORS="$vectors" ZUL_ROOT="$root"
ls "$vg"/tests/*_test | xargs -P "$jobs" -I{} sh -c '
  name=$(basename "$1")
  start=$(date +%s)
  timeout 900 valgrind --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect --fair-sched=yes \
    --soname-synonyms=somalloc=nouserintercepts --child-silent-after-fork=yes \
    "$1" >"$ZUL_ROOT/memcheck/$name.log" 2>&1
  echo "$? $(( $(date +%s) - start ))" >"$ZUL_ROOT/memcheck/$name.rc"' _ {}
unset ZUL_UNDER_VALGRIND
vg_bad=0
vg_count=0
for rcfile in "$root"/memcheck/*.rc; do
  name=$(basename "$rcfile" .rc)
  read -r rc secs <"$rcfile"
  vlog=$root/memcheck/$name.log
  errors=$( (grep -E '== ERROR SUMMARY: ' "$vlog" || true) | tail -n 1 |
           sed -E 's/.*ERROR SUMMARY: ([0-9]+).*/\1/')
  lost=$( (grep -E '(definitely|indirectly) lost: ' "$vlog" || true) |
         sed -E 's/.*lost: ([0-9,]+) bytes.*/\1/' | tr -d , |
         awk '{s += $1} END {print s + 0}')
  vg_count=$((vg_count + 1))
  printf '  %-28s exit %s, %s errors, %s bytes lost, %ss\n' "$name" "$rc" \
    "${errors:-?}" "$lost" "$secs"
  if [[ $rc -ne 0 || ${errors:-1} -ne 0 || $lost -ne 0 ]]; then
    vg_bad=$((vg_bad + 1))
    tail -n 30 "$vlog"
  fi
done
if [[ $vg_count -gt 0 && $vg_bad -eq 0 ]]; then
  ok "valgrind memcheck: $vg_count test programs, 0 errors, 0 bytes lost"
else
  fail "valgrind memcheck: $vg_bad of $vg_count test programs with errors, leaks or failures (logs: $root/memcheck)"
fi
t_vg=$(( $(now) - t0 ))

echo
echo "=== summary ==="
printf '%s\n' "${summary[@]}"
echo "time: ASan build ${t_build_asan}s, ASan suite ${t_asan}s, fuzzing ${t_fuzz}s, plain build ${t_build_vg}s, memcheck ${t_vg}s"
echo "reliability: $passed passed, $failures failed"
[[ $failures -eq 0 ]]
