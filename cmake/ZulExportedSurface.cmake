# SPDX-License-Identifier: Apache-2.0
# The exported surface is listed once, in the version script
# (src/zul_crypto.map); the public header (include/zul_crypto.h, every
# declaration marked ZUL_EXPORT, and the members of the exported class)
# declares it. This script checks that the two agree and writes the list for
# the tests: the symbol table the library is tested against
# (tests/exported_symbols_test.cc) and the tables that must have a row for
# every export (testing/support/exported_surface.h).
#
# The header's names are turned into symbols by the compiler, not by hand:
#   cmake -DMODE=refs -DHEADER=zul_crypto.h -DOUT_DIR=dir -P ZulExportedSurface.cmake
# writes OUT_DIR/exported_functions.cc and OUT_DIR/exported_objects.cc, which
# take the address of every exported function and object of the header; the
# undefined symbols of their compiled objects are then exactly the mangled
# names (signatures included) the header makes callers bind to.
#   cmake -DMODE=check -DNM=nm -DFUNCTIONS=obj -DOBJECTS=obj -DMAP=map
#         -DOUT=exported_surface.inc -P ZulExportedSurface.cmake
# compares those with the map's names, names every difference and fails on
# any; otherwise writes OUT: one row {symbol, kind, name} per symbol of the
# map, in the map's order, with its kind (FUNC or OBJECT) and its name as the
# source writes it (DekCrypto::genDek), both from the header.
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

# The undefined symbols of |object|, in the object's order, and in |names|
# the same symbols as the source writes them (demangled, without the
# parameter list). Names beginning with two underscores are the compiler's
# (sanitizer and coverage runtimes); no exported symbol of the library
# begins so.
function(zul_undefined object out names)
  foreach(form mangled demangled)
    set(flags -u -p)
    if(form STREQUAL "demangled")
      list(APPEND flags -C)
    endif()
    execute_process(COMMAND ${NM} ${flags} ${object}
                    OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${NM} ${flags} ${object} failed")
    endif()
    string(REGEX MATCHALL "U [^\n]+" ${form} "${text}")
    list(TRANSFORM ${form} REPLACE "^U " "")
    list(TRANSFORM ${form} REPLACE "\\(.*$" "")
  endforeach()
  set(symbols)
  set(source_names)
  foreach(symbol name IN ZIP_LISTS mangled demangled)
    if(NOT symbol MATCHES "^__")
      list(APPEND symbols ${symbol})
      list(APPEND source_names ${name})
    endif()
  endforeach()
  set(${out} ${symbols} PARENT_SCOPE)
  set(${names} ${source_names} PARENT_SCOPE)
endfunction()

# Reports the names of list |a_name| that are not in list |b_name| as
# |what|.
function(zul_compare a_name b_name what)
  set(found ${${a_name}})
  list(REMOVE_ITEM found ${${b_name}})
  foreach(symbol IN LISTS found)
    message(NOTICE "  ${symbol}: ${what}")
    set_property(GLOBAL APPEND PROPERTY zul_differences ${symbol})
  endforeach()
endfunction()

function(zul_check)
  zul_undefined(${FUNCTIONS} header_functions function_names)
  zul_undefined(${OBJECTS} header_objects object_names)
  set(header ${header_functions} ${header_objects})
  set(header_names ${function_names} ${object_names})

  file(READ ${MAP} map)
  string(REGEX REPLACE "/\\*([^*]|\\*[^/])*\\*/" "" map "${map}")
  string(REGEX REPLACE ".*global:(.*)local:.*" "\\1" map "${map}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" map "${map}")

  get_filename_component(map_file ${MAP} NAME)
  zul_compare(header map "declared exported in the header, not in ${map_file}")
  zul_compare(map header "in ${map_file}, not declared exported in the header (or declared otherwise)")
  set(repeated ${map})
  list(REMOVE_DUPLICATES repeated)
  if(NOT repeated STREQUAL map)
    message(NOTICE "  ${map_file} names a symbol twice")
    set_property(GLOBAL APPEND PROPERTY zul_differences twice)
  endif()
  get_property(differences GLOBAL PROPERTY zul_differences)
  list(LENGTH differences problems)
  if(problems GREATER 0)
    message(FATAL_ERROR "the exported surface disagrees in ${problems} places (above)")
  endif()

  get_filename_component(by ${CMAKE_CURRENT_LIST_FILE} NAME)
  set(rows "// Generated from ${map_file} by ${by}: {symbol, kind, name} of\n")
  string(APPEND rows "// every exported symbol, in the map's order.\n")
  foreach(symbol IN LISTS map)
    list(FIND header ${symbol} at)
    list(GET header_names ${at} name)
    if(symbol IN_LIST header_functions)
      set(kind FUNC)
    else()
      set(kind OBJECT)
    endif()
    string(APPEND rows "{\"${symbol}\", \"${kind}\", \"${name}\"},\n")
  endforeach()
  file(WRITE ${OUT} "${rows}")
endfunction()

if(MODE STREQUAL "refs")
  zul_write_refs()
elseif(MODE STREQUAL "check")
  zul_check()
else()
  message(FATAL_ERROR "MODE must be refs or check")
endif()
