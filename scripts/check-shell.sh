#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Shell check: every shell script of the tree (*.sh, and every file whose
# first line starts a shell) passes shellcheck, every severity, sourced
# files followed (-x).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t candidates < <(git ls-files 2>/dev/null ||
  find . -path ./build -prune -o -type f -print | sed 's|^\./||')
scripts=()
for f in "${candidates[@]}"; do
  [[ -f $f ]] || continue
  if [[ $f == *.sh ]] || head -n 1 "$f" | grep -qE '^#!.*\b(ba)?sh\b'; then scripts+=("$f"); fi
done
shellcheck -x "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts clean"
