# SPDX-License-Identifier: Apache-2.0
# Checks that the files of one layer of src/ include, between quotes, only
# the public header "zul_crypto.h" and headers "L/name.h" of the layers L they
# may use (their own and those below). Angle-bracket includes (the standard
# library, libcrypto, liblog) are not the layers' business, unless they name
# a folder of SOURCE_DIR (src/) that is not an allowed layer.
#
#   cmake -DLAYER=name -DALLOWED=layer;... -DFILES=file;... -DSOURCE_DIR=src
#         -DSTAMP=file -P ZulLayerIncludes.cmake
#
# Names every offending line and fails; otherwise touches STAMP.

cmake_minimum_required(VERSION 3.25)
set(problems 0)
string(REPLACE ";" ", " may "${ALLOWED}")
foreach(file IN LISTS FILES)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[^\"<]*[\"<]([^\">]*)[\">].*" "\\1" header "${line}")
    string(REGEX MATCH "^([a-z_]+)/[A-Za-z0-9_]+\\.h$" layered "${header}")
    set(layer ${CMAKE_MATCH_1})
    if(line MATCHES "include[ \t]*<")
      # A system header, unless it names a layer's folder (src/ is on the
      # search path for angle brackets too).
      string(REGEX REPLACE "/.*" "" first "${header}")
      if(NOT IS_DIRECTORY ${SOURCE_DIR}/${first} OR first IN_LIST ALLOWED)
        continue()
      endif()
    elseif(header STREQUAL "zul_crypto.h" OR (layered AND layer IN_LIST ALLOWED))
      continue()
    endif()
    message(SEND_ERROR "${file}: the ${LAYER} layer includes \"${header}\"; "
      "it may include only \"zul_crypto.h\" and headers of ${may} (as \"LAYER/name.h\")")
    math(EXPR problems "${problems} + 1")
  endforeach()
endforeach()
if(problems EQUAL 0)
  file(TOUCH ${STAMP})
endif()
