#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# clang-tidy over every first-party source file, with the checks of
# .clang-tidy: src/, testing/, tests/, bench/, demo/, fuzz/ and tools/, and the
# headers of those folders and of include/ that they include. Exits non-zero
# on any finding, and on a first-party source file that has no compile
# command (it would go unchecked). The last line is the verdict, naming the
# first findings; scripts/test.sh puts it into its summary.
#
# Usage: scripts/clang-tidy.sh [BUILD_DIR]   (default build/tidy)
# Environment:
#   ZUL_JOBS  parallel clang-tidy processes (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
# The physical path: CMake writes it into the compile commands.
root=$(pwd -P)
dir=${1:-build/tidy}
jobs=${ZUL_JOBS:-$(nproc)}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd -P)

# No folder is left out.
readonly FOLDERS=(src testing tests bench demo fuzz tools)
readonly HEADER_FOLDERS=(include "${FOLDERS[@]}")

verdict() { echo "clang-tidy: $*"; }

# Compile commands for everything, the fuzz targets included: they exist in
# a clang build with ZUL_FUZZ=ON (the kernel-module test programs with
# ZUL_KMOD_TESTS=ON, and the constant-time probe with
# ZUL_CONSTANT_TIME_VALIDATION=ON). Configuring is enough; nothing is built,
# so no precompiled header is named in a compile command.
if ! CC=clang CXX=clang++ cmake -S "$root" -B "$dir/cmake" -DZUL_FUZZ=ON -DZUL_CONSTANT_TIME_VALIDATION=ON -DZUL_KMOD_TESTS=ON \
     -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON \
     -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log"
  verdict "FAILED (configure failed: $dir/configure.log)"
  exit 1
fi

# The database clang-tidy reads: first-party files only, each once. The fuzz
# build compiles src/ a second time and several tests share a support file;
# clang-tidy would check a file once per compile command.
#
# The static analyzer takes the GoogleTest programs (the files of tests/ and
# tools/zulctl/tests/ that include GoogleTest, and the tables of operations
# they are built from, testing/support/operations/) in its shallow mode,
# which inlines only small functions. Following every
# assertion macro into GoogleTest and the standard library takes those
# programs some six minutes of processor time, ten times the shallow mode's,
# and found nothing more: on the tree before its findings were fixed both
# modes reported the same ones. Every other check, and every other file, gets
# the full analysis; ZUL_TIDY_DEEP=1 gives it to the tests too.
mkdir -p "$dir/db"
if ! ZUL_TIDY_DEEP=${ZUL_TIDY_DEEP:-0} python3 - "$root" \
     "$dir/cmake/compile_commands.json" "$dir/db/compile_commands.json" \
     "${FOLDERS[@]}" <<'PY'
import json, os, re, shlex, sys
root, src_db, out_db, folders = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
shallow = os.environ["ZUL_TIDY_DEEP"] != "1"
seen, kept = set(), []
for entry in json.load(open(src_db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.split(os.sep)[0] not in folders or path in seen:
        continue
    seen.add(path)
    gtest_program = re.match(r"(tests|tools/zulctl/tests)/", rel) and \
        re.search(r"^#include <gtest/gtest\.h>", open(path).read(), re.M)
    if shallow and (gtest_program or rel.startswith("testing/support/operations/")):
        args = entry.pop("arguments", None) or shlex.split(entry.pop("command"))
        entry["arguments"] = args[:1] + ["-Xclang", "-analyzer-config",
                                         "-Xclang", "mode=shallow"] + args[1:]
    kept.append(entry)
json.dump(kept, open(out_db, "w"), indent=1)
missing = []
for folder in folders:
    for base, _, names in os.walk(os.path.join(root, folder)):
        missing += [os.path.relpath(os.path.join(base, n), root)
                    for n in names
                    if n.endswith(".cc") and os.path.join(base, n) not in seen]
for m in sorted(missing):
    print(f"no compile command for {m}: it would go unchecked")
print(f"clang-tidy: {len(kept)} files to check")
sys.exit(1 if missing else 0)
PY
then
  verdict "FAILED (first-party sources without compile commands, listed above)"
  exit 1
fi

# Paths are matched as regular expressions (Python's for the files, POSIX
# extended for the headers), anchored at the project root; the root itself
# is matched literally, whatever characters it holds.
escaped=$(printf '%s' "$root" | sed 's/[][\.^$|?*+(){}]/\\&/g')
join() { local IFS='|'; echo "$*"; }
files_re="^$escaped/($(join "${FOLDERS[@]}"))/"
headers_re="^$escaped/($(join "${HEADER_FOLDERS[@]}"))/"

report=$dir/report.txt
set +e
run-clang-tidy -p "$dir/db" -quiet -j "$jobs" -header-filter="$headers_re" \
  "$files_re" >"$report" 2>&1
rc=$?
set -e

# The findings, each once (a header's is reported by every file that
# includes it), with their check names: a message may run over several
# lines and ends with the check's name. The report loses its colour codes.
findings=$(python3 - "$root" "$report" <<'PY'
import re, sys
root, report = sys.argv[1], sys.argv[2]
text = re.sub(r"\x1b\[[0-9;]*m", "", open(report, errors="replace").read())
open(report, "w").write(text)
starts = list(re.finditer(
    r"^(/[^\n]*?):(\d+):\d+: (?:warning|error): (.*)$", text, re.M))
seen, found = set(), []
for i, m in enumerate(starts):
    end = starts[i + 1].start() if i + 1 < len(starts) else len(text)
    check = re.search(r"\[([a-z][\w.-]*)(?:,-warnings-as-errors)?\]$",
                      text[m.start():end], re.M)
    path = m.group(1)
    if path.startswith(root + "/"):
        path = path[len(root) + 1:]
    key = f"{path}:{m.group(2)} {check.group(1) if check else '(no check named)'}"
    if key not in seen:
        seen.add(key)
        found.append((path, int(m.group(2)), key, m.group(3)))
for _, _, key, message in sorted(found):
    print(f"{key}\t{message}")
PY
)
if [[ -n $findings ]]; then
  echo "clang-tidy findings (full report: $report):"
  while IFS= read -r line; do echo "  $line"; done <<<"$findings"
  count=$(wc -l <<<"$findings")
  first=$(head -n 3 <<<"$findings" | cut -f1 |
          awk 'NR > 1 { printf ", " } { printf "%s", $0 }')
  [[ $count -gt 3 ]] && first+=", ..."
  verdict "FAILED ($count findings: $first)"
  exit 1
fi
if [[ $rc -ne 0 ]]; then
  tail -n 40 "$report"
  verdict "FAILED (run-clang-tidy exited with $rc, no finding named: $report)"
  exit 1
fi
verdict "passed (no findings in $(grep -c '"file"' "$dir/db/compile_commands.json") files)"
