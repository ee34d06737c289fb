# SPDX-License-Identifier: Apache-2.0
# Checks that a 32-bit ARM library is built as the device builds it: clang
# and lld (named in the .comment section), for armv7-a, and Thumb-2 code in
# every function. readelf's Tag_THUMB_ISA_use says only that Thumb-2 may be
# used (ARM-mode code carries it too), so each function symbol's address is
# read: bit 0 set marks a Thumb entry point.
#
#   cmake -DREADELF=readelf -DLIBRARY=libzul_crypto.so -P ZulCheckDeviceObject.cmake

cmake_minimum_required(VERSION 3.25)

# The C runtime's start-file entries (glibc's crti.o), ARM code in Debian's
# armhf runtime and not the library's own.
set(runtime_functions _init _fini call_weak_fn)

function(readelf out)
  execute_process(COMMAND ${READELF} ${ARGN} ${LIBRARY}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} ${ARGN} ${LIBRARY} failed")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

readelf(comment -p .comment)
if(NOT comment MATCHES "clang version" OR NOT comment MATCHES "Linker: [^\n]*LLD")
  message(FATAL_ERROR "${LIBRARY} is not compiled by clang and linked by lld; .comment:\n${comment}")
endif()

# GNU readelf prints "Tag_NAME: VALUE", llvm-readelf "TagName: NAME" with
# "Description: VALUE" on the next line.
readelf(attributes -A)
if(NOT attributes MATCHES "(Tag_CPU_arch: v7|TagName: CPU_arch\n *Description: ARM v7)\n" OR
   NOT attributes MATCHES "(Tag_THUMB_ISA_use: |TagName: THUMB_ISA_use\n *Description: )Thumb-2")
  message(FATAL_ERROR "${LIBRARY} is not built for armv7-a with Thumb-2:\n${attributes}")
endif()

# Symbol lines: Num: Value Size Type Bind Vis Ndx Name.
readelf(symbols -sW)
string(REPLACE "\n" ";" lines "${symbols}")
set(thumb 0)
set(arm "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^ *[0-9]+: ([0-9a-fA-F]+) +[0-9]+ FUNC +[A-Z]+ +[A-Z]+ +([0-9]+) +([^ ]+)")
    continue()  # not a defined function (UND has no section number)
  endif()
  set(value ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_3})
  if(value MATCHES "[13579bdfBDF]$")
    math(EXPR thumb "${thumb} + 1")
  elseif(NOT name IN_LIST runtime_functions)
    list(APPEND arm ${name})
  endif()
endforeach()
if(arm)
  list(REMOVE_DUPLICATES arm)
  string(REPLACE ";" "\n  " arm "${arm}")
  message(FATAL_ERROR "ARM-mode functions in ${LIBRARY}:\n  ${arm}")
endif()
if(thumb EQUAL 0)
  message(FATAL_ERROR "no function symbols in ${LIBRARY}")
endif()
message(STATUS "${LIBRARY}: clang and lld, armv7-a, ${thumb} function symbols, every one Thumb")
