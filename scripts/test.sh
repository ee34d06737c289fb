#!/usr/bin/env bash
# The whole test suite, from a fresh machine: installs what it needs, builds
# the library and its tests against OpenSSL 3 and against Android's
# BoringSSL, runs both suites, checks that records wrapped by either backend
# unwrap with the other, and runs the suite on 32-bit ARM under qemu.
#
# Usage: scripts/test.sh [--vectors DIR]
#   DIR: Wycheproof JSON files (or set ZUL_TESTVECTORS); without it the
#   published-vector tests report themselves skipped.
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
jobs=$(nproc)
summary=()
passed=0
failed=0

# Runs ctest in build dir $1 and folds its counts into the summary.
run_ctest() {
  local dir=$1 label=$2 log
  log=$(mktemp)
  set +e
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  rm -f "$log"
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    local f=${BASH_REMATCH[1]} n=${BASH_REMATCH[2]}
    passed=$((passed + n - f))
    failed=$((failed + f))
    summary+=("$label: $((n - f)) passed, $f failed")
  else
    failed=$((failed + 1))
    summary+=("$label: ctest did not run")
  fi
  [[ $rc -eq 0 ]] || failed=$((failed > 0 ? failed : 1))
}

for backend in OpenSSL BoringSSL; do
  dir=build/test-$backend
  echo "=== $backend (host) ==="
  cmake -S . -B "$dir" -DZUL_BACKEND=$backend -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZUL_TESTVECTORS_DIR="$vectors" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  run_ctest "$dir" "$backend"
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
cmake -S . -B build/tidy -DZUL_BUILD_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
if run-clang-tidy -p build/tidy -quiet -j "$jobs" 'src/|testing/' >build/tidy/report.txt 2>&1 &&
   ! grep -qE '(warning|error):' build/tidy/report.txt; then
  passed=$((passed + 1)); summary+=("clang-tidy: passed (no findings)")
else
  grep -E '(warning|error):' build/tidy/report.txt || true
  failed=$((failed + 1)); summary+=("clang-tidy: FAILED")
fi

if [[ -x scripts/armhf.sh ]]; then
  echo "=== armhf under qemu ==="
  JOBS=$jobs ZUL_TESTVECTORS_DIR="$vectors" CMAKE_ARGS=-DZUL_KMOD_TESTS=ON scripts/armhf.sh build/test-armhf
  run_ctest build/test-armhf/build "armhf (BoringSSL, qemu)"
fi

# The suite on real ARM kernels in VMs, against the dek_req kernel module.
for vm in armmp arm64; do
  echo "=== VM: Debian $vm kernel, dek_req module ==="
  line=$(JOBS=$jobs ZUL_TESTVECTORS="$vectors" scripts/vm-test.sh "$vm" 2>&1 | tee -a /dev/stderr | grep -E "^vm-test $vm: [0-9]+ passed, [0-9]+ failed$" || true)
  [[ $line =~ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]] && { passed=$((passed + BASH_REMATCH[1])); failed=$((failed + BASH_REMATCH[2])); } || failed=$((failed + 1))
  line=${line#vm-test $vm: }
  summary+=("VM $vm (module suites and native armhf): ${line:-did not finish}")
done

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

echo
echo "=== summary ==="
printf '%s\n' "${summary[@]}"
echo "suite: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
