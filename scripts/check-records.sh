#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Records across builds: each build tree's tests/zul_interop writes the
# records its backend wraps (build/interop/TREE), and every other tree's
# unwraps them as documented. Trees built against different libcrypto
# backends must agree on every stored format.
#
# Usage: scripts/check-records.sh TREE TREE...   (e.g. build/openssl build/boringssl)
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -ge 2 ]] || { echo "usage: $0 TREE TREE..." >&2; exit 2; }
pairs=0 failed=0
for writer in "$@"; do
  out=build/interop/$(basename "$writer")
  mkdir -p "$out"
  "$writer/tests/zul_interop" write "$out"
  for reader in "$@"; do
    [[ $reader != "$writer" ]] || continue
    pairs=$((pairs + 1))
    if "$reader/tests/zul_interop" check "$out"; then
      echo "records wrapped by $writer, unwrapped by $reader: agree"
    else
      echo "records wrapped by $writer, unwrapped by $reader: FAILED"
      failed=$((failed + 1))
    fi
  done
done
echo "records across builds: $((pairs - failed)) of $pairs pairs of trees agree ($*)"
[[ $failed -eq 0 ]]
