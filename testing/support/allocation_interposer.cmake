# SPDX-License-Identifier: Apache-2.0
# The allocation interposer, linked into the tests that count, fail and scan
# allocations. --wrap routes the allocator, driver and log calls of every
# object in those executables (the library's included) through
# testing/support/interposer/allocation_interposer.cc (kept out of the
# test-support library: only these executables wrap the allocator).
#
# It is compiled once, with the build type's flags and not with the test
# code's (ZUL_TEST_CODE_OPTIONS): its hooks run inside the calls they watch,
# on the stack below the library's frames, where BoringSSL's HMAC_CTX_cleanup
# calls OPENSSL_memory_free after HMAC_Init_ex's frame, with the key block
# in it, has died. Unoptimised, a hook is a chain of out-of-line frames
# (lock_guard, recursive_mutex::lock, __gthread_recursive_mutex_lock) that
# reaches down to that block and overwrites it, so the residue scan would
# find it gone without the library's stack burn having run.
#
# zul_link_allocation_interposer(TARGET) links it into TARGET; the test
# programs that take it say so where they are defined (tests/CMakeLists.txt).
set(ZUL_ALLOC_WRAPPED
  malloc calloc realloc free ioctl open open64 close __android_log_vprint)
list(TRANSFORM ZUL_ALLOC_WRAPPED PREPEND "LINKER:--wrap=" OUTPUT_VARIABLE _zul_alloc_wrap_options)
# The fixed random stream (support/fixed_random.h) is built with it, for the
# same reason: it runs inside those calls too, and its users are these
# executables.
add_library(zul_allocation_interposer OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/interposer/allocation_interposer.cc
  ${CMAKE_CURRENT_LIST_DIR}/interposer/fixed_random.cc)
target_include_directories(zul_allocation_interposer PRIVATE ${PROJECT_SOURCE_DIR}/testing)
target_link_libraries(zul_allocation_interposer PRIVATE zul_headers zul::crypto zul::log
  zul_warnings)
function(zul_link_allocation_interposer target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:zul_allocation_interposer>)
  target_link_options(${target} PRIVATE ${_zul_alloc_wrap_options})
endfunction()
