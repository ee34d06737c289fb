# SPDX-License-Identifier: Apache-2.0
# The armhf cross build of toolchain-armhf.cmake with clang and lld instead
# of GCC (closer to the NDK's compiler), on the same cross runtime, sysroot
# and qemu test runner.
#
#   cmake -S . -B build-armhf-clang --toolchain cmake/toolchain-armhf-clang.cmake \
#         -DZUL_PLATFORM_ROOT=$PWD/build/armhf/sysroot

include(${CMAKE_CURRENT_LIST_DIR}/toolchain-armhf.cmake)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${ZUL_CROSS_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${ZUL_CROSS_TRIPLET})
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT -fuse-ld=lld)
endforeach()
