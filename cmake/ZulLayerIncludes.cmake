# SPDX-License-Identifier: Apache-2.0
# Checks that the files of one layer of src/ include, between quotes, only
# the public header "zul_crypto.h" and headers "L/name.h" of the layers L they
# may use (their own and those below). Angle-bracket includes (the standard
# library, libcrypto, liblog) are not the layers' business.
#
#   cmake -DLAYER=name -DALLOWED=layer;... -DFILES=file;... -DSTAMP=file
#         -P ZulLayerIncludes.cmake
#
# Names every offending line and fails; otherwise touches STAMP.

cmake_minimum_required(VERSION 3.25)
set(problems 0)
foreach(file IN LISTS FILES)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*" "\\1" header "${line}")
    string(REGEX MATCH "^([a-z_]+)/[A-Za-z0-9_]+\\.h$" layered "${header}")
    set(layer ${CMAKE_MATCH_1})
    if(header STREQUAL "zul_crypto.h" OR (layered AND layer IN_LIST ALLOWED))
      continue()
    endif()
    string(REPLACE ";" ", " may "${ALLOWED}")
    message(SEND_ERROR "${file}: the ${LAYER} layer includes \"${header}\"; "
      "it may include only \"zul_crypto.h\" and headers of ${may} (as \"LAYER/name.h\")")
    math(EXPR problems "${problems} + 1")
  endforeach()
endforeach()
if(problems EQUAL 0)
  file(TOUCH ${STAMP})
endif()
