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

# cpu_seconds VAR: sets VAR to the processor seconds of this shell's ended
# children. Called in this shell, not in $(...): a subshell has no children.
cpu_seconds() {
  times >"$logs/.times"
  printf -v "$1" '%s' "$(awk 'NR == 2 { split($1, u, "m"); split($2, s, "m")
    printf "%.0f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$logs/.times")"
}
# took CPU SECONDS [MORE]: prints "(N s; C cores busy[MORE])" for the time
# since the point where cpu_seconds gave CPU and the clock read SECONDS.
took() {
  local now
  cpu_seconds now
  awk -v w=$((SECONDS - $2)) -v c=$((now - $1)) -v more="${3:-}" \
    'BEGIN { printf "    (%d s; %.1f cores busy%s)\n", w, (w > 0 ? c / w : 0), more }'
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
  local label=$1 preset=$2 configure=$2 started=$SECONDS cpu built
  shift 2
  cpu_seconds cpu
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
  built=$((SECONDS - started))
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
  took "$cpu" "$started" "; $built s of it to build"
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
  local started=$SECONDS cpu
  cpu_seconds cpu
  echo "=== $label ==="
  if quietly "$log" "$@"; then
    pass; note "$label: passed"
  else
    fail; note "$label: FAILED (log: $log)"
  fi
  took "$cpu" "$started"
}

finish() {
  echo
  echo "=== summary ==="
  printf '%s\n' "${summary[@]}"
  echo "time: $((SECONDS / 60)) min $((SECONDS % 60)) s, $ZUL_JOBS jobs"
  echo "suite: $passed passed, $failed failed"
  [[ $failed -eq 0 ]]
}
