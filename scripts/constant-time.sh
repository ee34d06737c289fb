#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Constant-time stage: runs the constant-time probe
# (tests/constant_time_probe.cc) under valgrind memcheck in six builds of
# the library: GCC and clang, each against OpenSSL 3 and against BoringSSL
# at -O2 (RelWithDebInfo, as shipped), and GCC and clang against BoringSSL
# at -O0. The probe marks each exported operation's secret inputs undefined
# right before the call, so memcheck reports every conditional jump and
# every memory address computed from a secret.
#
# The probe links the library's validation variant
# (-DZUL_CONSTANT_TIME_VALIDATION=ON), in which zul::ct::declassify marks
# the values it releases defined. That variant is the shipped library with
# one object swapped, declassify's own unit; the stage still compares the
# two libraries of each -O2 build, function by function
# (scripts/same-code.sh), and any difference outside declassify's body
# fails. The -O0 builds check
# the source as written: there every branch in the source is a branch in
# the machine code, so a helper written with a condition fails even where
# the optimiser happens to turn it into arithmetic. The probes run side by
# side, one per job.
#
# A report is sorted by its innermost frame outside the C and C++ runtimes,
# liblog and valgrind's own:
#   - in src/ (the library's own code) or in the probe: the stage fails;
#   - in libcrypto: listed with the libcrypto function the library called,
#     not failed (docs/security.md, "Timing", says what each reveals);
#   - in the emulated key driver (testing/emulator/, which does the
#     kernel's work in the tests): listed, not failed.
# The stage also fails when a probe case fails or memcheck's log cannot be
# read completely.
#
# Usage: scripts/constant-time.sh [--judge LABEL DIR RC]
#   --judge: only sorts and judges a probe run made elsewhere
#   (DIR/memcheck.log and DIR/probe.log, the probe's exit code RC;
#   scripts/vm-constant-time.sh runs the probe in a virtual machine).
#   Otherwise builds and runs the six builds: the GCC -O2 ones in the host
#   suite's trees build/o2 (OpenSSL) and build/boringssl, the clang ones in
#   build/constant-time-{openssl,boringssl}-clang, the -O0 ones in
#   build/constant-time-boringssl[-clang]-O0; in each, the probe's memcheck
#   log (memcheck.log) and the sorted reports (reports.tsv).
# Environment:
#   ZUL_JOBS  parallel build jobs and probe runs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
usage="usage: $0 [--judge LABEL DIR RC]"
[[ $# -eq 0 || ($# -eq 4 && $1 == --judge) ]] || { echo "$usage" >&2; exit 2; }
jobs=${ZUL_JOBS:-$(nproc)}
mkdir -p build

failures=0
passed=0
summary=()
t_build=0
t_run=0
now() { date +%s; }

# Reads a memcheck log of the probe on stdin and prints one line per error
# context: WHERE, CASE, ENTRY, CALLER, MESSAGE, tab-separated. WHERE is
# "library" (src/), "driver" (the emulated key driver, testing/emulator/),
# "probe" (the rest of tests/ and testing/), "libcrypto" or "other";
# ENTRY is the frame the report is charged to (for libcrypto, the outermost
# libcrypto function: the one our code or the test called), CALLER the first
# frame of ours outside libcrypto; CASE the probe case that first reached it.
sort_reports() {
  awk -v root="$src/" '
    function loc(frame,   l) {
      if (!match(frame, /\([^()]*\)$/)) return ""
      l = substr(frame, RSTART + 1, RLENGTH - 2)
      # clang debug information keeps the checkout path: --fullpath-after
      # shortens only the GCC one.
      if (index(l, root) == 1) l = substr(l, length(root) + 1)
      return l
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
    # A libcrypto without debug information shows as its object ("in
    # .../libcrypto.so"); the staged API 28 one, built here, by its sources.
    function in_libcrypto(l) {
      return (l ~ /^in / && l ~ /libcrypto/) || l ~ /(^|\/)api28-boringssl\//
    }
    function runtime(l) {
      if (l ~ /^in /) return l ~ /(libc\.so|ld-linux|vgpreload|liblog|libstdc\+\+|libgcc)/
      return !ours(l)
    }
    function emit(   i, l, where, entry, caller) {
      where = "other"; entry = "?"; caller = "-"
      for (i = 1; i <= n; i++) {
        l = loc(frames[i])
        if (in_libcrypto(l)) {
          where = "libcrypto"
          while (i < n && in_libcrypto(loc(frames[i + 1]))) i++
          entry = fn(frames[i])
          if (entry == "???") entry = "(a libcrypto function without a symbol)"
          for (i = i + 1; i <= n; i++) {
            l = loc(frames[i])
            if (ours(l)) { caller = fn(frames[i]) " (" l ")"; break }
          }
          break
        }
        if (runtime(l)) continue
        where = l ~ /^src\// ? "library" : l ~ /^testing\/emulator\// ? "driver" : "probe"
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

# build LABEL PRESET: configures PRESET (in build/PRESET; every preset here
# sets ZUL_CONSTANT_TIME_VALIDATION, the validation variant), builds the
# library, its validation variant and the probe, and compares the two
# libraries' machine code unless it is an -O0 build. Queues the tree for
# the probe runs.
build() {
  local label=$1 preset=$2 dir=$src/build/$2 t0 code
  echo "=== $label: build ==="
  t0=$(now)
  cmake --preset "$preset" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j"$jobs" --target zul_constant_time_probe zul_crypto zul_crypto_validation \
    >"$dir.build.log" 2>&1 || { tail -n 40 "$dir.build.log"; exit 1; }
  t_build=$((t_build + $(now) - t0))
  # An -O0 build is not what ships: its validation unit keeps valgrind.h's
  # unused helpers, and nothing is compared.
  if [[ $preset != *-O0 ]]; then
    echo "=== $label: machine code against the shipped library ==="
    if ! code=$(scripts/same-code.sh "$dir/libzul_crypto.so" "$dir/libzul_crypto_validation.so"); then
      echo "$code"
      failures=$((failures + 1))
      summary+=("FAILED: $label: the validation build's code differs from the shipped build's")
      return 0
    fi
    echo "$code"
    label+=", code as shipped (${code%%,*})"
  fi
  labels+=("$label")
  dirs+=("$dir")
}

# probe_all: runs the probe of every queued tree under memcheck, as many at
# once as there are jobs, then judges them in order.
probe_all() {
  local i t0 running=0 pids=()
  echo "=== the probes under valgrind memcheck (${#dirs[@]} builds) ==="
  t0=$(now)
  for i in "${!dirs[@]}"; do
    if [[ $running -ge $jobs ]]; then wait -n || true; running=$((running - 1)); fi
    (valgrind --tool=memcheck --error-limit=no --num-callers=40 \
       --fullpath-after="$src/" --log-file="${dirs[$i]}/memcheck.log" \
       "${dirs[$i]}/tests/zul_constant_time_probe" >"${dirs[$i]}/probe.log" 2>&1
     echo $? >"${dirs[$i]}/probe.rc") &
    pids+=("$!")
    running=$((running + 1))
  done
  wait "${pids[@]}" || true
  t_run=$((t_run + $(now) - t0))
  for i in "${!dirs[@]}"; do
    judge "${labels[$i]}" "${dirs[$i]}" "$(cat "${dirs[$i]}/probe.rc" 2>/dev/null || echo 125)"
  done
}

# judge LABEL DIR RC: sorts the reports of a probe run (DIR/memcheck.log,
# DIR/probe.log, the probe's exit code RC), lists them and counts the run
# passed or failed.
judge() {
  local label=$1 dir=$2 rc=$3 cases contexts read_back ours inside
  sort_reports <"$dir/memcheck.log" >"$dir/reports.tsv"
  cases=$( (grep -cE '^\[       OK \] ' "$dir/probe.log" || true) )
  contexts=$( (grep -E '== ERROR SUMMARY: ' "$dir/memcheck.log" || true) | tail -n 1 |
             sed -E 's/.* from ([0-9]+) contexts.*/\1/')
  read_back=$(wc -l <"$dir/reports.tsv")
  ours=$(awk -F'\t' '$1 != "libcrypto" && $1 != "driver"' "$dir/reports.tsv" | wc -l)
  inside=$(awk -F'\t' '$1 == "libcrypto" || $1 == "driver"' "$dir/reports.tsv" | wc -l)

  # Reports inside libcrypto, by the libcrypto function our code called,
  # and in the emulated driver.
  echo "reports inside libcrypto or the emulated driver ($label), by the function called:"
  awk -F'\t' '$1 == "libcrypto" || $1 == "driver" {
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
    echo "reports in the library's own code or the probe ($label):"
    awk -F'\t' '$1 != "libcrypto" && $1 != "driver" { printf "  %s: %s, %s [%s]\n", $1, $3, $5, $2 }' \
      "$dir/reports.tsv"
  fi

  label="$label: $cases probe cases under memcheck"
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
    summary+=("passed: $label, 0 reports in the library's own code, $inside inside libcrypto or the emulated driver (listed)")
  fi
}

finish() {
  echo
  echo "=== summary ==="
  printf '%s\n' "${summary[@]}"
  [[ $# -eq 0 ]] || echo "$1"
  echo "constant time: $passed passed, $failures failed"
  [[ $failures -eq 0 ]]
}

if [[ $# -eq 4 ]]; then
  judge "$2" "$3" "$4"
  finish
  exit
fi

scripts/install-deps.sh test
labels=()
dirs=()
# The GCC -O2 builds are the host suite's own trees (presets o2 and
# boringssl, which build the validation variant beside the library).
build "GCC, OpenSSL" o2
build "GCC, BoringSSL" boringssl
# The libcrypto of API 28 devices, where scripts/api28-boringssl.sh staged it.
if [[ -e build/api28-boringssl/host/lib/libcrypto.so ]]; then
  build "GCC, BoringSSL as API 28 ships it" api28
else
  summary+=("skipped: GCC, BoringSSL as API 28 ships it (not staged: scripts/api28-boringssl.sh)")
fi
build "clang, OpenSSL" constant-time-openssl-clang
build "clang, BoringSSL" constant-time-boringssl-clang
build "GCC, BoringSSL, -O0" constant-time-boringssl-O0
build "clang, BoringSSL, -O0" constant-time-boringssl-clang-O0
probe_all
finish "time: builds ${t_build}s, memcheck ${t_run}s"
