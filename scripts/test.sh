#!/usr/bin/env bash
# The whole test suite, from a fresh machine: installs what it needs, builds
# the library and its tests against OpenSSL 3 (Release) and against
# Android's BoringSSL (RelWithDebInfo), runs both suites, checks that records
# wrapped by either backend unwrap with the other, runs clang-tidy
# (scripts/clang-tidy.sh), runs the suite on 32-bit ARM under qemu, and the
# reliability and constant-time stages. Every build here treats warnings as
# errors (ZUL_WERROR=ON; a user's build does not).
#
# Usage: scripts/test.sh [--vectors DIR]
#   DIR: Wycheproof JSON files (or set ZUL_TESTVECTORS); without it the
#   published-vector tests report themselves skipped.
# Environment:
#   JOBS  parallel build and test jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

vectors="${ZUL_TESTVECTORS:-}"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --vectors) vectors="$(cd "$2" && pwd)"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh test
jobs=${JOBS:-$(nproc)}
summary=()
passed=0
failed=0

# Runs ctest in build dir $1 and folds its counts, read from ctest's JUnit
# report, into the summary. Skipped tests (published vectors absent) count
# neither as passed nor as failed.
run_ctest() {
  local dir=$1 label=$2
  local junit=$root/$dir/ctest-junit.xml
  rm -f "$junit"
  set +e
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --output-junit "$junit"
  local rc=$?
  set -e
  local p f s
  if [[ -s $junit ]] && read -r p f s < <(scripts/ctest-counts.py "$junit"); then
    local note=""
    if [[ $rc -ne 0 && $f -eq 0 ]]; then
      f=1
      note=" (ctest exited with $rc)"
    fi
    passed=$((passed + p))
    failed=$((failed + f))
    summary+=("$label: $p passed, $f failed, $s skipped$note")
  else
    failed=$((failed + 1))
    summary+=("$label: ctest did not run")
  fi
}

# OpenSSL in the optimised Release build (-O3), BoringSSL as shipped (-O2).
for stage in "OpenSSL Release" "BoringSSL RelWithDebInfo"; do
  read -r backend type <<<"$stage"
  dir=build/test-$backend
  echo "=== $backend (host, $type) ==="
  cmake -S . -B "$dir" -DZUL_BACKEND="$backend" -DCMAKE_BUILD_TYPE="$type" \
    -DZUL_WERROR=ON -DZUL_TESTVECTORS_DIR="$vectors" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  run_ctest "$dir" "$backend ($type)"
done

echo "=== records across backends ==="
interop=$(mktemp -d)
for pair in "OpenSSL BoringSSL" "BoringSSL OpenSSL"; do
  set -- $pair
  mkdir -p "$interop/$1"
  if "build/test-$1/tests/zul_interop" write "$interop/$1" &&
     "build/test-$2/tests/zul_interop" check "$interop/$1"; then
    passed=$((passed + 1)); summary+=("records wrapped by $1, unwrapped by $2: passed")
  else
    failed=$((failed + 1)); summary+=("records wrapped by $1, unwrapped by $2: FAILED")
  fi
done
rm -rf "$interop"

echo "=== clang-tidy ==="
tidy_log=$(mktemp)
if JOBS=$jobs scripts/clang-tidy.sh build/tidy 2>&1 | tee "$tidy_log"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi
# Its last line is its verdict, naming the first findings.
summary+=("$(tail -n 1 "$tidy_log")")
rm -f "$tidy_log"

if [[ -x scripts/armhf.sh ]]; then
  echo "=== armhf under qemu ==="
  JOBS=$jobs ZUL_TESTVECTORS_DIR="$vectors" CMAKE_ARGS=-DZUL_WERROR=ON \
    scripts/armhf.sh build/test-armhf
  run_ctest build/test-armhf/build "armhf (BoringSSL, qemu)"
fi

# Runs one reliability script (its own builds, sanitizers and figures).
run_reliability() {
  local label=$1 script=$2 dir=$3 log
  log=$(mktemp)
  echo "=== $label ==="
  if ZUL_JOBS=$jobs JOBS=$jobs ZUL_TESTVECTORS="$vectors" "$script" "$dir" 2>&1 | tee "$log"; then
    passed=$((passed + 1)); summary+=("$label: passed")
  else
    failed=$((failed + 1)); summary+=("$label: FAILED")
  fi
  sed -n '/^=== summary ===$/,$p' "$log" | sed '1d; s/^/    /' >"$log.figures"
  while IFS= read -r line; do summary+=("$line"); done <"$log.figures"
  rm -f "$log" "$log.figures"
}

run_reliability "reliability: allocation failures, secret residue, threads, descriptors, coverage" \
  scripts/reliability-rel.sh build/reliability
if [[ -x scripts/reliability-fuzz.sh ]]; then
  run_reliability "reliability: fuzzers, ASan+UBSan and valgrind over the suite" \
    scripts/reliability-fuzz.sh build/fuzz
fi
run_reliability "constant time: every exported operation under memcheck with its secrets marked" \
  scripts/constant-time.sh build/constant-time

echo
echo "=== summary ==="
printf '%s\n' "${summary[@]}"
echo "suite: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
