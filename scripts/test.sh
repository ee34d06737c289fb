#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole test suite, from a fresh machine: installs what it needs, then
# runs every stage of scripts/stages/CMakeLists.txt (the one list of them:
# a ctest entry each, scheduled by ctest, several at once) and ends with
# the summary, whose last line is "suite: N passed, M failed". Each stage
# prints its lines as they come, "NAME | ...": its name, a line at least
# once a minute while it runs, its figures, its result and time; its
# commands' output goes to build/logs/ and is shown when it fails. Every
# preset treats warnings as errors (ZUL_WERROR=ON; a user's build does not).
#
# Usage: scripts/test.sh [--vectors DIR] [--write-docs]
#   --vectors DIR  Wycheproof JSON files (or set ZUL_TESTVECTORS); without
#                  it the published-vector tests report themselves skipped
#   --write-docs   writes the summary into docs/testing.md as well
# Environment:
#   ZUL_JOBS  stages at once, and each stage's build and test jobs
#             (default: the cores this process may use, nproc;
#             `taskset -c 0,1 scripts/test.sh` uses 2)
set -euo pipefail
cd "$(dirname "$0")/.."
doc=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --vectors) ZUL_TESTVECTORS="$(cd "$2" && pwd)"; shift 2 ;;
    --write-docs) doc=(--doc docs/testing.md); shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
export ZUL_TESTVECTORS=${ZUL_TESTVECTORS:-}
ZUL_JOBS=${ZUL_JOBS:-$(nproc)}
export ZUL_JOBS
scripts/install-deps.sh test

logs=build/logs
mkdir -p "$logs"
rm -f "$logs"/*.result "$logs/stages.junit.xml"
cmake -S scripts/stages -B build/stages -G Ninja >"$logs/stages.configure.log" 2>&1 ||
  { cat "$logs/stages.configure.log"; exit 1; }
# ctest's exit code is the summary's to give: it counts every stage.
ctest --test-dir build/stages -j "$ZUL_JOBS" -V --output-junit "$PWD/$logs/stages.junit.xml" \
  2>&1 | scripts/suite.py follow || true
echo
echo "=== summary ==="
exec scripts/suite.py summary build/stages "$logs" "$SECONDS" "$ZUL_JOBS" "${doc[@]}"
