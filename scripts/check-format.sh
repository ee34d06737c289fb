#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Format check: every first-party C and C++ file is in .clang-format's form
# (clang-format --dry-run -Werror); `scripts/check-format.sh --fix` rewrites
# them in place instead. kernel/ follows the kernel's own style, which
# clang-format does not check: when checkpatch.pl is on PATH (it ships in
# the kernel's source tree, scripts/checkpatch.pl) it checks that folder
# with --strict; otherwise the kernel folder is left out and said so.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(--dry-run -Werror)
[[ ${1:-} == --fix ]] && mode=(-i)
mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.h' ':!:kernel/*' 2>/dev/null ||
  find include src testing tests fuzz bench demo tools -name '*.c' -o -name '*.cc' -o -name '*.h')
clang-format "${mode[@]}" "${files[@]}"
echo "clang-format: ${#files[@]} files in form"
if command -v checkpatch.pl >/dev/null; then
  checkpatch.pl --strict --no-tree --terse -f kernel/dek_req/*.[ch] kernel/dek_req/uapi/*.h
else
  echo "kernel/: checkpatch.pl not on PATH, kernel style not checked here"
fi
