#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Compares the machine code of two builds of libzul_crypto.so, function by
# function: the shipped build and the constant-time validation build, which
# must differ only in the body of zul::ct::declassify. Addresses are
# normalised away (instruction addresses, branch and call targets, PC-relative
# displacements and the comments that resolve them, literal-pool words), so
# a function that moved but kept its instructions counts as the same.
#
# Usage: scripts/same-code.sh SHIPPED.so VALIDATION.so
#   Prints "N functions, the same instructions apart from declassify" or the
#   differing functions with a diff; fails on any difference.
# Environment:
#   ZUL_OBJDUMP  the objdump for the libraries' architecture (default objdump)
set -euo pipefail
[[ $# -eq 2 ]] || { echo "usage: $0 SHIPPED.so VALIDATION.so" >&2; exit 2; }

# One line per instruction: FUNCTION <tab> INSTRUCTION, addresses removed.
listing() {
  "${ZUL_OBJDUMP:-objdump}" -d --no-show-raw-insn -C "$1" | awk '
    /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); next }
    /^ *[0-9a-f]+:\t/ {
      sub(/^ *[0-9a-f]+:\t/, "")
      sub(/[ \t]*[#@;] .*$/, "")               # comments: where the data lies
      gsub(/[0-9a-f]+ </, "<")                  # branch and call targets
      gsub(/-?0x[0-9a-f]+\(%rip\)/, "(%rip)")   # x86-64 PC-relative operands
      if ($0 ~ /^\.word/) $0 = ".word"          # ARM literal pools: offsets
      if (fn !~ /^zul::ct::declassify\(/) print fn "\t" $0
    }'
}
shipped=$(listing "$1")
validation=$(listing "$2")
if [[ $shipped == "$validation" ]]; then
  echo "$(cut -f1 <<<"$shipped" | sort -u | wc -l) functions, the same instructions apart from declassify"
  exit 0
fi
differences=$(diff <(echo "$shipped") <(echo "$validation") || true)
echo "functions whose instructions differ between $1 and $2:"
sed -n 's/^[<>] \([^\t]*\)\t.*/  \1/p' <<<"$differences" | sort -u
head -n 60 <<<"$differences"
exit 1
