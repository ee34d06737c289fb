#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one stage of the suite: what each ctest entry of scripts/stages/
# CMakeLists.txt calls (scripts/test.sh runs them all). Its commands' output
# goes to build/logs/NAME.*.log and is shown (the tail) only when it fails;
# pass/fail comes from exit codes and ctest's JUnit report
# (scripts/ctest-counts.py), never from ctest's text.
#
# Usage: scripts/stage.sh NAME LABEL preset CONFIGURE PRESET [CTEST_ARGS...]
#            configure preset CONFIGURE, then the build and test presets
#            PRESET, with CTEST_ARGS
#        scripts/stage.sh NAME LABEL check COMMAND...
#            one command, passed or FAILED
# prepare_NAME runs before, and figures_NAME after, when
# scripts/stage-figures.sh defines them. While the stage runs it prints a
# line at least once a minute (what it is doing and what its log last
# said); then its figures and one line with its result, its time and the
# cores it kept busy on average (its commands' processor time over its
# time). Its results, for the suite's summary, go to build/logs/NAME.result
# (lines "pass N", "fail N", "skip N", "note TEXT", "time S CORES"); it
# exits 1 when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -ge 4 && ($3 == preset || $3 == check) ]] ||
  { echo "usage: $0 NAME LABEL preset CONFIGURE PRESET [CTEST_ARGS...] | NAME LABEL check COMMAND..." >&2; exit 2; }
name=$1 label=$2 kind=$3
shift 3
ZUL_JOBS=${ZUL_JOBS:-$(nproc)}   # nproc: the cores this process may use
export ZUL_JOBS
logs=$PWD/build/logs
export logs
mkdir -p "$logs"
export ZUL_STAGE_RESULT=$logs/$name.result ZUL_STAGE_FIGURES=$logs/$name.figures.txt
: >"$ZUL_STAGE_RESULT"
: >"$ZUL_STAGE_FIGURES"
now=$logs/$name.now   # the step running and its log, for the heartbeat
started=$(date +%s)

# pass/fail/skip [N], note TEXT: results for the summary (note also shows
# TEXT). Exported: the figures run in a shell of their own.
pass() { echo "pass ${1:-1}" >>"$ZUL_STAGE_RESULT"; }
fail() { echo "fail ${1:-1}" >>"$ZUL_STAGE_RESULT"; }
skip() { echo "skip ${1:-1}" >>"$ZUL_STAGE_RESULT"; }
note() { echo "note $*" >>"$ZUL_STAGE_RESULT"; echo "$*"; }
export -f pass fail skip note

# A line every 50 s by the clock while the stage runs: the step, and the
# last line of its log with how long ago the log last grew.
heartbeat() {
  local step log t m
  while sleep 50 >/dev/null 2>&1; do   # holding no pipe ctest waits on
    IFS=$'\t' read -r step log <"$now" 2>/dev/null || continue
    t=$(date +%s)
    m=$(stat -c %Y "$log" 2>/dev/null || echo "$t")
    echo "    ... $((t - started)) s, $step (its log last written $((t - m)) s ago): $(tail -n 1 "$log" 2>/dev/null | tr -d '\r' | cut -c1-100)"
  done
}
heartbeat &
beat=$!
trap 'kill "$beat" 2>/dev/null || true; rm -f "$now"' EXIT

# logged STEP LOG COMMAND...: runs COMMAND with its output in LOG; on
# failure shows the log's tail.
logged() {
  local step=$1 log=$2
  shift 2
  printf '%s\t%s\n' "$step" "$log" >"$now"
  local rc=0
  "$@" >"$log" 2>&1 || rc=$?
  [[ $rc -ne 0 && $rc -ne ${skip_code:-0} ]] || return "$rc"
  tail -n 60 "$log"
  echo "(full log: $log)"
  return "$rc"
}

# hook KIND ARGS...: KIND_NAME of scripts/stage-figures.sh, when defined, in
# a shell of its own with errexit, so a failing command in it fails it (and
# the stage) without ending this script before its result line.
hook() {
  local fn=$1_$name
  declare -F "$fn" >/dev/null || return 0
  [[ $1 == prepare ]] || printf '%s\t%s\n' "$1" "$ZUL_STAGE_FIGURES" >"$now"
  shift
  bash -c 'set -euo pipefail; source scripts/stage-figures.sh; "$@"' "$fn" "$fn" "$@"
}
# shellcheck source=scripts/stage-figures.sh
source scripts/stage-figures.sh

echo "=== $label ==="
result=""
built=""
rm -f "$logs/$name.skipped"
# A stage named in ZUL_STAGE_NEEDS (zul_stage's NEEDS) that skipped itself
# skips this one too, for the same reason.
for need in ${ZUL_STAGE_NEEDS:-}; do
  if [[ -f $logs/$need.skipped ]]; then
    result="skipped ($need: $(cat "$logs/$need.skipped"))"
    cp "$logs/$need.skipped" "$logs/$name.skipped"
    kind=skipped
    break
  fi
done
if [[ $kind == skipped ]]; then
  :
elif [[ $kind == preset ]]; then
  configure=$1 preset=$2
  shift 2
  junit=$logs/$name.junit.xml
  rm -f "$junit"
  if ! logged prepare "$logs/$name.prepare.log" hook prepare; then
    fail; result="FAILED before configuring (log: $logs/$name.prepare.log)"
  elif ! logged configure "$logs/$name.configure.log" cmake --preset "$configure" ||
       ! logged build "$logs/$name.build.log" cmake --build --preset "$preset" -j "$ZUL_JOBS"; then
    fail; result="build FAILED (logs: $logs/$name.*.log)"
  else
    built="; $(($(date +%s) - started)) s of it to build"
    rc=0
    # --test-dir as well: ctest -T (memcheck) looks for its build tree there.
    printf '%s\t%s\n' test "$logs/$name.ctest.log" >"$now"
    ctest --preset "$preset" --test-dir "build/$configure" -j "$ZUL_JOBS" \
      --output-junit "$junit" "$@" >"$logs/$name.ctest.log" 2>&1 || rc=$?
    if [[ -s $junit ]] && read -r p f s < <(scripts/ctest-counts.py "$junit"); then
      why=""
      if [[ $rc -ne 0 && $f -eq 0 ]]; then f=1; why=" (ctest exited with $rc)"; fi
      [[ $f -eq 0 ]] || tail -n 80 "$logs/$name.ctest.log"
      pass "$p"; fail "$f"; skip "$s"
      result="$p passed, $f failed, $s skipped$why"
    elif [[ " $* " == *" -T "* ]]; then
      # Dashboard mode (-T memcheck) writes no JUnit report: its exit code decides.
      n=$(ctest --preset "$preset" --test-dir "build/$configure" --show-only=json-v1 |
          python3 -c 'import json, sys; print(len(json.load(sys.stdin)["tests"]))')
      if [[ $rc -eq 0 ]]; then pass "$n"; result="$n passed, 0 failed (ctest exit 0)"
      else tail -n 80 "$logs/$name.ctest.log"; fail; result="FAILED (ctest exited with $rc)"; fi
    else
      tail -n 40 "$logs/$name.ctest.log"
      fail; result="ctest did not run (log: $logs/$name.ctest.log)"
    fi
    hook figures "$junit" "$configure" || { fail; result+="; its figures FAILED (above)"; }
  fi
else
  log=$logs/$name.log
  # Exit code 3: the command could not check for want of something
  # optional, its last line says what ("skipped: WHY" or WHY).
  rc=0
  skip_code=3 logged run "$log" "$@" || rc=$?
  if [[ $rc -eq 0 ]]; then
    pass; result="passed"
  elif [[ $rc -eq 3 ]]; then
    tail -n 1 "$log" | sed 's/^.*skipped: //' >"$logs/$name.skipped"
    result="skipped ($(cat "$logs/$name.skipped"))"
  else
    fail; result="FAILED (log: $log)"
  fi
  [[ $rc -eq 3 ]] || hook figures "$log" || { fail; result+="; its figures FAILED (above)"; }
fi

# The stage's time and the processor time of its commands (the second line
# of `times`: this shell's children, user and system).
kill "$beat" 2>/dev/null || true
wait "$beat" 2>/dev/null || true
wall=$(($(date +%s) - started))
times >"$logs/$name.times"   # in this shell: a pipe would run it in a subshell
cores=$(awk -v w="$wall" 'NR == 2 { split($1, u, "m"); split($2, s, "m")
  c = u[1] * 60 + u[2] + s[1] * 60 + s[2]; printf "%.1f", (w > 0 ? c / w : 0) }' "$logs/$name.times")
rm -f "$logs/$name.times"
echo "time $wall $cores" >>"$ZUL_STAGE_RESULT"
echo "label $label: $result" >>"$ZUL_STAGE_RESULT"
echo "$label: $result ($wall s; $cores cores busy$built)"
! grep -qE '^fail [1-9]' "$ZUL_STAGE_RESULT"
