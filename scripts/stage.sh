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
#   workflow_stages [LANE]   every workflow preset of CMakePresets.json of
#                            the lane (default: those of none; a preset's
#                            lane is "vendor": {"zul": {"lane": LANE}}), in
#                            its order, as a stage labelled with its
#                            displayName (those marked
#                            "vendor": {"zul": {"stage": false}} are not)
#   check LABEL COMMAND...   a step outside the presets, passed or FAILED;
#                            its log is then $last_log.
#   aside COMMAND...         runs COMMAND (a function of the calls above)
#                            beside the stages that follow it
#   settle                   waits for the asides, showing their output
#   finish                   settles, prints the summary, the time since the
#                            script started and the job count; fails if
#                            anything failed.
# Every stage and check ends with its time and the cores it kept busy on
# average (the processor time of its commands over its time).

ZUL_JOBS=${ZUL_JOBS:-$(nproc)}   # nproc: the cores this process may use
export ZUL_JOBS
logs=$PWD/build/logs
mkdir -p "$logs"
summary=()
passed=0
failed=0
checks=0
check_tag=""   # an aside's checks log under names of their own
asides=()

note() { summary+=("$*"); }
pass() { passed=$((passed + ${1:-1})); }
fail() { failed=$((failed + ${1:-1})); }

# logged LOG COMMAND...: runs COMMAND with its output in LOG and returns its
# status; adds the processor time it took to $cpu_used. While it runs, a
# line a minute says it is still at work and what it last wrote.
cpu_used=0
logged() {
  local log=$1 rc=0 pid beat
  shift
  # times, in the command's own shell: the processor time of its children.
  ("$@" || rc=$?; times >"$log.times"; exit "$rc") >"$log" 2>&1 &
  pid=$!
  heartbeat "$pid" "$log" &
  beat=$!
  wait "$pid" || rc=$?
  kill "$beat" 2>/dev/null || true
  wait "$beat" 2>/dev/null || true
  cpu_used=$((cpu_used + $(awk 'NR == 2 { split($1, u, "m"); split($2, s, "m")
    printf "%.0f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$log.times" 2>/dev/null || echo 0)))
  rm -f "$log.times"
  return "$rc"
}

# heartbeat PID LOG: a line a minute while PID runs, with LOG's last line.
heartbeat() {
  local t
  for ((t = 1; ; t++)); do
    sleep 1
    kill -0 "$1" 2>/dev/null || return 0
    ((t % 60)) || echo "    ... ${t} s: $(tail -n 1 "$2" | cut -c1-100)"
  done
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

# took CPU SECONDS [MORE]: prints "(N s; C cores busy[MORE])" for the time
# since the clock read SECONDS and $cpu_used was CPU.
took() {
  awk -v w=$((SECONDS - $2)) -v c=$((cpu_used - $1)) -v more="${3:-}" \
    'BEGIN { printf "    (%d s; %.1f cores busy%s)\n", w, (w > 0 ? c / w : 0), more }'
}

stage() {
  local label=$1 preset=$2 configure=$2 started=$SECONDS cpu=$cpu_used built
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
  local preset configure label needs
  # The list comes on descriptor 3: a stage's commands keep stdin.
  while IFS=$'\t' read -r -u 3 preset configure needs label; do
    # A stage that builds on the API 28 libcrypto ("needs": "api28") is
    # skipped without it ($api28_skipped says why).
    if [[ $needs == api28 && -n ${api28_skipped:-} ]]; then
      echo "=== $label ==="; note "$label: skipped ($api28_skipped)"; continue
    fi
    stage "$label" "$preset" "$configure"
  done 3< <(python3 - "${1:-}" <<'PY'
import json, sys
for w in json.load(open("CMakePresets.json"))["workflowPresets"]:
    zul = w.get("vendor", {}).get("zul", {})
    if not zul.get("stage", True) or zul.get("lane", "") != sys.argv[1]:
        continue
    steps = {s["type"]: s["name"] for s in w["steps"]}
    # stage() takes the build and test presets by the workflow's name.
    if steps["build"] != w["name"] or steps["test"] != w["name"]:
        sys.exit("workflow %s: build and test presets must be named %s" % (w["name"], w["name"]))
    print("%s\t%s\t%s\t%s" % (w["name"], steps["configure"], zul.get("needs", "-"), w["displayName"]))
PY
  )
}

check() {
  local label=$1 log
  shift
  log=$logs/check-$check_tag$((++checks)).log
  last_log=$log
  local started=$SECONDS cpu=$cpu_used
  echo "=== $label ==="
  if quietly "$log" "$@"; then
    pass; note "$label: passed"
  else
    fail; note "$label: FAILED (log: $log)"
  fi
  took "$cpu" "$started"
}

# aside COMMAND...: runs COMMAND (a function of stage, check and note calls)
# beside the stages that follow, for work that keeps fewer cores busy than
# it waits (a virtual machine, a serial build). Its output and results come
# at settle, in the order the asides began.
aside() {
  local n=${#asides[@]}
  local out=$logs/aside-$n
  (
    summary=() passed=0 failed=0 check_tag=aside$n-
    "$@"
    echo "$passed $failed" >"$out.counts"
    : >"$out.summary"
    [[ ${#summary[@]} -eq 0 ]] || printf '%s\n' "${summary[@]}" >"$out.summary"
  ) >"$out.log" 2>&1 &
  asides+=("$!")
}

# settle: shows each aside's output, as it comes until the aside ends, and
# takes its results into the summary; an aside that ended without them
# counts as failed.
settle() {
  local i pid out p f lines
  for i in "${!asides[@]}"; do
    pid=${asides[$i]} out=$logs/aside-$i
    tail -n +1 --pid="$pid" -f "$out.log"
    wait "$pid" || true
    if read -r p f <"$out.counts" 2>/dev/null; then
      pass "$p"; fail "$f"
      mapfile -t lines <"$out.summary"
      summary+=("${lines[@]}")
    else
      fail; note "aside $i ended without its results (log: $out.log)"
    fi
    rm -f "$out.counts" "$out.summary"
  done
  asides=()
}

finish() {
  settle
  echo
  echo "=== summary ==="
  printf '%s\n' "${summary[@]}"
  echo "time: $((SECONDS / 60)) min $((SECONDS % 60)) s, $ZUL_JOBS jobs"
  echo "suite: $passed passed, $failed failed"
  [[ $failed -eq 0 ]]
}
