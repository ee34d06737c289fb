# SPDX-License-Identifier: Apache-2.0
# The exported surface is written down three times: declared in the public
# header (include/zul_crypto.h, every declaration marked ZUL_EXPORT, and the
# members of the exported class), listed in the version script
# (src/zul_crypto.map) and in the symbol table the library is tested against
# (tests/exported_symbols_test.cc). This script makes sure the three agree.
#
# The header's names are turned into symbols by the compiler, not by hand:
#   cmake -DMODE=refs -DHEADER=zul_crypto.h -DOUT_DIR=dir -P ZulExportedSurface.cmake
# writes OUT_DIR/exported_functions.cc and OUT_DIR/exported_objects.cc, which
# take the address of every exported function and object of the header; the
# undefined symbols of their compiled objects are then exactly the mangled
# names (signatures included) the header makes callers bind to.
#   cmake -DMODE=check -DNM=nm -DFUNCTIONS=obj -DOBJECTS=obj -DMAP=map
#         -DLIST=exported_symbols_test.cc -P ZulExportedSurface.cmake
# compares those with the map's names and with the test's names and kinds,
# names every difference and fails on any.
cmake_minimum_required(VERSION 3.25)

# |text| on one line, comments and preprocessor lines removed, with "|" for
# ";" (which would split CMake lists).
function(zul_statements text out)
  string(REPLACE ";" "|" text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REGEX REPLACE "\n[ \t]*#[^\n]*" "\n" text "${text}")
  string(REGEX REPLACE "\n" " " text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The declared name of one declaration: the identifier before its first
# "(" for a function, otherwise its last identifier.
function(zul_declared_name decl out)
  if(decl MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ ]*\\(")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(decl MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ ]*$")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(zul_write_refs)
  file(READ ${HEADER} header)
  zul_statements("${header}" text)
  set(functions)
  set(objects)
  # Free declarations: "ZUL_EXPORT ... ;" with no body.
  string(REGEX MATCHALL "ZUL_EXPORT [^|{}]*\\|" decls "${text}")
  list(TRANSFORM decls REPLACE "\\|$" "")
  foreach(decl IN LISTS decls)
    zul_declared_name("${decl}" name)
    if(decl MATCHES "\\(")
      list(APPEND functions ${name})
    else()
      list(APPEND objects ${name})
    endif()
  endforeach()
  # Exported classes: every member declared without a body, constructors
  # aside (defined in the header, nothing to bind to).
  string(REGEX MATCHALL "class ZUL_EXPORT [A-Za-z_][A-Za-z0-9_]* {[^}]*(}[^|][^}]*)*}\\|"
         classes "${text}")
  foreach(class IN LISTS classes)
    string(REGEX REPLACE "^class ZUL_EXPORT ([A-Za-z0-9_]*) .*" "\\1" cls "${class}")
    string(REGEX REPLACE "^[^{]*{(.*)}\\|$" "\\1" body "${class}")
    string(REGEX REPLACE "{[^}]*}" "|" body "${body}")
    string(REPLACE "|" ";" body "${body}")
    string(REGEX REPLACE "(public|protected|private)[ ]*:" "" body "${body}")
    foreach(decl IN LISTS body)
      zul_declared_name("${decl}" name)
      if(name STREQUAL "" OR name STREQUAL cls)
        continue()
      endif()
      if(decl MATCHES "\\(")
        list(APPEND functions ${cls}::${name})
      else()
        list(APPEND objects ${cls}::${name})
      endif()
    endforeach()
  endforeach()
  foreach(kind functions objects)
    get_filename_component(from ${HEADER} NAME)
    get_filename_component(by ${CMAKE_CURRENT_LIST_FILE} NAME)
    set(code "// Generated from ${from} by ${by}: the address of each of\n")
    string(APPEND code "// the exported ${kind} it declares.\n")
    string(APPEND code "#include \"zul_crypto.h\"\n\n")
    set(n 0)
    foreach(name IN LISTS ${kind})
      string(APPEND code "decltype(&${name}) zul_exported_ref_${n} = &${name};\n")
      math(EXPR n "${n} + 1")
    endforeach()
    file(CONFIGURE OUTPUT ${OUT_DIR}/exported_${kind}.cc CONTENT "${code}")
  endforeach()
endfunction()

# The undefined symbols of |object|, sorted. Names beginning with two
# underscores are the compiler's (sanitizer and coverage runtimes); no
# exported symbol of the library begins so.
function(zul_undefined object out)
  execute_process(COMMAND ${NM} -u ${object} OUTPUT_VARIABLE text
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} -u ${object} failed")
  endif()
  string(REGEX MATCHALL "U [^\n]+" found "${text}")
  list(TRANSFORM found REPLACE "^U " "")
  list(FILTER found EXCLUDE REGEX "^__")
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Reports the names of list |a_name| that are not in list |b_name| as
# |what|, or with INTERSECT those that are.
function(zul_compare a_name b_name what)
  cmake_parse_arguments(PARSE_ARGV 3 arg "INTERSECT" "" "")
  set(found ${${a_name}})
  if(arg_INTERSECT)
    list(REMOVE_ITEM found ${${b_name}})
    set(outside ${found})
    set(found ${${a_name}})
    list(REMOVE_ITEM found ${outside})
  else()
    list(REMOVE_ITEM found ${${b_name}})
  endif()
  foreach(symbol IN LISTS found)
    message(NOTICE "  ${symbol}: ${what}")
    set_property(GLOBAL APPEND PROPERTY zul_differences ${symbol})
  endforeach()
endfunction()

function(zul_check)
  zul_undefined(${FUNCTIONS} header_functions)
  zul_undefined(${OBJECTS} header_objects)
  set(header ${header_functions} ${header_objects})

  file(READ ${MAP} map)
  string(REGEX REPLACE "/\\*([^*]|\\*[^/])*\\*/" "" map "${map}")
  string(REGEX REPLACE ".*global:(.*)local:.*" "\\1" map "${map}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" map "${map}")

  file(READ ${LIST} list_text)
  string(REGEX MATCHALL "{\"[A-Za-z_][A-Za-z0-9_]*\", \"(FUNC|OBJECT)\"}"
         entries "${list_text}")
  set(list_functions)
  set(list_objects)
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^{\"([^\"]*)\", \"([A-Z]*)\"}$" "\\1;\\2" entry "${entry}")
    list(GET entry 0 symbol)
    list(GET entry 1 kind)
    if(kind STREQUAL "FUNC")
      list(APPEND list_functions ${symbol})
    else()
      list(APPEND list_objects ${symbol})
    endif()
  endforeach()
  set(listed ${list_functions} ${list_objects})

  get_filename_component(map_file ${MAP} NAME)
  get_filename_component(list_file ${LIST} NAME)
  zul_compare(header map "declared exported in the header, not in ${map_file}")
  zul_compare(map header "in ${map_file}, not declared exported in the header (or declared otherwise)")
  zul_compare(map listed "in ${map_file}, not in the symbol list of ${list_file}")
  zul_compare(listed map "in the symbol list of ${list_file}, not in ${map_file}")
  zul_compare(header_functions list_objects
              "a function in the header, an OBJECT in ${list_file}" INTERSECT)
  zul_compare(header_objects list_functions
              "an object in the header, a FUNC in ${list_file}" INTERSECT)
  get_property(differences GLOBAL PROPERTY zul_differences)
  list(LENGTH differences problems)
  list(LENGTH header count)
  if(problems GREATER 0)
    message(FATAL_ERROR "the exported surface disagrees in ${problems} places (above)")
  endif()
  message(STATUS "${count} exported symbols: header, ${map_file} and ${list_file} agree")
endfunction()

if(MODE STREQUAL "refs")
  zul_write_refs()
elseif(MODE STREQUAL "check")
  zul_check()
else()
  message(FATAL_ERROR "MODE must be refs or check")
endif()
