#!/usr/bin/env bash
# Reliability checks of libzul_crypto, each in the build it needs:
#   1. allocation-failure sweep      ASan/LSan build (gcc)
#   2. secret residue                 RelWithDebInfo (-O2) build, as shipped
#   3. concurrency                    ThreadSanitizer build (clang)
#   4. descriptors                    the -O2 and ASan builds
#   5. coverage of src/               coverage build (gcc, whole suite)
# and prints the figures. Exits non-zero when any check fails. Every build
# treats warnings as errors (ZUL_WERROR=ON).
#
# Usage: scripts/reliability-rel.sh BUILD_ROOT
#   ZUL_JOBS: parallel build jobs (default 2).
#   ZUL_LONG_SWEEPS=1 also sweeps 2048-bit RSA key generation (minutes).
set -euo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_ROOT" >&2
  exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
root=$(cd "$1" && pwd)
jobs=${ZUL_JOBS:-2}
started=$SECONDS
failed=()
summary=()

step() { echo; echo "=== $* ==="; }

# configure DIR [cmake options]; build DIR TARGET...
configure() {
  local dir=$1
  shift
  cmake -S "$src" -B "$root/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUL_WERROR=ON "$@" \
    >"$root/$dir.configure.log" 2>&1 ||
    { cat "$root/$dir.configure.log"; return 1; }
}
build() {
  local dir=$1
  shift
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$root/$dir" -j"$jobs" "${targets[@]}" \
    >"$root/$dir.build.log" 2>&1 ||
    { tail -n 40 "$root/$dir.build.log"; return 1; }
}

# run NAME LOG COMMAND...: runs a test binary, keeps its output in LOG.
run() {
  local name=$1 log=$2
  shift 2
  if "$@" >"$log" 2>&1; then
    summary+=("$name: passed")
  else
    summary+=("$name: FAILED (see $log)")
    failed+=("$name")
    grep -E 'Failure|FAILED|ERROR|WARNING: ThreadSanitizer' "$log" | head -n 40 || true
  fi
}

# --- 1. Allocation-failure sweep, ASan/LSan -----------------------------------
step "ASan/LSan build: allocation-failure sweep and descriptors"
configure asan -DZUL_SANITIZE=address
build asan alloc_failure_test descriptor_test
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0
run "allocation-failure sweep (ASan/LSan)" "$root/asan.sweep.log" \
  "$root/asan/tests/alloc_failure_test"
grep -E '^\[ sweep' "$root/asan.sweep.log" | sed 's/^\[ sweep    \] /  /' || true
points=$(grep -E '^\[ sweep' "$root/asan.sweep.log" |
  awk '{ n += $5 } END { print n + 0 }')
ops=$(grep -cE '^\[ sweep' "$root/asan.sweep.log" || true)
summary+=("  $ops operations, $points allocation failure points, every one exercised")
run "descriptors (ASan/LSan)" "$root/asan.descriptors.log" \
  "$root/asan/tests/descriptor_test"
unset ASAN_OPTIONS

# --- 2. Secret residue, -O2 as shipped ---------------------------------------
step "RelWithDebInfo (-O2) build: secret residue and descriptors"
configure o2
build o2 secret_residue_test descriptor_test
flags=$(grep -E '^CMAKE_CXX_FLAGS_RELWITHDEBINFO:' "$root/o2/CMakeCache.txt" | cut -d= -f2)
echo "  compiled with: $flags"
run "secret residue (-O2)" "$root/o2.residue.log" \
  "$root/o2/tests/secret_residue_test"
grep -E '^\[ residue' "$root/o2.residue.log" | sed 's/^\[ residue  \] /  /' || true
summary+=("  $(grep -cE '^\[ residue' "$root/o2.residue.log" || true) scenarios clean after success and their allocation failure paths")
run "descriptors (-O2)" "$root/o2.descriptors.log" \
  "$root/o2/tests/descriptor_test"

# --- 3. Concurrency, ThreadSanitizer -------------------------------------------
step "ThreadSanitizer build (clang): concurrency"
CC=clang CXX=clang++ configure tsan -DZUL_SANITIZE=thread
build tsan concurrency_test
export TSAN_OPTIONS="exitcode=66 halt_on_error=0 report_signal_unsafe=1"
run "concurrency (TSan)" "$root/tsan.log" "$root/tsan/tests/concurrency_test"
reports=$(grep -c 'WARNING: ThreadSanitizer' "$root/tsan.log" || true)
summary+=("  ThreadSanitizer reports: $reports")
[[ $reports -eq 0 ]] || failed+=("ThreadSanitizer reports")
unset TSAN_OPTIONS

# --- 4/5. Coverage: the whole suite ----------------------------------------------
step "coverage build (gcc): the whole suite"
configure cov -DZUL_COVERAGE=ON
build cov all
find "$root/cov" -name '*.gcda' -delete
if ctest --test-dir "$root/cov" -j"$jobs" --output-junit "$root/cov.junit.xml" \
     >"$root/cov.ctest.log" 2>&1 &&
   read -r p f s < <("$src/scripts/ctest-counts.py" "$root/cov.junit.xml"); then
  summary+=("whole suite (coverage build): $p passed, $f failed, $s skipped")
else
  summary+=("whole suite (coverage build): FAILED (see $root/cov.ctest.log)")
  failed+=("whole suite")
  grep -E 'Failed|\*\*\*' "$root/cov.ctest.log" | head -n 20 || true
fi
gcovr -r "$src" --object-directory "$root/cov" -f "$src/src/" \
  >"$root/cov.lines.txt"
gcovr -r "$src" --object-directory "$root/cov" -f "$src/src/" -b \
  >"$root/cov.branches.txt"
cat "$root/cov.lines.txt"
line_total=$(awk '/^TOTAL/ { print $4 " (" $3 " of " $2 " lines)" }' "$root/cov.lines.txt")
branch_total=$(awk '/^TOTAL/ { print $4 " (" $3 " of " $2 " branches)" }' "$root/cov.branches.txt")
summary+=("coverage of src/: lines $line_total, branches $branch_total")

# The lines the suite does not reach, each with the reason. A reason names
# the code it explains, so it follows the code when lines move; a line
# without one is a gap to look at.
step "lines of src/ the suite does not reach"
python3 - "$src" "$root/cov.lines.txt" <<'EOF'
import re, sys
src, report = sys.argv[1], sys.argv[2]
reasons = [
    ("pubkey/dh.cc", r"fresh_pub->len > kElementLen|data-DHpub",
     "defensive: dh_GenKeyPair never writes a public value longer than the "
     "256-byte prime"),
    ("pubkey/ecdh.cc", r"EC_KEY_get0_private_key\.\.|BN_num_bytes\(d\)\) > sizeof",
     "defensive: a key object holds its scalar, of at most 32 bytes, once "
     "EC_KEY_generate_key succeeded"),
    ("pubkey/ecdh.cc", r"\"ecdh_sha256\"",
     "defensive: hashSHA256 cannot fail, and the agreement hands over 32 bytes"),
    ("pubkey/ecdh.cc", r"data-DHpub|data pub key exceeds",
     "defensive: a generated P-256 public key is always 65 bytes"),
    ("pubkey/rsa.cc", r"does not fit a key record",
     "defensive: larger sizes are refused before generation, and X <= M <= "
     "256 for the sizes generated"),
]
def lines_of(spec):
    out = []
    for part in spec.split(","):
        a, _, b = part.partition("-")
        out.append((int(a), int(b or a)))
    return out
total = 0
for row in open(report):
    m = re.match(r"^(src/\S+)\s+\d+\s+\d+\s+\d+%\s+(\S+)", row)
    if not m:
        continue
    path, missing = m.group(1), m.group(2)
    text = open(f"{src}/{path}").read().split("\n")
    for a, b in lines_of(missing):
        total += b - a + 1
        window = "\n".join(text[max(0, a - 3):b])
        why = next((r for f, pat, r in reasons
                    if path.endswith(f) and re.search(pat, window)),
                   "NO REASON RECORDED: a gap in the suite")
        where = f"{path}:{a}" + (f"-{b}" if b != a else "")
        print(f"  {where:24} {text[a - 1].strip()[:60]}")
        print(f"  {'':24} -> {why}")
print(f"  {total} lines not reached")
EOF

# --- Summary ------------------------------------------------------------------
echo
echo "=== summary ==="
printf '%s\n' "${summary[@]}"
echo "wall time: $((SECONDS - started)) s with $jobs build jobs"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all reliability checks passed"
