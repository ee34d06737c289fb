#!/bin/busybox sh
# busybox's ash, checked as the POSIX shell it mostly is. The module's
# parameters ($kmod_params, $params) and the program lists (/t/*.list,
# /mods/order: names without blanks) are word lists, split on purpose.
# shellcheck shell=dash disable=SC2086,SC2013
# SPDX-License-Identifier: Apache-2.0
# /init of the virtual machine scripts/vm-test.sh boots: loads the crypto
# modules and dek_req (with its test machinery: $kmod_params), runs the
# programs under /t and reports on the serial
# console, one "VM: " line per program or check, then "VM-SUMMARY: N passed,
# M failed" and the kernel log, and powers off.
#
# Two workers share the two processors: one runs the programs against the
# module (tests/kmod/, one at a time: they share the module's state), the
# other the rest of the armhf suite, whose programs never reach the module
# (those that use a driver link the emulated one).

/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# /tmp is the initramfs's own (already in memory and writable): a tmpfs
# mounted over it would hide a checkout that lives under /tmp.
chmod 1777 /tmp
# Only serious kernel messages interleave with the report; the whole log is
# printed at the end.
echo 3 >/proc/sys/kernel/printk

say() { echo "VM: $*"; }
results=/tmp/results
: >"$results"
pass() { echo "pass" >>"$results"; say "$*"; }
fail() { echo "fail" >>"$results"; say "FAILED $*"; }

# The control device, the request log and its records are off by default.
kmod_params="test_control=1 log_records=1"
# The load module_parameters_test expects.
export ZUL_KMOD_PARAMS="$kmod_params"
for m in $(cat /mods/order); do
  insmod "/mods/$m" || fail "insmod $m"
done
if insmod /dek_req.ko $kmod_params; then pass "insmod dek_req"; else fail "insmod dek_req"; fi

# Runs one GoogleTest program; reports its counts and skipped tests. The
# time-out leaves room for a machine sharing its processors with the host
# stages (scripts/test.sh runs the VMs beside them).
run_gtest() {
  local label=$1 prog=$2 out=/tmp/out.$$.$3 t0 t1 rc passed skipped failed
  t0=$(date +%s)
  timeout 900 "$prog" >"$out" 2>&1
  rc=$?
  t1=$(date +%s)
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$out" | tail -n 1)
  skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' "$out" | tail -n 1)
  failed=$(sed -n 's/^ *\([0-9]*\) FAILED TESTS\{0,1\}$/\1/p' "$out" | tail -n 1)
  local counts="${passed:-0} passed, ${skipped:-0} skipped, ${failed:-0} failed, $((t1 - t0)) s"
  if [ "$rc" -eq 0 ]; then
    pass "$label ($counts)"
  else
    fail "$label (exit $rc; $counts)"
    sed 's/^/VM-OUT: /' "$out"
  fi
  # Each skipped test with its reason (the line after "Skipped").
  awk '/^\[ RUN      \]/ { name = $4 }
       / Skipped$/ { getline why; print "VM:     skipped " name ": " why }' "$out"
  grep '^random\|^one thread\|^threads on\|^one process' "$out" | sed 's/^/VM:     /'
  rm -f "$out"
}

run_demo() {
  echo "VM-DEMO-BEGIN"
  /t/zul_demo_kmod >/tmp/demo.out 2>&1
  local rc=$?
  cat /tmp/demo.out
  echo "VM-DEMO-END"
  if [ "$rc" -eq 0 ] && grep -q '^done: every step succeeded' /tmp/demo.out; then
    pass "demo against the module"
  else
    fail "demo against the module (exit $rc)"
    sed 's/^/VM-OUT: /' /tmp/demo.out
  fi
}

# The kernel-path benchmark, alone in the machine; its table goes between
# VM-BENCH-BEGIN and VM-BENCH-END. Only a failed request fails it.
run_bench() {
  echo "VM-BENCH-BEGIN"
  timeout 400 /t/zul_kernel_path_bench >/tmp/bench.out 2>&1
  local rc=$?
  cat /tmp/bench.out
  echo "VM-BENCH-END"
  if [ "$rc" -eq 0 ]; then
    pass "kernel-path benchmark"
  else
    fail "kernel-path benchmark (exit $rc)"
  fi
}

# The module refuses to unload while a descriptor is open, unloads once it
# is closed, and loads again.
unload_check() {
  exec 3<>/dev/dek_req
  if rmmod dek_req 2>/dev/null; then
    fail "module unloaded with a descriptor open"
    insmod /dek_req.ko $kmod_params
    exec 3>&-
    return
  fi
  exec 3>&-
  if ! rmmod dek_req; then fail "rmmod dek_req"; return; fi
  if [ -e /dev/dek_req ] || [ -e /sys/class/misc/dek_log ]; then
    fail "devices left after unload"
    return
  fi
  if insmod /dek_req.ko $kmod_params && [ -c /dev/dek_req ] && [ -c /dev/dek_ctl ]; then
    pass "unload refused with a descriptor open, then unload and reload"
  else
    fail "reload dek_req"
  fi
}

# module_parameters_test under the loads without the test machinery and
# without the logged records, then the module as the other programs need it.
parameter_check() {
  for params in "" "test_control=1"; do
    export ZUL_KMOD_PARAMS="$params"
    if rmmod dek_req && insmod /dek_req.ko $params; then
      run_gtest "kmod/module_parameters_test (${params:-no parameters})" \
        /t/kmod/module_parameters_test k
    else
      fail "reload dek_req ${params:-without parameters}"
    fi
  done
  export ZUL_KMOD_PARAMS="$kmod_params"
  if ! rmmod dek_req || ! insmod /dek_req.ko $kmod_params; then fail "reload dek_req"; fi
}

kmod_worker() {
  records=$(cat /t/records)
  [ -n "$records" ] && export ZUL_KMOD_RECORDS="$records"
  for name in $(cat /t/kmod.list); do
    run_gtest "kmod/$name" "/t/kmod/$name" k
  done
  run_demo
  unload_check
  parameter_check
}

# /t/native.list: "NAME LEAVE_OUT" lines (scripts/vm-programs.txt), LEAVE_OUT
# the tests not run here ("-": none), searches for a rare value that under
# full-system emulation take from seconds to minutes.
native_worker() {
  [ -d /vectors ] && export ZUL_TESTVECTORS=/vectors
  while read -r name leave_out; do
    if [ "$leave_out" != - ]; then
      export GTEST_FILTER="-$leave_out"
      say "    left out $leave_out: searches for a rare value, run by the other stages"
    fi
    run_gtest "native/$name" "/t/native/$name" n
    unset GTEST_FILTER
  done </t/native.list
}

t0=$(date +%s)
mode=$(cat /t/mode)
if [ "$mode" = demo ]; then
  run_demo
elif [ "$mode" = bench ]; then
  run_bench
elif [ "$mode" = random ]; then
  records=$(cat /t/records)
  [ -n "$records" ] && export ZUL_KMOD_RECORDS="$records"
  run_gtest kmod/dek_req_random_test /t/kmod/dek_req_random_test k
else
  kmod_worker >/tmp/kmod.log 2>&1 &
  kpid=$!
  native_worker >/tmp/native.log 2>&1 &
  npid=$!
  wait $kpid
  cat /tmp/kmod.log
  wait $npid
  cat /tmp/native.log
fi
say "guest run: $(( $(date +%s) - t0 )) s"
# The kernel log is read once every program has ended.
if rmmod dek_req; then pass "final unload"; else fail "final unload"; fi
n_pass=$(grep -c '^pass' "$results")
n_fail=$(grep -c '^fail' "$results")
echo "VM-SUMMARY: $n_pass passed, $n_fail failed"
echo "VM-DMESG-BEGIN"
dmesg
echo "VM-DMESG-END"
poweroff -f
