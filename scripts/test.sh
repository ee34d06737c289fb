#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole test suite, from a fresh machine: installs what it needs, then
# runs every stage below, in two lanes at once: the host stages, and the
# device lane beside them, whose output follows theirs. A stage is a
# configure, build and test preset of CMakePresets.json (README, "Stages")
# or a check; every preset treats warnings as
# errors (ZUL_WERROR=ON; a user's build does not). Each stage is silent
# unless it fails (its logs: build/logs/); the summary ends with
# "suite: N passed, M failed".
#
# Usage: scripts/test.sh [--vectors DIR]
#   DIR: Wycheproof JSON files (or set ZUL_TESTVECTORS); without it the
#   published-vector tests report themselves skipped.
# Environment:
#   ZUL_JOBS  parallel build and test jobs (default: the cores this process
#             may use, nproc; `taskset -c 0,1 scripts/test.sh` uses 2)
set -euo pipefail
cd "$(dirname "$0")/.."
while [[ $# -gt 0 ]]; do
  case "$1" in
    --vectors) ZUL_TESTVECTORS="$(cd "$2" && pwd)"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
export ZUL_TESTVECTORS=${ZUL_TESTVECTORS:-}
source scripts/stage.sh          # stage, check, note, finish
source scripts/stage-figures.sh  # what stages do before and report after
scripts/install-deps.sh test

# The libcrypto of API 28 devices (BoringSSL 45210dd4e), built from
# ZUL_API28_BORINGSSL for the host and for armhf; without it the stages that
# build on it report themselves skipped (api28_skipped says why).
export ZUL_API28_BORINGSSL=${ZUL_API28_BORINGSSL:-}
api28_skipped=""
for target in host armhf; do
  rc=0
  scripts/api28-boringssl.sh "$target" "build/api28-boringssl/$target" >"$logs/api28-boringssl-$target.log" 2>&1 || rc=$?
  if [[ $rc -eq 3 ]]; then
    api28_skipped=$(grep -m1 'skipped:' "$logs/api28-boringssl-$target.log" | sed 's/^api28-boringssl: skipped: //')
    break
  elif [[ $rc -ne 0 ]]; then
    cat "$logs/api28-boringssl-$target.log"; fail; note "BoringSSL as API 28 ships it ($target): FAILED to build (log: $logs/api28-boringssl-$target.log)"
    api28_skipped="its build failed"
  fi
done
export api28_skipped
if [[ -n $api28_skipped ]]; then
  note "BoringSSL as API 28 ships it: its stages skipped: $api28_skipped"
  armhf_tree=armhf
else
  armhf_tree=armhf-api28
fi
boringssl_generations=(--boringssl-headers /usr/include/android --boringssl-headers build/api28-boringssl/host/include)

# Records wrapped by one backend's build unwrap with the other's.
records() { mkdir -p "build/interop/$1" && "build/$1/tests/zul_interop" write "build/interop/$1" &&
            "build/$2/tests/zul_interop" check "build/interop/$1"; }
# records_to WRITER READER...: WRITER's records unwrap with each READER's build.
records_to() { local w=$1 r; shift; for r in "$@"; do records "$w" "$r" || return 1; done; }
# records_from READER WRITER...: each WRITER's records unwrap with READER's build.
records_from() { local r=$1 w; shift; for w in "$@"; do records "$w" "$r" || return 1; done; }
imports="libcrypto imports declared in the backend's public headers"

# The device lane: the armhf build (its workflow preset's lane is "device"),
# the checks that build on their own, then the armhf programs in the
# virtual machines. Most of it waits on emulated or serial work, so it runs beside
# the host stages.
device_lane() {
  # The device build against the device's own libcrypto where it is given,
  # otherwise against Debian's armhf BoringSSL (Android 13's).
  if [[ $armhf_tree == armhf-api28 ]]; then
    stage "armhf (clang Thumb-2, BoringSSL as API 28 ships it, qemu)" armhf-api28
  else
    stage "armhf (clang Thumb-2, Android 13's BoringSSL, qemu)" armhf
  fi
  check "$imports, both BoringSSL generations (armhf)" scripts/check-libcrypto-imports.sh \
    "${boringssl_generations[@]}" "build/$armhf_tree"
  check "C library imports in bionic at API 28 on 32-bit ARM (armhf)" scripts/check-bionic-imports.py "build/$armhf_tree"
  check "install: staged install, consumers through the CMake package and pkg-config" scripts/check-install.sh build/install
  check "soong: Android.bp in bpfmt form, built by mini-soong, same exported symbols" scripts/check-soong.sh build/soong
  if [[ -z $api28_skipped ]]; then
    check "soong, against the BoringSSL headers of API 28 (as an Android 9 tree builds it)" \
      scripts/check-soong.sh --boringssl-headers build/api28-boringssl/host/include build/soong-api28
  else
    note "soong against API 28's BoringSSL headers: skipped ($api28_skipped)"
  fi
  check "api reference: doxygen, warnings as errors" scripts/check-api-docs.sh build/api
  # Last: a machine has two processors, which the lane has to itself once
  # the host stages are done.
  for vm in armmp arm64; do
    check "VM $vm: the suite natively and against the dek_req module" \
      env ZUL_ARMHF_BUILD="$PWD/build/$armhf_tree" ZUL_ARMHF_PRESET="$armhf_tree" scripts/vm-test.sh "$vm"
    note "    $(grep -E '^vm-test ' "$last_log" | tail -n 1)"
  done
}
aside device_lane

# Every other workflow preset of CMakePresets.json is a stage, in its order
# there; what follows them are the stages and checks outside the workflows.
workflow_stages
check "records wrapped by OpenSSL, unwrapped by BoringSSL" records openssl boringssl
check "records wrapped by BoringSSL, unwrapped by OpenSSL" records boringssl openssl
if [[ -z $api28_skipped ]]; then
  check "records wrapped by API 28's BoringSSL, unwrapped by OpenSSL and Android 13's" \
    records_to api28 openssl boringssl
  check "records wrapped by OpenSSL and Android 13's BoringSSL, unwrapped by API 28's" \
    records_from api28 openssl boringssl
  api28_builds=(build/api28)
else
  api28_builds=()
fi
check "$imports (host), BoringSSL builds against both generations" scripts/check-libcrypto-imports.sh \
  "${boringssl_generations[@]}" build/openssl build/boringssl "${api28_builds[@]}"
check "C library imports in bionic at API 28 (host)" scripts/check-bionic-imports.py build/boringssl "${api28_builds[@]}"
check "clang-format" scripts/check-format.sh
note "    $(grep -v '^kernel/' "$last_log" | tail -n 1)"
check "clang-tidy" scripts/clang-tidy.sh build/tidy
note "    $(tail -n 1 "$last_log")"    # its verdict
# A workflow's test step cannot ask ctest for its memcheck mode. The suite
# runs under memcheck in the OpenSSL stage's tree, built already.
stage "whole suite under valgrind memcheck"        valgrind  openssl -- -T memcheck
check "constant time: secrets marked, under memcheck" scripts/constant-time.sh
while IFS= read -r line; do note "    $line"; done < <(sed -n '/^=== summary ===$/,$ { /^===/d; p }' "$last_log")
# New stages: a workflow preset with a displayName (CMakePresets.json), or a
# line here (stage LABEL PRESET [CONFIGURE] [-- CTEST_ARGS], check LABEL
# COMMAND); one that mostly waits goes into device_lane.

finish
