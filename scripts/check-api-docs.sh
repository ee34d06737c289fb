#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
#
# Generates the API reference from the public header's comments
# (docs/Doxyfile, with every Doxygen warning an error: WARN_AS_ERROR=YES)
# and checks that every exported function and object has its entry.
#
# Usage: scripts/check-api-docs.sh BUILD_DIR   (the HTML goes to BUILD_DIR/html)
# Prints "api reference: passed" or "api reference: FAILED"; exits 1 on failure.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
out=$(mkdir -p "$1" && cd "$1" && pwd)
rm -rf "$out/html"
problems=0
if ! grep -qx 'WARN_AS_ERROR *= *YES' docs/Doxyfile; then
  echo "  problem: docs/Doxyfile does not make warnings errors"; problems=$((problems + 1))
fi
if ! ZUL_DOXYGEN_OUT=$out doxygen docs/Doxyfile >"$out/doxygen.log" 2>&1 ||
   grep -qiE 'warning|error' "$out/doxygen.log"; then
  sed "s|$PWD/||" "$out/doxygen.log"
  echo "  problem: doxygen reported the above"; problems=$((problems + 1))
else
  # Every name the header exports has a documented entry.
  names=$(grep -oE 'ZUL_EXPORT [^(;]*[ *]([A-Za-z_][A-Za-z0-9_]*) *\(|ZUL_EXPORT extern const [a-z_]+ ([a-z_]+);' \
            include/zul_crypto.h | sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*) *[(;]$/\1/')
  names+=" $(sed -n '/^class ZUL_EXPORT DekCrypto/,/^};/p' include/zul_crypto.h |
            grep -oE '[A-Za-z_]+\(' | tr -d '(' | grep -v '^DekCrypto$' | sort -u | tr '\n' ' ')"
  count=0
  for name in $names; do
    count=$((count + 1))
    # The detailed entry's title, "NAME()" or "NAME".
    grep -qE "</span>$name(\(\))?</h2>" \
        "$out/html/zul__crypto_8h.html" "$out/html/classDekCrypto.html" 2>/dev/null ||
      { echo "  problem: no reference entry for $name"; problems=$((problems + 1)); }
  done
  echo "    $count exported names documented; reference in $out/html/index.html"
fi
echo "=== summary ==="
if [[ $problems -eq 0 ]]; then echo "api reference: passed, $SECONDS s"; else echo "api reference: FAILED"; exit 1; fi
