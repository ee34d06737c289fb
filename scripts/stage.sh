# SPDX-License-Identifier: Apache-2.0
# Sourced by scripts/test.sh: runs stages declared in CMakePresets.json and
# keeps the summary. Each stage's output goes to build/logs/PRESET.*.log and
# is shown only when it fails; pass/fail comes from exit codes and ctest's
# JUnit report (scripts/ctest-counts.py), never from ctest's text.
#
#   stage LABEL PRESET [CONFIGURE_PRESET] [-- CTEST_ARGS...]
#       configure (CONFIGURE_PRESET, default PRESET), build and test presets
#       PRESET; then prepare_PRESET runs before and figures_PRESET JUNIT
#       after, when defined (scripts/stage-figures.sh).
#   workflow_stages          every workflow preset of CMakePresets.json, in
#                            its order, as a stage labelled with its
#                            displayName (those marked
#                            "vendor": {"zul": {"stage": false}} are not)
#   check LABEL COMMAND...   a step outside the presets, passed or FAILED;
#                            its log is then $last_log.
#   finish                   prints the summary, the time since the script
#                            started and the job count; fails if anything
#                            failed.

ZUL_JOBS=${ZUL_JOBS:-$(nproc)}   # nproc: the cores this process may use
export ZUL_JOBS
logs=$PWD/build/logs
mkdir -p "$logs"
summary=()
passed=0
failed=0
checks=0

note() { summary+=("$*"); }
pass() { passed=$((passed + ${1:-1})); }
fail() { failed=$((failed + ${1:-1})); }

# logged LOG COMMAND...: runs COMMAND with its output in LOG and returns its
# status. While it runs, a line a minute says it is still at work and what it
# last wrote.
logged() {
  local log=$1 rc=0 pid waited=0
  shift
  "$@" >"$log" 2>&1 &
  pid=$!
  while ! wait_for "$pid" 60; do
    waited=$((waited + 60))
    echo "    ... ${waited} s: $(tail -n 1 "$log" | cut -c1-100)"
  done
  wait "$pid" || rc=$?
  return "$rc"
}

# quietly LOG COMMAND...: logged, and the log's tail shown on failure.
quietly() {
  local log=$1
  shift
  logged "$log" "$@" && return 0
  tail -n 60 "$log"
  echo "(full log: $log)"
  return 1
}

# wait_for PID SECONDS: true once PID has ended, false after SECONDS.
wait_for() {
  local i
  for ((i = 0; i < $2; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 1
  done
  ! kill -0 "$1" 2>/dev/null
}

stage() {
  local label=$1 preset=$2 configure=$2 started=$SECONDS
  shift 2
  if [[ $# -gt 0 && $1 != -- ]]; then configure=$1; shift; fi
  [[ ${1:-} == -- ]] && shift
  local log=$logs/$preset junit=$logs/$preset.junit.xml
  echo "=== $label ==="
  rm -f "$junit"
  if declare -F "prepare_$preset" >/dev/null &&
     ! quietly "$log.prepare.log" "prepare_$preset"; then
    fail; note "$label: FAILED before configuring (log: $log.prepare.log)"; return 0
  fi
  if ! quietly "$log.configure.log" cmake --preset "$configure" ||
     ! quietly "$log.build.log" cmake --build --preset "$preset" -j "$ZUL_JOBS"; then
    fail; note "$label: build FAILED (logs: $log.*.log)"; return 0
  fi
  local rc=0 p f s
  # --test-dir as well: ctest -T (memcheck) looks for its build tree there.
  logged "$log.ctest.log" ctest --preset "$preset" --test-dir "build/$configure" -j "$ZUL_JOBS" \
    --output-junit "$junit" "$@" || rc=$?
  if [[ -s $junit ]] && read -r p f s < <(scripts/ctest-counts.py "$junit"); then
    local why=""
    if [[ $rc -ne 0 && $f -eq 0 ]]; then f=1; why=" (ctest exited with $rc)"; fi
    [[ $f -eq 0 ]] || tail -n 80 "$log.ctest.log"
    pass "$p"; fail "$f"
    note "$label: $p passed, $f failed, $s skipped$why"
  elif [[ " $* " == *" -T "* ]]; then
    # Dashboard mode (-T memcheck) writes no JUnit report: its exit code decides.
    local n
    n=$(ctest --preset "$preset" --test-dir "build/$configure" --show-only=json-v1 |
        python3 -c 'import json, sys; print(len(json.load(sys.stdin)["tests"]))')
    if [[ $rc -eq 0 ]]; then pass "$n"; note "$label: $n passed, 0 failed (ctest exit 0)"
    else tail -n 80 "$log.ctest.log"; fail; note "$label: FAILED (ctest exited with $rc)"; fi
  else
    tail -n 40 "$log.ctest.log"
    fail; note "$label: ctest did not run (log: $log.ctest.log)"
  fi
  if declare -F "figures_$preset" >/dev/null; then "figures_$preset" "$junit" "$configure"; fi
  echo "    ($((SECONDS - started)) s)"
}

workflow_stages() {
  local preset configure label
  # The list comes on descriptor 3: a stage's commands keep stdin.
  while IFS=$'\t' read -r -u 3 preset configure label; do
    stage "$label" "$preset" "$configure"
  done 3< <(python3 - <<'PY'
import json, sys
for w in json.load(open("CMakePresets.json"))["workflowPresets"]:
    if not w.get("vendor", {}).get("zul", {}).get("stage", True):
        continue
    steps = {s["type"]: s["name"] for s in w["steps"]}
    # stage() takes the build and test presets by the workflow's name.
    if steps["build"] != w["name"] or steps["test"] != w["name"]:
        sys.exit("workflow %s: build and test presets must be named %s" % (w["name"], w["name"]))
    print("%s\t%s\t%s" % (w["name"], steps["configure"], w["displayName"]))
PY
  )
}

check() {
  local label=$1 log
  shift
  log=$logs/check-$((++checks)).log
  last_log=$log
  local started=$SECONDS
  echo "=== $label ==="
  if quietly "$log" "$@"; then
    pass; note "$label: passed"
  else
    fail; note "$label: FAILED (log: $log)"
  fi
  echo "    ($((SECONDS - started)) s)"
}

finish() {
  echo
  echo "=== summary ==="
  printf '%s\n' "${summary[@]}"
  echo "time: $((SECONDS / 60)) min $((SECONDS % 60)) s, $ZUL_JOBS jobs"
  echo "suite: $passed passed, $failed failed"
  [[ $failed -eq 0 ]]
}
