#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
#
# Checks that every symbol libzul_crypto.so imports from its libcrypto is
# declared in that backend's public headers: a function the headers do not
# declare carries no promise of staying exported, and the library is linked
# with immediate binding, so one missing symbol keeps the whole library from
# loading. A BoringSSL build is checked against the headers of every
# BoringSSL generation given with --boringssl-headers as well as its own:
# what it imports must be there on an API 28 device (BoringSSL of 2018) and
# on later Android releases alike.
#
# The imports are the library's undefined dynamic symbols that the backend's
# libcrypto defines (version suffixes such as @OPENSSL_3.0.0 dropped). A
# symbol counts as declared when, outside comments and preprocessor lines, a
# header of the backend's openssl/ folder names it followed by "(". Each
# build's backend and paths come from its CMakeCache.txt.
#
# Usage: scripts/check-libcrypto-imports.sh [--boringssl-headers DIR]... BUILD_DIR...
#   DIR: a BoringSSL include folder (holding openssl/); a missing one is
#   reported as skipped.
# Prints one line per build and generation; exits 1 when an import is
# undeclared.
set -uo pipefail
generations=()
while [[ ${1:-} == --boringssl-headers ]]; do
  if [[ -d $2/openssl ]]; then generations+=("$2/openssl")
  else echo "skipped: no BoringSSL headers in $2 (scripts/api28-boringssl.sh stages them)"; fi
  shift 2
done
[[ $# -ge 1 ]] || { echo "usage: $0 [--boringssl-headers DIR]... BUILD_DIR..." >&2; exit 2; }
failed=0

cached() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }

# The dynamic symbols of ELF file $1 that are undefined (UND) or, with
# "defined", the others; names without their version.
symbols() {
  readelf --dyn-syms -W "$1" |
    awk -v want="$2" 'NF >= 8 && $1 ~ /:$/ && (($7 == "UND") == (want == "undefined")) { print $8 }' |
    sed 's/@.*//' | sort -u
}

# Every identifier that the headers in folder $1 follow with "(" in code.
named_in_headers() {
  for header in "$1"/*.h; do cpp -fpreprocessed -dD -E -P "$header"; done 2>/dev/null |
    sed -e ':a' -e '/\\$/{N;s/\\\n//;ba' -e '}' | grep -v '^[[:space:]]*#' |
    grep -oE '[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(' | tr -d ' \t(' | sort -u
}

# check_declared BUILD BACKEND CRYPTO IMPORTS HEADERS: one line for BUILD's
# IMPORTS from CRYPTO against HEADERS.
check_declared() {
  local undeclared
  undeclared=$(comm -23 <(echo "$4") <(named_in_headers "$5"))
  if [[ -n $undeclared ]]; then
    echo "$1 ($2): imports from $3 not declared in $5:"
    while read -r name; do echo "  $name"; done <<<"$undeclared"
    failed=1
  else
    echo "$1 ($2): $(echo "$4" | wc -l) imports, each declared in $5"
  fi
}

for build in "$@"; do
  lib=$build/libzul_crypto.so
  backend=$(cached ZUL_BACKEND "$build" 2>/dev/null)
  also=()
  if [[ $backend == BoringSSL ]]; then
    crypto=$(cached ZUL_BORINGSSL_LIBRARY "$build")
    headers=$(cached ZUL_BORINGSSL_INCLUDE_DIR "$build")/openssl
    also=("${generations[@]}")
  elif [[ $backend == OpenSSL ]]; then
    crypto=$(cached OPENSSL_CRYPTO_LIBRARY "$build")
    headers=$(cached OPENSSL_INCLUDE_DIR "$build")/openssl
  fi
  if [[ ! -f $lib || -z $backend || ! -f ${crypto:-} || ! -d ${headers:-} ]]; then
    echo "$build: FAILED: no library, backend, libcrypto or headers found"
    failed=1
    continue
  fi
  imports=$(comm -12 <(symbols "$lib" undefined) <(symbols "$crypto" defined))
  if [[ -z $imports ]]; then
    echo "$build: FAILED: no import from $crypto found"
    failed=1
    continue
  fi
  check_declared "$build" "$backend" "$crypto" "$imports" "$headers"
  for h in "${also[@]}"; do
    [[ $h -ef $headers ]] || check_declared "$build" "$backend" "$crypto" "$imports" "$h"
  done
done
exit "$failed"
