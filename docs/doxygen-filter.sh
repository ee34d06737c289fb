#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
#
# Doxygen input filter (docs/Doxyfile): reads the header's // comments as
# Doxygen comments. The opening comment block documents the file; a comment
# line of its own becomes ///, a comment behind a declaration ///<. A comment
# block after a line of dashes that is followed by a blank line heads a
# section of the header and states rules for all of it: it goes to the
# file's description (a further @file block), so that it is not taken for
# the next declaration's brief.
exec awk '
  function flush(as_doc,   i, l) {
    if (n > 0 && !as_doc) print "/// @file"
    for (i = 1; i <= n; ++i) {
      l = held[i]
      sub(/\/\/ ?/, (i == 1 && !as_doc) ? "/// @details " : "/// ", l)
      print l
    }
    n = 0
  }
  NR == 1 { print "/// @file" }
  /^ *\/\/ -----/ { flush(0); section = 1; print; next }
  section && /^ *\/\// { held[++n] = $0; next }
  section { flush($0 != ""); section = 0 }
  /^ *\/\/( |$)/ { sub(/\/\//, "///"); print; next }
  { line = $0
    if (match(line, /[;,{] *\/\/ /)) {
      head = substr(line, 1, RSTART)
      rest = substr(line, RSTART + 1)
      sub(/^ *\/\/ /, " ///< ", rest)
      line = head rest
    }
    print line }
  END { flush(0) }
' "$1"
