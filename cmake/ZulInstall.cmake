# SPDX-License-Identifier: Apache-2.0
#
# Install rules and packages of libzul_crypto.
#
# Components:
#   runtime      the shared library (real file and SONAME link), LICENSE
#   development  the header, the linker name link, the CMake package and
#                the pkg-config file
#   tools        zulctl
#   emulator     the emulated key driver for LD_PRELOAD, its header and
#                notes; installed only on request
#                (cmake --install DIR --component emulator)
#
# Debian's android-* libraries carry a RUNPATH to their own folder; the
# installed library and tools get the same one, so that liblog (and the
# BoringSSL libcrypto) resolve at run time without LD_LIBRARY_PATH. Targets
# that load them from elsewhere (an Android system image) set
# ZUL_INSTALL_RPATH empty.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZUL_INSTALL_ANDROID_LIBDIR "/usr/lib/${ZUL_MULTIARCH}/android" CACHE PATH
    "Folder of Debian's android libraries on the machine the library is installed on")
set(ZUL_INSTALL_RPATH "${ZUL_INSTALL_ANDROID_LIBDIR}" CACHE STRING
    "RUNPATH of the installed library and tools (empty: none)")
set(ZUL_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/zul_crypto" CACHE STRING
    "Where the CMake package goes, relative to the prefix")

get_target_property(_zul_version zul_crypto VERSION)
get_target_property(_zul_soversion zul_crypto SOVERSION)
set(ZUL_LIBRARY_FILE "libzul_crypto.so.${_zul_version}")
set(ZUL_LIBRARY_SONAME "libzul_crypto.so.${_zul_soversion}")

set_target_properties(zul_crypto PROPERTIES INSTALL_RPATH "${ZUL_INSTALL_RPATH}")
install(TARGETS zul_crypto
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/zul_crypto.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# CMake package.
set(_zul_pkg ${CMAKE_CURRENT_BINARY_DIR}/package)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/package/zul_crypto-config.cmake.in
  ${_zul_pkg}/zul_crypto-config.cmake
  INSTALL_DESTINATION ${ZUL_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${_zul_pkg}/zul_crypto-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
    ${_zul_pkg}/zul_crypto-config.cmake
    ${_zul_pkg}/zul_crypto-config-version.cmake
    ${CMAKE_CURRENT_LIST_DIR}/package/zul_crypto-android-libs.cmake
  DESTINATION ${ZUL_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config file. The OpenSSL variant names no android folder at all:
# -L there would make -lcrypto resolve to BoringSSL's libcrypto.
if(ZUL_BACKEND STREQUAL "BoringSSL")
  set(ZUL_PC_REQUIRES "")
  set(ZUL_PC_CFLAGS "-I\${includedir} -I\${androidincludedir}")
  set(ZUL_PC_LIBS "-L\${libdir} -lzul_crypto -L\${androidlibdir} -Wl,-rpath,\${androidlibdir} -lcrypto")
  set(ZUL_PC_LIBS_PRIVATE "-llog")
else()
  set(ZUL_PC_REQUIRES "libcrypto >= 3.0")
  set(ZUL_PC_CFLAGS "-I\${includedir}")
  set(ZUL_PC_LIBS "-L\${libdir} -lzul_crypto")
  set(ZUL_PC_LIBS_PRIVATE "\${androidlibdir}/liblog.so")
endif()
file(RELATIVE_PATH ZUL_PC_RELATIVE_PREFIX
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZUL_PC_RELATIVE_PREFIX "${ZUL_PC_RELATIVE_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/zul_crypto.pc.in
  ${_zul_pkg}/zul_crypto.pc @ONLY)
install(FILES ${_zul_pkg}/zul_crypto.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The emulated key driver, for integrators who test their daemon without a
# device. Never part of a plain install.
if(TARGET zul_emulator_preload)
  set_target_properties(zul_emulator_preload PROPERTIES INSTALL_RPATH "${ZUL_INSTALL_RPATH}")
  install(TARGETS zul_emulator_preload
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT emulator EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/testing/emulator/emulator.h
    ${PROJECT_SOURCE_DIR}/testing/emulator/emulator_config.h
    ${PROJECT_SOURCE_DIR}/testing/driver_control.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zul_emulator
    COMPONENT emulator EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/emulator.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT emulator EXCLUDE_FROM_ALL)
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/package/zul_crypto-emulator.cmake.in
    ${_zul_pkg}/zul_crypto-emulator.cmake
    INSTALL_DESTINATION ${ZUL_INSTALL_CMAKEDIR}
    PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
  install(FILES ${_zul_pkg}/zul_crypto-emulator.cmake
    DESTINATION ${ZUL_INSTALL_CMAKEDIR} COMPONENT emulator EXCLUDE_FROM_ALL)
endif()
