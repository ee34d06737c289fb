# SPDX-License-Identifier: Apache-2.0
# Locates the libcrypto backend and Android's liblog, and defines the
# imported targets zul::crypto and zul::log.
#
# BoringSSL and liblog come from Debian's android-* packages, which keep
# their headers under <root>/usr/include/android and their libraries in
# <root>/usr/lib/<multiarch>/android. That include directory also holds
# BoringSSL's openssl/ headers, so an OpenSSL build never puts it on the
# search path: liblog's one header is reached through a private directory
# that contains nothing else.

set(ZUL_PLATFORM_ROOT "" CACHE PATH
    "Root holding usr/include/android and usr/lib/<multiarch>/android (empty: the host)")
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(_zul_default_multiarch ${CMAKE_LIBRARY_ARCHITECTURE})
else()
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
    OUTPUT_VARIABLE _zul_default_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(ZUL_MULTIARCH "${_zul_default_multiarch}" CACHE STRING "Multiarch triplet of the target")

set(_zul_android_inc ${ZUL_PLATFORM_ROOT}/usr/include/android)
set(_zul_android_lib ${ZUL_PLATFORM_ROOT}/usr/lib/${ZUL_MULTIARCH}/android)

# liblog
if(NOT EXISTS ${_zul_android_lib}/liblog.so OR
   NOT EXISTS ${_zul_android_inc}/android/log.h)
  message(FATAL_ERROR "liblog not found under ${ZUL_PLATFORM_ROOT}/usr: install android-liblog-dev")
endif()
set(_zul_log_inc ${CMAKE_BINARY_DIR}/liblog-include)
file(MAKE_DIRECTORY ${_zul_log_inc}/android)
file(CREATE_LINK ${_zul_android_inc}/android/log.h ${_zul_log_inc}/android/log.h SYMBOLIC)
add_library(zul::log SHARED IMPORTED)
set_target_properties(zul::log PROPERTIES
  IMPORTED_LOCATION ${_zul_android_lib}/liblog.so
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_zul_log_inc}
  INTERFACE_INCLUDE_DIRECTORIES ${_zul_log_inc})

# libcrypto
#
# BoringSSL comes from the platform root's Android packages, or, with
# ZUL_BORINGSSL_ROOT, from a staged build of another revision (ROOT/include,
# ROOT/lib/libcrypto.so): scripts/api28-boringssl.sh stages the one an API 28
# device has. ZUL_BORINGSSL_INCLUDE_DIR and ZUL_BORINGSSL_LIBRARY record
# which headers and library the build uses.
set(ZUL_BORINGSSL_ROOT "" CACHE PATH
    "Staged BoringSSL build (include/, lib/libcrypto.so); empty: the platform root's android-libboringssl")
add_library(zul::crypto INTERFACE IMPORTED)
if(ZUL_BACKEND STREQUAL "BoringSSL")
  if(ZUL_BORINGSSL_ROOT)
    set(ZUL_BORINGSSL_INCLUDE_DIR ${ZUL_BORINGSSL_ROOT}/include)
    set(ZUL_BORINGSSL_LIBRARY ${ZUL_BORINGSSL_ROOT}/lib/libcrypto.so)
    set(_zul_missing "BoringSSL not staged in ${ZUL_BORINGSSL_ROOT}: scripts/api28-boringssl.sh stages it")
  else()
    set(ZUL_BORINGSSL_INCLUDE_DIR ${_zul_android_inc})
    set(ZUL_BORINGSSL_LIBRARY ${_zul_android_lib}/libcrypto.so)
    set(_zul_missing "BoringSSL not found under ${ZUL_PLATFORM_ROOT}/usr: install android-libboringssl-dev")
  endif()
  if(NOT EXISTS ${ZUL_BORINGSSL_LIBRARY} OR
     NOT EXISTS ${ZUL_BORINGSSL_INCLUDE_DIR}/openssl/is_boringssl.h)
    message(FATAL_ERROR "${_zul_missing}")
  endif()
  set(ZUL_BORINGSSL_INCLUDE_DIR ${ZUL_BORINGSSL_INCLUDE_DIR} CACHE INTERNAL "BoringSSL headers in use")
  set(ZUL_BORINGSSL_LIBRARY ${ZUL_BORINGSSL_LIBRARY} CACHE INTERNAL "BoringSSL libcrypto in use")
  add_library(zul_boringssl SHARED IMPORTED)
  set_target_properties(zul_boringssl PROPERTIES
    IMPORTED_LOCATION ${ZUL_BORINGSSL_LIBRARY}
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${ZUL_BORINGSSL_INCLUDE_DIR}
    INTERFACE_INCLUDE_DIRECTORIES ${ZUL_BORINGSSL_INCLUDE_DIR})
  target_link_libraries(zul::crypto INTERFACE zul_boringssl)
elseif(ZUL_BACKEND STREQUAL "OpenSSL")
  find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
  if(OPENSSL_INCLUDE_DIR MATCHES "/android")
    message(FATAL_ERROR "OpenSSL resolved to BoringSSL's headers: ${OPENSSL_INCLUDE_DIR}")
  endif()
  target_link_libraries(zul::crypto INTERFACE OpenSSL::Crypto)
else()
  message(FATAL_ERROR "ZUL_BACKEND must be OpenSSL or BoringSSL, not '${ZUL_BACKEND}'")
endif()
set(ZUL_ANDROID_LIBDIR ${_zul_android_lib})
message(STATUS "zul_crypto: backend ${ZUL_BACKEND} ${ZUL_BORINGSSL_LIBRARY}, liblog ${_zul_android_lib}/liblog.so")
