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

# Records wrapped by one backend's build unwrap with the other's.
records() { mkdir -p "build/interop/$1" && "build/$1/tests/zul_interop" write "build/interop/$1" &&
            "build/$2/tests/zul_interop" check "build/interop/$1"; }
imports="libcrypto imports declared in the backend's public headers"

# The device lane: the armhf build (its workflow preset's lane is "device"),
# the checks that build on their own, then the armhf programs in the
# virtual machines. Most of it waits on emulated or serial work, so it runs beside
# the host stages.
device_lane() {
  workflow_stages device
  check "$imports (armhf)" scripts/check-libcrypto-imports.sh build/armhf
  check "install: staged install, consumers through the CMake package and pkg-config" scripts/check-install.sh build/install
  check "soong: Android.bp in bpfmt form, built by mini-soong, same exported symbols" scripts/check-soong.sh build/soong
  check "api reference: doxygen, warnings as errors" scripts/check-api-docs.sh build/api
  # Last: a machine has two processors, which the lane has to itself once
  # the host stages are done.
  for vm in armmp arm64; do
    check "VM $vm: the suite natively and against the dek_req module" scripts/vm-test.sh "$vm"
    note "    $(grep -E '^vm-test ' "$last_log" | tail -n 1)"
  done
}
aside device_lane

# Every other workflow preset of CMakePresets.json is a stage, in its order
# there; what follows them are the stages and checks outside the workflows.
workflow_stages
check "records wrapped by OpenSSL, unwrapped by BoringSSL" records openssl boringssl
check "records wrapped by BoringSSL, unwrapped by OpenSSL" records boringssl openssl
check "$imports (host)" scripts/check-libcrypto-imports.sh build/openssl build/boringssl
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
