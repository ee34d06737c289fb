#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Constant-time stage: builds the constant-time probe
# (tests/constant_time_probe.cc, -DZUL_CONSTANT_TIME_VALIDATION=ON) against
# OpenSSL 3 and against BoringSSL and runs it under valgrind memcheck. The
# probe marks each exported operation's secret inputs undefined right before
# the call, so memcheck reports every conditional jump and every memory
# address computed from a secret. A report is sorted by its innermost frame
# outside the C and C++ runtimes, liblog and valgrind's own:
#   - in src/ (the library's own code) or in the probe: the stage fails;
#   - in libcrypto: listed with the libcrypto function the library called,
#     not failed (docs/security.md, "Timing", says what each reveals).
# The stage also fails when a probe case fails or memcheck's log cannot be
# read completely.
#
# Usage: scripts/constant-time.sh
#   build/constant-time-openssl, build/constant-time-boringssl: the two
#   builds (presets of the same names), their memcheck logs (memcheck.log)
#   and the sorted reports (reports.tsv).
# Environment:
#   ZUL_JOBS  parallel build jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
[[ $# -eq 0 ]] || { echo "usage: $0" >&2; exit 2; }
jobs=${ZUL_JOBS:-$(nproc)}
mkdir -p build

scripts/install-deps.sh test

failures=0
passed=0
summary=()
t_build=0
t_run=0
now() { date +%s; }

# Reads a memcheck log of the probe on stdin and prints one line per error
# context: WHERE, CASE, ENTRY, CALLER, MESSAGE, tab-separated. WHERE is
# "library" (src/), "probe" (tests/ or testing/), "libcrypto" or "other";
# ENTRY is the frame the report is charged to (for libcrypto, the outermost
# libcrypto function: the one our code or the test called), CALLER the first
# frame of ours outside libcrypto; CASE the probe case that first reached it.
sort_reports() {
  awk '
    function loc(frame) {
      if (match(frame, /\([^()]*\)$/)) return substr(frame, RSTART + 1, RLENGTH - 2)
      return ""
    }
    function fn(frame,   f) {
      f = frame
      sub(/^0x[0-9A-Fa-f]+: /, "", f)
      sub(/ \([^()]*\)$/, "", f)
      gsub(/\(anonymous namespace\)::/, "", f)
      sub(/\(.*$/, "", f)
      return f
    }
    function ours(l) { return l ~ /^(src|tests|testing)\// }
    function runtime(l) {
      if (l ~ /^in /) return l ~ /(libc\.so|ld-linux|vgpreload|liblog|libstdc\+\+|libgcc)/
      return !ours(l)
    }
    function emit(   i, l, where, entry, caller) {
      where = "other"; entry = "?"; caller = "-"
      for (i = 1; i <= n; i++) {
        l = loc(frames[i])
        if (l ~ /^in / && l ~ /libcrypto/) {
          where = "libcrypto"
          while (i < n && loc(frames[i + 1]) ~ /libcrypto/) i++
          entry = fn(frames[i])
          if (entry == "???") entry = "(a libcrypto function without a symbol)"
          for (i = i + 1; i <= n; i++) {
            l = loc(frames[i])
            if (ours(l)) { caller = fn(frames[i]) " (" l ")"; break }
          }
          break
        }
        if (runtime(l)) continue
        where = l ~ /^src\// ? "library" : "probe"
        entry = fn(frames[i]) " (" l ")"
        break
      }
      printf "%s\t%s\t%s\t%s\t%s\n", where, probe_case, entry, caller, message
    }
    /\*\*[0-9]+\*\* zul-ct-probe: / {
      probe_case = $0; sub(/.*zul-ct-probe: /, "", probe_case); next
    }
    in_error && /^==[0-9]+==    (at|by) 0x/ {
      f = $0; sub(/^==[0-9]+==    (at|by) /, "", f); frames[++n] = f; next
    }
    in_error { emit(); in_error = 0 }
    /^==[0-9]+== [A-Z]/ {
      m = $0; sub(/^==[0-9]+== /, "", m)
      if (m ~ /^(Conditional jump or move depends on uninitialised|Use of uninitialised value|Syscall param .*uninitialised|Invalid (read|write|free)|Source and destination overlap|Mismatched)/) {
        in_error = 1; n = 0; message = m
      }
    }
    END { if (in_error) emit() }
  '
}

for backend in OpenSSL BoringSSL; do
  echo "=== $backend: build ==="
  preset=constant-time-${backend,,}
  dir=$src/build/$preset
  t0=$(now)
  cmake --preset "$preset" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; exit 1; }
  cmake --build --preset "$preset" -j"$jobs" >"$dir.build.log" 2>&1 ||
    { tail -n 40 "$dir.build.log"; exit 1; }
  t_build=$((t_build + $(now) - t0))

  echo "=== $backend: probe under valgrind memcheck ==="
  t0=$(now)
  set +e
  valgrind --tool=memcheck --error-limit=no --num-callers=40 \
    --fullpath-after="$src/" --log-file="$dir/memcheck.log" \
    "$dir/tests/zul_constant_time_probe" >"$dir/probe.log" 2>&1
  rc=$?
  set -e
  t_run=$((t_run + $(now) - t0))
  sort_reports <"$dir/memcheck.log" >"$dir/reports.tsv"

  cases=$( (grep -cE '^\[       OK \] ' "$dir/probe.log" || true) )
  contexts=$( (grep -E '== ERROR SUMMARY: ' "$dir/memcheck.log" || true) | tail -n 1 |
             sed -E 's/.* from ([0-9]+) contexts.*/\1/')
  read_back=$(wc -l <"$dir/reports.tsv")
  ours=$(awk -F'\t' '$1 != "libcrypto"' "$dir/reports.tsv" | wc -l)
  inside=$(awk -F'\t' '$1 == "libcrypto"' "$dir/reports.tsv" | wc -l)

  # Reports inside libcrypto, by the libcrypto function our code called.
  echo "reports inside libcrypto ($backend), by the function called:"
  awk -F'\t' '$1 == "libcrypto" {
      key = $3 " <- " $4
      if (!(key in seen)) { seen[key] = 1; order[++keys] = key; first[key] = $2 }
      if ($5 ~ /^Conditional/) jumps[key]++; else addresses[key]++
    }
    END {
      for (i = 1; i <= keys; i++) {
        k = order[i]
        printf "  %s: %d jumps, %d addresses [first in %s]\n", k, jumps[k] + 0,
               addresses[k] + 0, first[k]
      }
    }' "$dir/reports.tsv"
  if [[ $ours -gt 0 ]]; then
    echo "reports in the library's own code or the probe ($backend):"
    awk -F'\t' '$1 != "libcrypto" { printf "  %s: %s, %s [%s]\n", $1, $3, $5, $2 }' \
      "$dir/reports.tsv"
  fi

  label="$backend: $cases probe cases under memcheck"
  if [[ $rc -ne 0 || $cases -eq 0 ]]; then
    tail -n 30 "$dir/probe.log"
    failures=$((failures + 1))
    summary+=("FAILED: $label, probe exit $rc (log: $dir/probe.log)")
  elif [[ -z $contexts || $contexts -ne $read_back ]]; then
    failures=$((failures + 1))
    summary+=("FAILED: $label, read $read_back of ${contexts:-?} report contexts (log: $dir/memcheck.log)")
  elif [[ $ours -ne 0 ]]; then
    failures=$((failures + 1))
    summary+=("FAILED: $label, $ours reports in the library's own code or the probe (log: $dir/memcheck.log)")
  else
    passed=$((passed + 1))
    summary+=("passed: $label, 0 reports in the library's own code, $inside inside libcrypto (listed)")
  fi
done

echo
echo "=== summary ==="
printf '%s\n' "${summary[@]}"
echo "time: builds ${t_build}s, memcheck ${t_run}s"
echo "constant time: $passed passed, $failures failed"
[[ $failures -eq 0 ]]
