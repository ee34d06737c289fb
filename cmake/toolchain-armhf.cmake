# SPDX-License-Identifier: Apache-2.0
# Cross build for 32-bit ARM (armhf, ILP32) with Debian's
# g++-arm-linux-gnueabihf; the test suite runs under qemu-arm.
#
#   scripts/armhf-sysroot.sh build-armhf/sysroot
#   cmake -S . -B build-armhf --toolchain cmake/toolchain-armhf.cmake \
#         -DZUL_PLATFORM_ROOT=$PWD/build-armhf/sysroot
#
# BoringSSL is the only libcrypto staged for the target, so it is the
# default backend here. GoogleTest is built from source for the target.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(ZUL_CROSS_TRIPLET arm-linux-gnueabihf)
set(ZUL_CROSS_RUNTIME /usr/${ZUL_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${ZUL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZUL_CROSS_TRIPLET}-g++)

# Libraries and headers come from the cross runtime (and the staged
# platform root, which cmake/ZulBackend.cmake addresses by full path);
# programs from the host.
set(CMAKE_FIND_ROOT_PATH ${ZUL_CROSS_RUNTIME})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest (and try_run) start every target executable through qemu; -L makes
# the cross runtime the root of the target's dynamic loader. The staged
# android libraries are found through the executables' build RPATH.
find_program(ZUL_QEMU_ARM NAMES qemu-arm qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUL_QEMU_ARM} -L ${ZUL_CROSS_RUNTIME})

set(ZUL_BACKEND "BoringSSL" CACHE STRING "libcrypto backend: OpenSSL or BoringSSL")
set(ZUL_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest sources, built for the target")
