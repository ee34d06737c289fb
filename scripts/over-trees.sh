#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a check across build trees (scripts/stages/CMakeLists.txt,
# zul_over_trees) over those whose stage did not skip itself: a tree that
# needs an optional input (the API 28 libcrypto's source, say) is then left
# out, and said so, instead of failing the check.
#
# Usage: scripts/over-trees.sh CHECK... -- STAGE=TREE...
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
check=()
while [[ $# -gt 0 && $1 != -- ]]; do check+=("$1"); shift; done
[[ ${#check[@]} -gt 0 && $# -gt 0 ]] || { echo "usage: $0 CHECK... -- STAGE=TREE..." >&2; exit 2; }
shift
trees=()
for pair in "$@"; do
  stage=${pair%%=*} tree=${pair#*=}
  if [[ -f build/logs/$stage.skipped ]]; then
    echo "left out $tree: its stage $stage was skipped ($(cat "build/logs/$stage.skipped"))"
  else
    trees+=("$tree")
  fi
done
exec "${check[@]}" "${trees[@]}"
