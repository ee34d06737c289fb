#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
#
# Checks that every symbol libzul_crypto.so imports from its libcrypto is
# declared in that backend's public headers: a function the headers do not
# declare carries no promise of staying exported, and the library is linked
# with immediate binding, so one missing symbol keeps the whole library from
# loading.
#
# The imports are the library's undefined dynamic symbols that the backend's
# libcrypto defines (version suffixes such as @OPENSSL_3.0.0 dropped). A
# symbol counts as declared when, outside comments and preprocessor lines, a
# header of the backend's openssl/ folder names it followed by "(". Each
# build's backend and paths come from its CMakeCache.txt.
#
# Usage: scripts/check-libcrypto-imports.sh BUILD_DIR...
# Prints one line per build; exits 1 when an import is undeclared.
set -uo pipefail
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR..." >&2; exit 2; }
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

for build in "$@"; do
  lib=$build/libzul_crypto.so
  backend=$(cached ZUL_BACKEND "$build" 2>/dev/null)
  if [[ $backend == BoringSSL ]]; then
    root=$(cached ZUL_PLATFORM_ROOT "$build")
    crypto=$root/usr/lib/$(cached ZUL_MULTIARCH "$build")/android/libcrypto.so
    headers=$root/usr/include/android/openssl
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
  undeclared=$(comm -23 <(echo "$imports") <(named_in_headers "$headers"))
  if [[ -z $imports ]]; then
    echo "$build: FAILED: no import from $crypto found"
    failed=1
  elif [[ -n $undeclared ]]; then
    echo "$build ($backend): imports from $crypto not declared in $headers:"
    while IFS= read -r line; do echo "  $line"; done <<<"$undeclared"
    failed=1
  else
    echo "$build ($backend): $(echo "$imports" | wc -l) imports, each declared in $headers"
  fi
done
exit "$failed"
