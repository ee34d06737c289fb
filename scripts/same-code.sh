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
#   differing functions with a diff; fails on any difference. Linker-made
#   long-branch thunks (lld, ARM) are left out: they hold offsets only.
# Environment:
#   ZUL_OBJDUMP  the objdump for the libraries' architecture (default objdump)
set -euo pipefail
[[ $# -eq 2 ]] || { echo "usage: $0 SHIPPED.so VALIDATION.so" >&2; exit 2; }

# One line per instruction: FUNCTION <tab> INSTRUCTION, addresses removed.
# A call into the PLT becomes <plt+OFFSET> (GNU objdump names lld's ARM PLT
# entries after the symbol before them, whose distance changes with the
# code's size).
listing() {
  local plt
  plt=$(readelf -SW "$1" | awk '$2 == ".plt" { print $4, $6 }')
  "${ZUL_OBJDUMP:-objdump}" -d --no-show-raw-insn -C "$1" | awk -v plt="$plt" '
    function num(hex,   i, n) {
      n = 0
      for (i = 1; i <= length(hex); i++) n = n * 16 + index("0123456789abcdef", substr(hex, i, 1)) - 1
      return n
    }
    BEGIN { split(plt, p, " "); start = num(p[1]); end = start + num(p[2]) }
    /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); next }
    /^ *[0-9a-f]+:\t/ {
      sub(/^ *[0-9a-f]+:\t/, "")
      sub(/[ \t]*[#@;] .*$/, "")               # comments: where the data lies
      out = ""                                   # branch and call targets
      while (match($0, /[0-9a-f]+ <[^>]*>/)) {
        a = substr($0, RSTART, RLENGTH); sub(/ .*/, "", a); t = substr($0, RSTART + length(a) + 1, RLENGTH - length(a) - 1)
        if (num(a) >= start && num(a) < end) t = "<plt+" (num(a) - start) ">"
        out = out substr($0, 1, RSTART - 1) t; $0 = substr($0, RSTART + RLENGTH)
      }
      $0 = out $0
      gsub(/-?0x[0-9a-f]+\(%rip\)/, "(%rip)")   # x86-64 PC-relative operands
      if ($0 ~ /^\.word/) $0 = ".word"          # ARM literal pools: offsets
      # The linker'"'"'s long-branch thunks hold offsets, not compiled code.
      if (fn !~ /^(zul::ct::declassify\(|__.*Thunk_)/) print fn "\t" $0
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
