# shellcheck shell=bash
# SPDX-License-Identifier: Apache-2.0
# Sourced by scripts/stage.sh: what a stage does before its configure preset
# (prepare_NAME) and the figures it reports from its own output
# (figures_NAME: JUNIT CONFIGURE_PRESET for a preset stage, LOG for a
# check), NAME being the stage's name in scripts/stages/CMakeLists.txt.
# Each runs in a shell of its own with errexit: a command that fails fails
# the stage. note TEXT prints a figure and puts it in the summary; detail
# lines (one per operation, scenario, target) go to $ZUL_STAGE_FIGURES
# (build/logs/NAME.figures.txt). A figure that is a check (a sanitizer
# report, say) also counts a failure (fail).

# build/logs, from scripts/stage.sh.
logs=${logs:?}
# Test output lines: scripts/ctest-counts.py JUNIT REGEX.
lines_of() { scripts/ctest-counts.py "$1" "$2"; }
count_of() { lines_of "$1" "$2" | wc -l; }
detail() { cat >>"$ZUL_STAGE_FIGURES"; }
sanitizer_report='ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: UndefinedBehaviorSanitizer'
no_reports() {  # no_reports KIND COUNT
  note "    $1 reports: $2"
  [[ $2 -eq 0 ]] || fail
}

# A tree configured with another toolchain than the preset's device one
# (clang, lld, Thumb-2) is configured afresh.
prepare_armhf() {
  scripts/install-deps.sh armhf
  scripts/armhf-sysroot.sh build/armhf-sysroot
  if [[ -f build/armhf/CMakeCache.txt ]] &&
     ! grep -qs '/toolchain-armhf-clang\.cmake")$' build/armhf/CMakeFiles/*/CMakeSystem.cmake; then
    rm -rf build/armhf/CMakeCache.txt build/armhf/CMakeFiles
  fi
}

# The allocation-failure sweep runs in the ASan+UBSan suite (and in the
# asan preset's long run).
sweep_figures() {
  local sweeps
  sweeps=$(lines_of "$1" '^\[ sweep ')
  lines_of "$1" '^\[ sweep ' | sed 's/^\[ sweep *\] /    /' | detail
  note "    $(grep -c . <<<"$sweeps") operations swept, $(awk '{ n += $5 } END { print n + 0 }' \
    <<<"$sweeps") allocation failure points, $(grep -c 'every one reached' <<<"$sweeps") operations reached every point"
}

figures_asan-ubsan() {
  sweep_figures "$1"
  no_reports sanitizer "$(count_of "$1" "$sanitizer_report")"
}

figures_residue() {
  lines_of "$1" '^\[ residue ' | sed 's/^\[ residue *\] /    /' | detail
  note "    $(count_of "$1" '^\[ residue .* clean after success') scenarios clean after success and their allocation failure paths"
}

figures_tsan() { no_reports ThreadSanitizer "$(count_of "$1" 'WARNING: ThreadSanitizer')"; }

figures_fuzz() {
  local runs
  runs=$(lines_of "$1" '^[a-z_]+_fuzzer: [0-9]+ executions' | sort)
  lines_of "$1" '^[a-z_]+_fuzzer: [0-9]+ executions' | sort | sed 's/^/    /' | detail
  note "    $(grep -c . <<<"$runs") fuzz targets, $(awk '{ n += $2 } END { print n + 0 }' <<<"$runs") executions in all"
  no_reports sanitizer "$(count_of "$1" "$sanitizer_report")"
}

prepare_coverage() { [[ ! -d build/coverage ]] || find build/coverage -name '*.gcda' -delete; }

# Coverage of src/ (gcovr), and every line the suite does not reach, shown
# as well. Lines it cannot reach are marked GCOVR_EXCL_* in src/, each with
# its reason.
figures_coverage() {
  local out=$logs/coverage   # logs: build/logs (scripts/stage.sh)
  gcovr -r . --object-directory "build/$2" -f src/ >"$out.lines.txt"
  gcovr -r . --object-directory "build/$2" -f src/ -b >"$out.branches.txt"
  note "    coverage of src/: lines $(awk '/^TOTAL/ { print $4 " (" $3 " of " $2 ")" }' "$out.lines.txt"), branches $(awk '/^TOTAL/ { print $4 " (" $3 " of " $2 ")" }' "$out.branches.txt")"
  awk '/^src\// && NF == 5 { print $1, $5 }' "$out.lines.txt" | while read -r file missing; do
    tr , '\n' <<<"$missing" | while IFS=- read -r a b; do
      for ((i = a; i <= ${b:-$a}; i++)); do
        printf '    not reached: %s:%s  %s\n' "$file" "$i" "$(sed -n "${i}s/^ *//p" "$file" | cut -c1-60)"
      done
    done
  done >"$out.missing.txt"
  cat "$out.missing.txt"
  note "    $(wc -l <"$out.missing.txt") lines of src/ not reached, $(grep -rc 'GCOVR_EXCL' src/ | awk -F: '{ n += $2 } END { print n + 0 }') exclusion markers (defensive code, reason beside each)"
}

prepare_valgrind() { rm -f build/openssl/Testing/Temporary/MemoryChecker.*.log; }

# Each test's memcheck log (ctest -T memcheck): errors and bytes lost.
figures_valgrind() {
  local logs_=("build/$2"/Testing/Temporary/MemoryChecker.*.log)
  [[ -e ${logs_[0]} ]] || { note "    memcheck: no logs"; fail; return 0; }
  note "    memcheck: $(cat "${logs_[@]}" | awk '
      /ERROR SUMMARY:/ { e += $4 }
      /(definitely|indirectly) lost:/ { gsub(",", "", $4); b += $4 }
      END { print e + 0 " errors, " b + 0 " bytes definitely or indirectly lost" }') in ${#logs_[@]} test runs"
}

# The checks' last words: what they checked.
figures_tools() { note "    $(tail -n 1 "$1")"; }
figures_shellcheck() { note "    $(tail -n 1 "$1")"; }
figures_records() { note "    $(tail -n 1 "$1")"; }
figures_clang-format() { note "    $(grep -v '^kernel/' "$1" | tail -n 1)"; }
figures_clang-tidy() { note "    $(tail -n 1 "$1")"; }
figures_constant-time() {
  sed -n '/^=== summary ===$/,$ { /^===/d; p }' "$1" | while IFS= read -r line; do note "    $line"; done
}
figures_vm-armmp() { note "    $(grep -E '^vm-test ' "$1" | tail -n 1)"; }
figures_vm-arm64() { figures_vm-armmp "$@"; }
