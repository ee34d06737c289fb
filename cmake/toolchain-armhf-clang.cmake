# SPDX-License-Identifier: Apache-2.0
# Cross build for 32-bit ARM (armhf, ILP32) as the device builds it: clang
# and lld, Thumb-2 code for armv7-a, hard-float on Debian's armhf runtime
# (the C and C++ runtime of g++-arm-linux-gnueabihf). The test suite runs
# under qemu-arm.
#
#   scripts/armhf-sysroot.sh build/armhf-sysroot
#   cmake -S . -B build-armhf --toolchain cmake/toolchain-armhf-clang.cmake \
#         -DZUL_PLATFORM_ROOT=$PWD/build/armhf-sysroot
#
# BoringSSL is the only libcrypto staged for the target, so it is the
# default backend here. GoogleTest is built from source for the target.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(ZUL_CROSS_TRIPLET arm-linux-gnueabihf)
set(ZUL_CROSS_RUNTIME /usr/${ZUL_CROSS_TRIPLET})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${ZUL_CROSS_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${ZUL_CROSS_TRIPLET})

# clang's ARM targets default to ARM code; the device's is Thumb-2. The FPU
# and float ABI are Debian's armhf baseline.
set(ZUL_DEVICE_FLAGS "-mthumb -march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${ZUL_DEVICE_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ZUL_DEVICE_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${ZUL_DEVICE_FLAGS}")
# lld, with read-only data in the code segment (--no-rosegment): clang's
# Android driver links so for API levels before 29, whose crash handler
# cannot unwind through a separate read-only segment, and valgrind 3.19
# finds no symbols in lld's separate one either.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -Wl,--no-rosegment")
endforeach()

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
# android libraries are found through the executables' build RUNPATH.
find_program(ZUL_QEMU_ARM NAMES qemu-arm qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUL_QEMU_ARM} -L ${ZUL_CROSS_RUNTIME})

set(ZUL_BACKEND "BoringSSL" CACHE STRING "libcrypto backend: OpenSSL or BoringSSL")
set(ZUL_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest sources, built for the target")
