// SPDX-License-Identifier: Apache-2.0
// Heap allocations of the calling thread, counted by the malloc family the
// benchmark executables define (alloc_count.cc): every allocation of the
// library, the libcrypto and the emulated driver passes through them.

#ifndef ZUL_BENCH_ALLOC_COUNT_H_
#define ZUL_BENCH_ALLOC_COUNT_H_

namespace zul_bench {

// Allocations (malloc, calloc, realloc) made by this thread so far.
unsigned long thread_allocations();

}  // namespace zul_bench

#endif  // ZUL_BENCH_ALLOC_COUNT_H_
