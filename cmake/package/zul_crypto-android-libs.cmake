# SPDX-License-Identifier: Apache-2.0
#
# Finds Debian's android libraries for a consumer of libzul_crypto, the way
# the library's own build finds them: headers under
# <ZUL_PLATFORM_ROOT>/usr/include/android, libraries under
# <ZUL_PLATFORM_ROOT>/usr/lib/<ZUL_MULTIARCH>/android. That include folder
# also holds BoringSSL's openssl/ headers, so it is put on a consumer's
# search path only for a BoringSSL build; liblog's one header is reached
# through a folder of the consumer's build tree that holds nothing else.
#
# Defines zul_crypto::log (liblog) and, when |backend| is BoringSSL,
# zul_crypto::libcrypto. Sets zul_crypto_ANDROID_LIBDIR.

function(zul_crypto_find_android_libs backend built_multiarch)
  if(NOT DEFINED ZUL_PLATFORM_ROOT)
    set(ZUL_PLATFORM_ROOT "" CACHE PATH
        "Root holding usr/include/android and usr/lib/<multiarch>/android (empty: the host)")
  endif()
  if(NOT DEFINED ZUL_MULTIARCH)
    set(ZUL_MULTIARCH "${built_multiarch}" CACHE STRING
        "Multiarch triplet of the android libraries")
  endif()
  set(inc ${ZUL_PLATFORM_ROOT}/usr/include/android)
  set(lib ${ZUL_PLATFORM_ROOT}/usr/lib/${ZUL_MULTIARCH}/android)
  set(zul_crypto_ANDROID_LIBDIR ${lib} PARENT_SCOPE)

  if(NOT EXISTS ${lib}/liblog.so OR NOT EXISTS ${inc}/android/log.h)
    set(${CMAKE_FIND_PACKAGE_NAME}_FOUND FALSE PARENT_SCOPE)
    set(${CMAKE_FIND_PACKAGE_NAME}_NOT_FOUND_MESSAGE
        "liblog not found under ${ZUL_PLATFORM_ROOT}/usr: install android-liblog-dev"
        PARENT_SCOPE)
    return()
  endif()
  if(NOT TARGET zul_crypto::log)
    set(log_inc ${CMAKE_BINARY_DIR}/zul_crypto-liblog-include)
    file(MAKE_DIRECTORY ${log_inc}/android)
    file(CREATE_LINK ${inc}/android/log.h ${log_inc}/android/log.h SYMBOLIC)
    add_library(zul_crypto::log SHARED IMPORTED)
    set_target_properties(zul_crypto::log PROPERTIES
      IMPORTED_LOCATION ${lib}/liblog.so
      INTERFACE_INCLUDE_DIRECTORIES ${log_inc})
  endif()

  if(backend STREQUAL "BoringSSL" AND NOT TARGET zul_crypto::libcrypto)
    if(NOT EXISTS ${lib}/libcrypto.so OR NOT EXISTS ${inc}/openssl/is_boringssl.h)
      set(${CMAKE_FIND_PACKAGE_NAME}_FOUND FALSE PARENT_SCOPE)
      set(${CMAKE_FIND_PACKAGE_NAME}_NOT_FOUND_MESSAGE
          "BoringSSL not found under ${ZUL_PLATFORM_ROOT}/usr: install android-libboringssl-dev"
          PARENT_SCOPE)
      return()
    endif()
    add_library(zul_crypto::libcrypto SHARED IMPORTED)
    set_target_properties(zul_crypto::libcrypto PROPERTIES
      IMPORTED_LOCATION ${lib}/libcrypto.so
      INTERFACE_INCLUDE_DIRECTORIES ${inc})
  endif()
endfunction()
