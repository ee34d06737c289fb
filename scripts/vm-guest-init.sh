#!/bin/busybox sh
# busybox's ash, checked as the POSIX shell it mostly is. The module's
# parameters ($kmod_params, $params) and the program lists (/t/*.list,
# /mods/order: names without blanks) are word lists, split on purpose.
# shellcheck shell=dash disable=SC2086,SC2013
# SPDX-License-Identifier: Apache-2.0
# /init of the virtual machine scripts/vm-test.sh boots: loads the crypto
# modules, dek_req and on top of it its test module dek_req_test (the
# control device, the request log: $test_params), runs the programs under
# /t and reports on the serial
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

# The test module's request log keeps the records only when asked to.
test_params="log_records=1"
# The load module_parameters_test expects.
export ZUL_KMOD_PARAMS="dek_req_test $test_params"
# persona_lifecycle_test rewraps with it.
export ZUL_ZULCTL=/t/zulctl
for m in $(cat /mods/order); do
  insmod "/mods/$m" || fail "insmod $m"
done
if insmod /dek_req.ko; then pass "insmod dek_req"; else fail "insmod dek_req"; fi
if insmod /dek_req_test.ko $test_params; then pass "insmod dek_req_test"; else fail "insmod dek_req_test"; fi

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
  rmmod dek_req_test || { fail "rmmod dek_req_test"; return; }
  exec 3<>/dev/dek_req
  if rmmod dek_req 2>/dev/null; then
    fail "module unloaded with a descriptor open"
    insmod /dek_req.ko
    insmod /dek_req_test.ko $test_params
    exec 3>&-
    return
  fi
  exec 3>&-
  if ! rmmod dek_req; then fail "rmmod dek_req"; return; fi
  if [ -e /dev/dek_req ] || [ -e /dev/dek_persona ] || [ -e /sys/class/misc/dek_log ]; then
    fail "devices left after unload"
    return
  fi
  if insmod /dek_req.ko && insmod /dek_req_test.ko $test_params &&
     [ -c /dev/dek_req ] && [ -c /dev/dek_persona ] && [ -c /dev/dek_ctl ]; then
    pass "unload refused with a descriptor open, then unload and reload"
  else
    fail "reload dek_req"
  fi
}

# A load of the test module that fails once its control device is
# registered (fail_load, a tenth of a second after the registration) while
# another process keeps trying to open that device and to hold it across
# the failure: no descriptor is handed out before a load has completed, so
# none outlives the failed load (a close of one would run freed code), and
# the failure leaves no device, no module and no persona behind. Then the
# module loads as before.
load_failure_check() {
  local i=0 loaded=0 holder
  rmmod dek_req_test || { fail "rmmod dek_req_test"; return; }
  rm -f /tmp/held /tmp/stop
  (
    while [ ! -e /tmp/stop ]; do
      # Read-only: a redirection that may create would make a regular file
      # where the device node goes.
      if [ -c /dev/dek_ctl ] && sleep 1 3</dev/dek_ctl 2>/dev/null; then
        echo held >>/tmp/held
      fi
    done
  ) &
  holder=$!
  while [ $i -lt 10 ]; do
    insmod /dek_req_test.ko fail_load=5 2>/dev/null && loaded=1
    [ $loaded -eq 1 ] && rmmod dek_req_test
    i=$((i + 1))
  done
  touch /tmp/stop
  wait $holder
  if [ $loaded -eq 1 ]; then
    fail "dek_req_test loaded with fail_load"
  elif [ -e /tmp/held ]; then
    fail "a descriptor of /dev/dek_ctl was handed out during a failed load"
  elif [ -e /dev/dek_ctl ] || grep -q '^dek_req_test ' /proc/modules; then
    fail "a failed load left its device or module behind"
  elif ! /t/kmod/persona_provisioning_test --gtest_filter='ProvisioningLoad.NoPersonaLeft' >/tmp/left.out 2>&1; then
    fail "a failed load left a persona behind"
    sed 's/^/VM-OUT: /' /tmp/left.out
  elif insmod /dek_req_test.ko $test_params && [ -c /dev/dek_ctl ]; then
    pass "failed loads of dek_req_test with a process opening /dev/dek_ctl leave nothing behind"
  else
    fail "reload dek_req_test after failed loads"
  fi
}

# The same story from the command line: zulctl provisions persona 77
# through /dev/dek_persona, the kernel wraps; locked, the kernel refuses and
# the DEK is wrapped under the public KEK; unlocked from the keys file, the
# locked-time record is rewrapped by the kernel and unwraps to the DEK.
zulctl_persona_check() {
  local d=/tmp/zulctl-persona z=/t/zulctl p=77
  rm -rf "$d"
  mkdir "$d"
  if $z persona add --persona $p "$d/keys" &&
     $z gen-dek --quiet "$d/dek" &&
     $z kernel-wrap --quiet --persona $p "$d/dek" "$d/kernel" &&
     $z persona lock --persona $p &&
     ! $z kernel-wrap --quiet --persona $p "$d/dek" "$d/refused" 2>/dev/null &&
     $z get-kek --quiet --persona $p ecdh-pub "$d/pub" &&
     $z wrap --quiet ecdh "$d/pub" "$d/dek" "$d/locked" &&
     $z persona unlock --persona $p "$d/keys" &&
     $z rewrap --persona $p "$d/locked" &&
     $z kernel-unwrap --quiet --persona $p "$d/locked" "$d/back" &&
     cmp -n 36 "$d/dek" "$d/back" 4 4 &&
     $z persona remove --persona $p &&
     ! $z persona lock --persona $p 2>/dev/null; then
    pass "zulctl persona add, lock, unlock, rewrap and remove against the module"
  else
    fail "zulctl persona story against the module"
  fi
  rm -rf "$d"
}

# module_parameters_test under dek_req alone and under the test module
# without the logged records, then the modules as the other programs need
# them.
parameter_check() {
  for params in none "dek_req_test"; do
    if grep -q '^dek_req_test ' /proc/modules; then
      rmmod dek_req_test || fail "rmmod dek_req_test"
    fi
    if [ "$params" = none ]; then
      export ZUL_KMOD_PARAMS=""
      run_gtest "kmod/module_parameters_test (dek_req alone)" \
        /t/kmod/module_parameters_test k
      run_gtest "kmod/persona_provisioning_test (dek_req alone)" \
        /t/kmod/persona_provisioning_test k
      run_gtest "kmod/persona_lifecycle_test (dek_req alone)" \
        /t/kmod/persona_lifecycle_test k
    elif insmod /dek_req_test.ko; then
      export ZUL_KMOD_PARAMS="$params"
      run_gtest "kmod/module_parameters_test (dek_req_test without log_records)" \
        /t/kmod/module_parameters_test k
    else
      fail "insmod dek_req_test without parameters"
    fi
  done
  export ZUL_KMOD_PARAMS="dek_req_test $test_params"
  grep -q '^dek_req_test ' /proc/modules && rmmod dek_req_test
  insmod /dek_req_test.ko $test_params || fail "reload dek_req_test"
}

kmod_worker() {
  records=$(cat /t/records)
  [ -n "$records" ] && export ZUL_KMOD_RECORDS="$records"
  for name in $(cat /t/kmod.list); do
    run_gtest "kmod/$name" "/t/kmod/$name" k
  done
  run_demo
  zulctl_persona_check
  unload_check
  load_failure_check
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
if rmmod dek_req_test && rmmod dek_req; then pass "final unload"; else fail "final unload"; fi
n_pass=$(grep -c '^pass' "$results")
n_fail=$(grep -c '^fail' "$results")
echo "VM-SUMMARY: $n_pass passed, $n_fail failed"
echo "VM-DMESG-BEGIN"
dmesg
echo "VM-DMESG-END"
poweroff -f
