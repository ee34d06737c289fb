# SPDX-License-Identifier: Apache-2.0
# Sourced by scripts/test.sh: what a stage does before its configure preset
# (prepare_PRESET) and the figures it reports from its own output
# (figures_PRESET JUNIT CONFIGURE_PRESET). A figure that is a check (a
# sanitizer report, say) also counts a failure.

# Test output lines: scripts/ctest-counts.py JUNIT REGEX.
lines_of() { scripts/ctest-counts.py "$1" "$2"; }
count_of() { lines_of "$1" "$2" | wc -l; }
sanitizer_report='ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: UndefinedBehaviorSanitizer'
no_reports() {  # no_reports KIND COUNT
  note "    $1 reports: $2"
  [[ $2 -eq 0 ]] || fail
}

# A tree configured with another toolchain than the preset's device one
# (clang, lld, Thumb-2) is configured afresh.
prepare_armhf() {
  scripts/install-deps.sh armhf && scripts/armhf-sysroot.sh build/armhf-sysroot || return 1
  if [[ -f build/armhf/CMakeCache.txt ]] &&
     ! grep -qs '/toolchain-armhf-clang\.cmake")$' build/armhf/CMakeFiles/*/CMakeSystem.cmake; then
    rm -rf build/armhf/CMakeCache.txt build/armhf/CMakeFiles
  fi
}

figures_asan() {
  local sweeps
  sweeps=$(lines_of "$1" '^\[ sweep ')
  sed 's/^\[ sweep *\] /    /' <<<"$sweeps"
  note "    $(grep -c . <<<"$sweeps") operations swept, $(awk '{ n += $5 } END { print n + 0 }' \
    <<<"$sweeps") allocation failure points, $(grep -c 'every one reached' <<<"$sweeps") operations reached every point"
}

figures_residue() {
  lines_of "$1" '^\[ residue ' | sed 's/^\[ residue *\] /    /'
  note "    $(count_of "$1" '^\[ residue .* clean after success') scenarios clean after success and their allocation failure paths"
}

figures_tsan() { no_reports ThreadSanitizer "$(count_of "$1" 'WARNING: ThreadSanitizer')"; }

# The allocation-failure sweep runs in the ASan+UBSan suite.
figures_asan-ubsan() {
  figures_asan "$1"
  no_reports sanitizer "$(count_of "$1" "$sanitizer_report")"
}

figures_fuzz() {
  local runs
  runs=$(lines_of "$1" '^[a-z_]+_fuzzer: [0-9]+ executions' | sort)
  sed 's/^/    /' <<<"$runs"
  note "    $(grep -c . <<<"$runs") fuzz targets, $(awk '{ n += $2 } END { print n + 0 }' <<<"$runs") executions in all"
  no_reports sanitizer "$(count_of "$1" "$sanitizer_report")"
}

prepare_coverage() { [[ ! -d build/coverage ]] || find build/coverage -name '*.gcda' -delete; }

# Coverage of src/ (gcovr), and every line the suite does not reach. Lines
# it cannot reach are marked GCOVR_EXCL_* in src/, each with its reason.
figures_coverage() {
  local out=$logs/coverage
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
  local logs_=(build/$2/Testing/Temporary/MemoryChecker.*.log)
  [[ -e ${logs_[0]} ]] || { note "    memcheck: no logs"; fail; return 0; }
  note "    memcheck: $(cat "${logs_[@]}" | awk '
      /ERROR SUMMARY:/ { e += $4 }
      /(definitely|indirectly) lost:/ { gsub(",", "", $4); b += $4 }
      END { print e + 0 " errors, " b + 0 " bytes definitely or indirectly lost" }') in ${#logs_[@]} test runs"
}
